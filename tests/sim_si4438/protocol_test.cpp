// The chip's SPI protocol as a driver sees it: CTS, replies, command
// errors, shutdown, FIFOs, interrupt status and nIRQ, faults.
#include <gtest/gtest.h>

#include "chip_host.h"
#include "startup_config.h"

namespace {

using chiptest::Bytes;
using chiptest::ChipHost;
using sim::ChipState;
using sim::kMs;
using sim::kUs;

class ChipProtocol : public ::testing::Test {
  protected:
    void SetUp() override {
        chip.on_nirq([this](bool high) { nirq_edges.push_back(high); });
    }
    void boot() {
        host.power_up();
        chip.clear_transactions();
    }
    std::uint8_t chip_pend() { return host.int_status(0xFF, 0xFF, 0xFF)[6]; }

    sim::Kernel k;
    sim::Si4438 chip{k};
    ChipHost host{k, chip};
    std::vector<bool> nirq_edges;
};

TEST_F(ChipProtocol, ShutdownAndPowerOnResetLeaveMisoToThePullUp) {
    // Held in shutdown from power-on: MISO floats high, nothing is executed.
    EXPECT_EQ(chip.state(), ChipState::Shutdown);
    EXPECT_EQ(host.frame({0x44, 0x00, 0x00}), (Bytes{0xFF, 0xFF, 0xFF}));
    chip.set_sdn(false);
    EXPECT_EQ(chip.state(), ChipState::Booting);
    // In its power-on reset the chip does not drive SDO: a CTS poll reads
    // the pulled-up line, which looks ready.
    EXPECT_EQ(host.frame({0x44, 0x00, 0x00}), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(chip.cts());
    k.advance_by(sim::Si4438Options{}.reset_release);
    // Out of reset, before POWER_UP: CTS reads ready, driven by the chip.
    EXPECT_TRUE(chip.cts());
    EXPECT_EQ(host.frame({0x44, 0x00, 0x00}), (Bytes{0xFF, 0xFF, 0x00}));
    host.frame({0x02, 0x01, 0x00, 0x01, 0xC9, 0xC3, 0x80});
    EXPECT_EQ(host.frame({0x44, 0x00})[1], 0x00) << "POWER_UP takes milliseconds";
    k.advance_by(5 * kMs);
    EXPECT_EQ(host.frame({0x44, 0x00})[1], 0x00);
    k.advance_by(1 * kMs);
    EXPECT_EQ(host.frame({0x44, 0x00})[1], 0xFF);
    EXPECT_EQ(chip.state(), ChipState::Ready);
    // CHIP_READY is pending and enabled by default, so nIRQ fell.
    EXPECT_FALSE(chip.nirq_high());
    EXPECT_EQ(nirq_edges, (std::vector<bool>{false}));
}

TEST_F(ChipProtocol, AHostThatWaitsTooLittleAfterSdnNeverPowersTheChipUp) {
    // A host that trusts a CTS poll, or waits 5 ms, sends POWER_UP into the
    // power-on reset: it is lost, the poll after it reads the pull-up as
    // "done", and every command after it is refused. The start-up article's
    // 14 ms (the driver waits 15) always works.
    struct Case {
        sim::Time wait;
        bool powered;
    };
    for (const Case c : {Case{0, false}, Case{5 * kMs, false}, Case{ChipHost::kResetWait, true}}) {
        SCOPED_TRACE(c.wait);
        chip.set_sdn(true);
        k.advance_by(20 * kUs);
        chip.set_sdn(false);
        k.advance_by(c.wait);
        host.frame({0x02, 0x01, 0x00, 0x01, 0xC9, 0xC3, 0x80});
        ASSERT_TRUE(host.wait_cts(100000));
        k.advance_by(10 * kMs);  // longer than POWER_UP takes
        EXPECT_EQ(chip.powered_up(), c.powered);
        host.frame({0x01});
        Bytes part;
        ASSERT_TRUE(host.read_reply(part, 3));
        EXPECT_EQ(part == (Bytes{0x22, 0x44, 0x38}), c.powered) << "PART_INFO";
        EXPECT_EQ((chip.chip_pend() & 0x08) != 0, !c.powered) << "CMD_ERROR";
    }
}

TEST_F(ChipProtocol, FirstTransactionAfterResetOverItsLimitIsLostAndTheChipGoesInactive) {
    struct Case {
        sim::Time nsel_low;  ///< how long the first frame holds NSEL low
        bool powered;
    };
    for (const Case c : {Case{3 * kMs, true}, Case{5 * kMs, false}}) {
        SCOPED_TRACE(c.nsel_low);
        host.reset();
        chip.set_nsel(false);
        for (const std::uint8_t b : Bytes{0x02, 0x01, 0x00, 0x01, 0xC9, 0xC3, 0x80}) {
            chip.exchange(b, ChipHost::kSckHz);
        }
        k.advance_by(c.nsel_low);
        chip.set_nsel(true);
        k.advance_by(10 * kMs);
        EXPECT_EQ(chip.powered_up(), c.powered);
        if (!c.powered) {
            // Inactive until the next reset: a POWER_UP now is not taken either.
            EXPECT_EQ(host.frame({0x44, 0x00}), (Bytes{0xFF, 0xFF}));
            host.frame({0x02, 0x01, 0x00, 0x01, 0xC9, 0xC3, 0x80});
            k.advance_by(10 * kMs);
            EXPECT_FALSE(chip.powered_up());
            host.power_up();
            EXPECT_TRUE(chip.powered_up()) << "a reset brings it back";
        }
    }
}

TEST(ChipResetTimeout, AChipLeftIdleAfterResetGoesInactiveWhenTheTimeOutIsSet) {
    for (const sim::Time idle : {5 * kMs, 30 * kMs}) {
        SCOPED_TRACE(idle);
        sim::Kernel k;
        sim::Si4438Options o;
        o.inactive_timeout = 20 * kMs;
        sim::Si4438 chip{k, o};
        ChipHost host{k, chip};
        chip.set_sdn(false);
        k.advance_by(o.reset_release + idle);
        host.frame({0x02, 0x01, 0x00, 0x01, 0xC9, 0xC3, 0x80});
        k.advance_by(10 * kMs);
        EXPECT_EQ(chip.powered_up(), idle < o.inactive_timeout);
    }
}

TEST_F(ChipProtocol, ReplyFollowsCtsInTheSameFrameAndStaysReadable) {
    boot();
    host.frame({0x20, 0x00, 0x00, 0x00});
    k.advance_by(30 * kUs);
    // Pending as before clearing: CHIP_READY only.
    const Bytes want{0xFF, 0xFF, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04};
    EXPECT_EQ(host.frame({0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0}), want);
    // Each read starts again at the reply's first byte.
    EXPECT_EQ(host.frame({0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0}), want);
    EXPECT_TRUE(chip.nirq_high()) << "clear masks 0 cleared everything";
    ASSERT_EQ(chip.transactions().size(), 3u);
    EXPECT_EQ(chip.transactions()[0].mosi, (Bytes{0x20, 0x00, 0x00, 0x00}));
    EXPECT_EQ(chip.transactions()[0].miso, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_LT(chip.transactions()[0].start, chip.transactions()[0].end);
}

TEST_F(ChipProtocol, BusyAfterACommandThenReady) {
    boot();
    struct Case {
        Bytes cmd;
        sim::Time busy_at_least, ready_by;
    };
    const Case cases[] = {
        {{0x11, 0x10, 0x01, 0x00, 0x0A}, 10 * kUs, 25 * kUs},                     // SET_PROPERTY
        {{0x12, 0x10, 0x01, 0x00}, 10 * kUs, 25 * kUs},                           // GET_PROPERTY
        {{0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x08}, 90 * kUs, 105 * kUs},  // START_RX
        {{0x34, 0x03}, 10 * kUs, 25 * kUs},         // CHANGE_STATE READY
        {{0x14, 0x08, 0xA9}, 90 * kUs, 105 * kUs},  // GET_ADC_READING
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(host.wait_cts());
        host.frame(c.cmd);
        const sim::Time sent = k.now();
        EXPECT_EQ(host.frame({0x44, 0x00})[1], 0x00) << "cmd 0x" << std::hex << int{c.cmd[0]};
        k.advance_to(sent + c.busy_at_least);
        EXPECT_EQ(host.frame({0x44, 0x00})[1], 0x00) << "cmd 0x" << std::hex << int{c.cmd[0]};
        k.advance_to(sent + c.ready_by);
        EXPECT_EQ(host.frame({0x44, 0x00})[1], 0xFF) << "cmd 0x" << std::hex << int{c.cmd[0]};
    }
    EXPECT_EQ(chip.state(), ChipState::Ready);
    EXPECT_EQ(chip.chip_pend() & 0x08, 0) << "no command was refused";
}

TEST_F(ChipProtocol, RepliesOfEachStatusCommand) {
    boot();
    host.int_status();
    host.set_property(0x00, 0x00, {0x52, 0x00});
    EXPECT_EQ(host.get_property(0x00, 0x00, 4), (Bytes{0x52, 0x00, 0x18, 0x20}));
    EXPECT_EQ(host.cmd({0x15, 0x00}, 2), (Bytes{0x00, 0x40}));
    EXPECT_EQ(host.cmd({0x01}, 3), (Bytes{0x22, 0x44, 0x38}));
    EXPECT_EQ(host.cmd({0x33}, 2), (Bytes{0x03, 0x00}));
    EXPECT_EQ(host.cmd({0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 7),
              (Bytes{0x01, 0x08, 0x01, 0x01, 0x27, 0x0B, 0x00}));
    EXPECT_EQ(host.cmd({0x13, 0x0E, 0x18, 0x19, 0x1A, 0x00, 0x00, 0x00}, 7),
              (Bytes{0x0E, 0x18, 0x19, 0x1A, 0x27, 0x0B, 0x00}));
    // 3.3 V: BATTERY_ADC = 3.3 * 1280 / 3 = 1408 = 0x0580.
    EXPECT_EQ(host.cmd({0x14, 0x08, 0xA9}, 6), (Bytes{0x00, 0x00, 0x05, 0x80, 0x00, 0x00}));
    const Bytes modem = host.cmd({0x22, 0x00}, 8);
    EXPECT_EQ(modem.size(), 8u);
    EXPECT_EQ(modem[2], 0) << "no RSSI outside RX";
}

TEST_F(ChipProtocol, RefusedCommandsRaiseCmdErrorAndChangeNothing) {
    struct Case {
        const char *what;
        Bytes cmd;
    };
    const Case cases[] = {
        {"unknown command", {0x55}},
        {"SET_PROPERTY with fewer values than its count", {0x11, 0x10, 0x02, 0x00, 0x0A}},
        {"SET_PROPERTY of 13 properties",
         {0x11, 0x20, 0x0D, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"SET_PROPERTY past the group's end", {0x11, 0x40, 0x02, 0x07, 0x01, 0x02}},
        {"SET_PROPERTY of an unknown group", {0x11, 0x77, 0x01, 0x00, 0x01}},
        {"GET_PROPERTY of 17 properties", {0x12, 0x20, 0x11, 0x00}},
        {"GET_PROPERTY without a count", {0x12, 0x10}},
        {"CHANGE_STATE to 9", {0x34, 0x09}},
        {"START_RX with next state 9", {0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x08}},
        {"START_TX with a byte past its arguments", {0x31, 0x00, 0x00, 0x00, 0x01, 0, 0, 0}},
        {"CHANGE_STATE with a byte past its argument", {0x34, 0x03, 0x00}},
        {"GET_INT_STATUS with extra byte", {0x20, 0, 0, 0, 0}},
        {"FIFO_INFO with a byte past its argument", {0x15, 0x00, 0x00}},
        {"POWER_UP without its crystal", {0x02, 0x01, 0x00}},
        {"PACKET_INFO overriding a field's length", {0x16, 0x02, 0x00, 0x10}},
        {"POWER_UP with a 40 MHz crystal", {0x02, 0x01, 0x00, 0x02, 0x62, 0x5A, 0x00}},
        {"POWER_UP with a patch", {0x02, 0x81, 0x00, 0x01, 0xC9, 0xC3, 0x80}},
    };
    boot();
    host.int_status();
    for (const Case &c : cases) {
        ASSERT_TRUE(host.wait_cts());
        host.frame(c.cmd);
        EXPECT_TRUE(host.wait_cts()) << c.what << ": a refused command leaves CTS up";
        EXPECT_EQ(chip.chip_pend() & 0x08, 0x08) << c.what;
        EXPECT_EQ(chip.state(), ChipState::Ready) << c.what;
        host.int_status();
        EXPECT_EQ(chip.chip_pend(), 0) << c.what;
    }
    EXPECT_EQ(chip.property(0x10, 0x00), 0x08) << "preamble length untouched";
    EXPECT_EQ(chip.property(0x40, 0x07), 0xFF);
}

TEST_F(ChipProtocol, ShortFramesTakeTheArgumentsLeftOutAsZero) {
    // Trailing arguments may be left out; each reads as 0, its default.
    struct Case {
        const char *what;
        Bytes cmd;
        std::size_t reply_len;
        Bytes reply;
        ChipState after;
    };
    const Case cases[] = {
        {"FIFO_INFO alone: no reset", {0x15}, 2, {0x00, 0x3F}, ChipState::Ready},
        {"GET_PROPERTY from property 0", {0x12, 0x10, 0x01}, 1, {0x08}, ChipState::Ready},
        {"GPIO_PIN_CFG for GPIO0 only",
         {0x13, 0x10},
         7,
         {0x10, 0x08, 0x01, 0x01, 0x27, 0x0B, 0x00},
         ChipState::Ready},
        {"GET_ADC_READING, battery, no ADC_CFG",
         {0x14, 0x08},
         4,
         {0x00, 0x00, 0x05, 0x80},
         ChipState::Ready},
        {"PACKET_INFO with FIELD_NUMBER 0 only", {0x16, 0x00}, 2, {0x00, 0x00}, ChipState::Ready},
        {"CHANGE_STATE alone: no change", {0x34}, 0, {}, ChipState::Ready},
        {"START_RX without its next states", {0x32, 0x00, 0x00, 0x00, 0x00}, 0, {}, ChipState::Rx},
        {"START_TX without TX_DELAY and NUM_REPEAT, back to READY",
         {0x31, 0x00, 0x30, 0x00, 0x01},
         0,
         {},
         ChipState::Ready},
    };
    for (const Case &c : cases) {
        boot();
        host.int_status();
        host.write_tx_fifo({0x5A});
        EXPECT_EQ(host.cmd(c.cmd, c.reply_len), c.reply) << c.what;
        k.advance_by(1 * kMs);
        EXPECT_EQ(chip.chip_pend() & 0x08, 0) << c.what << ": taken, no CMD_ERROR";
        EXPECT_EQ(chip.state(), c.after) << c.what;
    }
    EXPECT_EQ(chip.last_tx_frame()->bytes, (Bytes{0x5A})) << "START_TX's TX_LEN 1 sent";
}

TEST_F(ChipProtocol, TheChipsOwnClockEdgesInEveryMasterMode) {
    // SDI sampled on rising edges, SDO changed on falling ones: modes 0 and 2
    // meet them; in mode 1 every bit the chip takes in is the one before; in
    // mode 3 the master reads every bit one place early, the next byte's
    // first bit last.
    struct Case {
        bool cpol, cpha;
        Bytes chip_took;    ///< PART_INFO and the CTS poll as the chip took them
        Bytes master_read;  ///< what the master read in the poll frame
    };
    const Bytes poll{0x44, 0x00, 0x00, 0x00, 0x00};
    const Case cases[] = {
        {false, false, {0x01, 0x44}, {0xFF, 0xFF, 0x22, 0x44, 0x38}},
        {true, false, {0x01, 0x44}, {0xFF, 0xFF, 0x22, 0x44, 0x38}},
        // 0x01 arrives as 0x00 (NOP), 0x44 as 0x22 (unknown): MISO untouched.
        {false, true, {0x00, 0x22}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {true, true, {0x01, 0x44}, {0xFF, 0xFE, 0x44, 0x88, 0x70}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "CPOL " << c.cpol << " CPHA " << c.cpha);
        boot();
        chip.clock_mode(c.cpol, c.cpha);
        host.frame({0x01});
        k.advance_by(100 * kUs);
        EXPECT_EQ(host.frame(poll), c.master_read);
        ASSERT_EQ(chip.transactions().size(), 2u);
        EXPECT_EQ(chip.transactions()[0].mosi[0], c.chip_took[0]);
        EXPECT_EQ(chip.transactions()[1].mosi[0], c.chip_took[1]);
        chip.clock_mode(false, false);
    }
}

TEST_F(ChipProtocol, CommandWhileBusyIsIgnored) {
    boot();
    host.int_status();
    host.frame({0x11, 0x10, 0x01, 0x00, 0x0A});
    host.frame({0x11, 0x10, 0x01, 0x00, 0x0C});  // no CTS wait: the chip is still busy
    ASSERT_TRUE(host.wait_cts());
    EXPECT_EQ(chip.property(0x10, 0x00), 0x0A);
    EXPECT_EQ(chip.chip_pend() & 0x08, 0x08);
}

TEST_F(ChipProtocol, CommandsBeforePowerUpAreRefused) {
    chip.set_sdn(false);
    k.advance_by(ChipHost::kResetWait);
    host.frame({0x11, 0x10, 0x01, 0x00, 0x0A});
    host.frame({0x66, 0x01, 0x02});
    EXPECT_EQ(chip.chip_pend() & 0x08, 0x08);
    EXPECT_TRUE(chip.tx_fifo().empty());
    host.frame({0x02, 0x01, 0x00, 0x01, 0xC9, 0xC3, 0x80});
    ASSERT_TRUE(host.wait_cts(100000));
    EXPECT_EQ(chip.property(0x10, 0x00), 0x08);
}

TEST_F(ChipProtocol, ShutdownLosesEverything) {
    boot();
    host.load(chiptest::kStartupList);
    host.write_tx_fifo({1, 2, 3});
    EXPECT_EQ(chip.property(0x11, 0x01), 0xB4);
    chip.set_sdn(true);
    k.advance_by(sim::Si4438::kSdnMinPulse);  // the documented minimum pulse
    EXPECT_EQ(chip.state(), ChipState::Shutdown);
    EXPECT_TRUE(chip.nirq_high());
    EXPECT_EQ(host.frame({0x44, 0x00}), (Bytes{0xFF, 0xFF}));
    host.power_up();
    EXPECT_EQ(chip.property(0x11, 0x01), 0x2D) << "reset default sync word";
    EXPECT_EQ(chip.property(0x40, 0x00), 0x3C);
    EXPECT_TRUE(chip.tx_fifo().empty());
}

TEST_F(ChipProtocol, FifoInfoCountsResetsAndFlags) {
    boot();
    host.int_status();
    host.write_tx_fifo({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(host.fifo_info(), (Bytes{0, 54}));
    EXPECT_EQ(host.fifo_info(0x02), (Bytes{0, 54})) << "RX reset leaves TX alone";
    EXPECT_EQ(host.fifo_info(0x01), (Bytes{0, 64}));
    // 65 bytes: the last one overflows.
    host.write_tx_fifo(Bytes(65, 0xA5));
    EXPECT_EQ(chip.tx_fifo().size(), 64u);
    EXPECT_EQ(chip_pend() & 0x20, 0x20);
    host.int_status();
    // Reading an empty RX FIFO underflows.
    EXPECT_EQ(host.read_rx_fifo(2), (Bytes{0x00, 0x00}));
    EXPECT_EQ(chip_pend() & 0x20, 0x20);
    // FIFO frames need no CTS and do not take it away.
    host.frame({0x11, 0x10, 0x01, 0x00, 0x0A});
    host.write_tx_fifo({1});
    k.advance_by(30 * kUs);
    EXPECT_EQ(host.frame({0x44, 0x00})[1], 0xFF);
    EXPECT_EQ(chip.chip_pend() & 0x08, 0) << "FIFO write while busy is no command error";
}

// Send a packet with nothing on the air: PACKET_SENT latches at its end.
void send_packet(ChipHost &host, sim::Kernel &k, const Bytes &payload) {
    Bytes fifo{static_cast<std::uint8_t>(payload.size())};
    fifo.insert(fifo.end(), payload.begin(), payload.end());
    host.write_tx_fifo(fifo);
    host.set_property(0x12, 0x11, {0x00, static_cast<std::uint8_t>(payload.size())});
    host.cmd({0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    k.advance_by(50 * kMs);  // 9.6 kbit/s after the start-up list
}

TEST_F(ChipProtocol, IntStatusClearMasksAndNirq) {
    boot();
    host.load(chiptest::kStartupList);
    host.int_status();
    ASSERT_TRUE(chip.nirq_high());
    nirq_edges.clear();
    send_packet(host, k, {1, 2, 3});
    EXPECT_EQ(chip.ph_pend() & 0x20, 0x20);
    EXPECT_FALSE(chip.nirq_high()) << "PACKET_SENT is enabled by the start-up list";
    // A refused command latches CMD_ERROR although the CHIP group is not enabled.
    host.frame({0x55});
    ASSERT_TRUE(host.wait_cts());
    // Keep PH, clear CMD_ERROR only: the reply shows both as before clearing.
    const Bytes r = host.int_status(0xFF, 0xFF, 0xF7);
    EXPECT_EQ(r[2] & 0x20, 0x20);
    EXPECT_EQ(r[6] & 0x08, 0x08);
    EXPECT_EQ(r[0] & 0x01, 0x01) << "INT_PEND shows the PH group";
    EXPECT_EQ(chip.chip_pend() & 0x08, 0);
    EXPECT_EQ(chip.ph_pend() & 0x20, 0x20);
    EXPECT_FALSE(chip.nirq_high());
    // Disabling the group's enable lets the line rise with the bit still pending.
    host.set_property(0x01, 0x01, {0x00});
    EXPECT_TRUE(chip.nirq_high());
    host.set_property(0x01, 0x01, {0x3C});
    EXPECT_FALSE(chip.nirq_high());
    // So does the top-level enable.
    host.set_property(0x01, 0x00, {0x00});
    EXPECT_TRUE(chip.nirq_high());
    host.set_property(0x01, 0x00, {0x01});
    EXPECT_FALSE(chip.nirq_high());
    host.int_status(0xDF, 0xFF, 0xFF);
    EXPECT_TRUE(chip.nirq_high());
    EXPECT_EQ(chip.ph_pend() & 0x20, 0);
    EXPECT_EQ(nirq_edges, (std::vector<bool>{false, true, false, true, false, true}));
}

TEST_F(ChipProtocol, NirqPinFunctionFromGpioPinCfg) {
    boot();
    ASSERT_FALSE(chip.nirq_high());                                 // CHIP_READY pending
    host.cmd({0x13, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}, 7);  // DRIVE1
    EXPECT_TRUE(chip.nirq_high());
    host.cmd({0x13, 0x00, 0x00, 0x00, 0x00, 0x67, 0x00, 0x00}, 7);  // nIRQ with pull-up
    EXPECT_FALSE(chip.nirq_high());
}

TEST_F(ChipProtocol, CtsFaults) {
    boot();
    chip.fault_never_cts(true);
    EXPECT_FALSE(host.wait_cts(10000));
    chip.fault_never_cts(false);
    ASSERT_TRUE(host.wait_cts());

    chip.fault_cts_after_polls(7);
    host.frame({0x11, 0x10, 0x01, 0x00, 0x0A});
    k.advance_by(100 * kUs);
    const unsigned before = host.polls();
    ASSERT_TRUE(host.wait_cts());
    EXPECT_EQ(host.polls() - before, 7u) << "CTS shows on the 7th poll";
    host.frame({0x11, 0x10, 0x01, 0x00, 0x0B});
    k.advance_by(100 * kUs);
    const unsigned again = host.polls();
    ASSERT_TRUE(host.wait_cts());
    EXPECT_EQ(host.polls() - again, 1u) << "the fault covers one command";

    host.int_status();
    chip.fault_refuse_command(2);
    host.set_property(0x10, 0x00, {0x10});
    host.set_property(0x10, 0x00, {0x20});
    host.set_property(0x10, 0x00, {0x30});
    EXPECT_EQ(chip.chip_pend() & 0x08, 0x08);
    host.set_property(0x10, 0x00, {0x20});
    EXPECT_EQ(chip.property(0x10, 0x00), 0x20);
    chip.fault_refuse_command(1);
    host.set_property(0x10, 0x00, {0x40});
    EXPECT_EQ(chip.property(0x10, 0x00), 0x20) << "the refused write was ignored";

    chip.fault_fifo_count(80);
    EXPECT_EQ(host.fifo_info()[0], 80);
    chip.fault_fifo_count(-1);
    EXPECT_EQ(host.fifo_info()[0], 0);

    // One-shot count: the next FIFO_INFO only.
    for (const unsigned n : {0U, 64U, 200U}) {
        host.write_tx_fifo({1, 2});
        chip.inject_fifo_count(n);
        EXPECT_EQ(host.fifo_info(), (Bytes{static_cast<std::uint8_t>(n), 62})) << n;
        EXPECT_EQ(host.fifo_info(0x01), (Bytes{0, 64})) << n;
    }

    // No CTS for 3 ms: polls read busy, a command sent meanwhile is ignored
    // with CMD_ERROR; then the chip answers again.
    host.int_status();
    const sim::Time t0 = k.now();
    chip.inject_no_cts(3 * sim::kMs);
    EXPECT_FALSE(host.wait_cts(100));
    host.frame({0x11, 0x10, 0x01, 0x00, 0x33});
    ASSERT_TRUE(host.run_until([&] { return chip.cts(); }, 10 * sim::kMs));
    EXPECT_GE(k.now(), t0 + 3 * sim::kMs);
    EXPECT_LE(k.now(), t0 + 3 * sim::kMs + 20 * kUs);
    EXPECT_NE(chip.property(0x10, 0x00), 0x33);
    EXPECT_EQ(host.int_status()[6] & 0x08, 0x08);
    host.set_property(0x10, 0x00, {0x33});
    EXPECT_EQ(chip.property(0x10, 0x00), 0x33);
}

// The status reads' clear masks are optional: a mask left out is 0, so the
// command byte alone clears every pending bit of its groups.
TEST_F(ChipProtocol, StatusReadsWithoutClearMasksClearEverything) {
    struct Case {
        const char *what;
        Bytes cmd;
        std::size_t reply;
        bool ph, modem, chip;  ///< groups it clears
    };
    const Case cases[] = {
        {"GET_INT_STATUS alone", {0x20}, 8, true, true, true},
        {"GET_INT_STATUS with PH only", {0x20, 0xFF}, 8, false, true, true},
        {"GET_INT_STATUS with PH and MODEM", {0x20, 0xFF, 0xFF}, 8, false, false, true},
        {"GET_PH_STATUS alone", {0x21}, 2, true, false, false},
        {"GET_MODEM_STATUS alone", {0x22}, 8, false, true, false},
        {"GET_CHIP_STATUS alone", {0x23}, 4, false, false, true},
    };
    boot();
    host.load(chiptest::kStartupList);
    for (const Case &c : cases) {
        host.int_status();
        send_packet(host, k, {1});  // PACKET_SENT
        host.frame({0x55});         // CMD_ERROR
        ASSERT_TRUE(host.wait_cts());
        ASSERT_NE(chip.ph_pend() & 0x20, 0) << c.what;
        ASSERT_NE(chip.chip_pend() & 0x08, 0) << c.what;
        const Bytes r = host.cmd(c.cmd, c.reply);
        EXPECT_EQ(r.size(), c.reply) << c.what;
        EXPECT_EQ(chip.ph_pend() == 0, c.ph) << c.what;
        EXPECT_EQ(chip.chip_pend() == 0, c.chip) << c.what;
        EXPECT_EQ(chip.chip_pend() & 0x08, c.chip ? 0 : 0x08) << c.what << ": not refused";
    }
}

TEST_F(ChipProtocol, StartTxSendsAndReturnsToReady) {
    boot();
    host.load(chiptest::kStartupList);
    host.int_status();
    host.write_tx_fifo({3, 0xAA, 0xBB, 0xCC});
    host.set_property(0x12, 0x11, {0x00, 0x03});  // field 2: the 3 payload bytes
    host.frame({0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(chip.state(), ChipState::TxTune);
    ASSERT_TRUE(host.wait_cts());
    EXPECT_EQ(chip.state(), ChipState::Tx) << "CTS comes back once the chip is in TX";
    ASSERT_TRUE(chip.last_tx_frame().has_value());
    const sim::AirFrame &f = *chip.last_tx_frame();
    // Length, payload, CRC-16 (IBM, seed 0xFFFF) over length and payload.
    ASSERT_EQ(f.bytes.size(), 6u);
    EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + 4), (Bytes{3, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(f.sync, (Bytes{0xB4, 0x2B}));
    EXPECT_EQ(f.preamble_bits, 64u);
    EXPECT_TRUE(chip.tx_fifo().empty());
    ASSERT_TRUE(host.run_until([&] { return chip.state() == ChipState::Ready; }, 100 * kMs));
    EXPECT_EQ(chip.ph_pend() & 0x20, 0x20);
    EXPECT_FALSE(chip.nirq_high());
}

// TXCOMPLETE_STATE (bits 7:4 of START_TX's condition): the state the chip
// goes to when the packet is out; 0 returns to the state it was in before TX.
TEST_F(ChipProtocol, TxCompleteStateZeroReturnsToTheStateBeforeTx) {
    struct Case {
        const char *what;
        bool from_rx;
        std::uint8_t condition;
        ChipState after;
    };
    const Case cases[] = {
        {"0 from READY", false, 0x00, ChipState::Ready},
        {"0 from RX", true, 0x00, ChipState::Rx},
        {"READY from RX", true, 0x30, ChipState::Ready},
        {"RX from READY", false, 0x80, ChipState::Rx},
    };
    boot();
    host.load(chiptest::kStartupList);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.cmd({0x34, 0x03});
        if (c.from_rx) {
            host.cmd({0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x03});
            ASSERT_TRUE(host.wait_cts());
            ASSERT_EQ(chip.state(), ChipState::Rx);
        }
        host.int_status();
        host.write_tx_fifo({2, 0x11, 0x22});
        host.set_property(0x12, 0x11, {0x00, 0x02});
        host.cmd({0x31, 0x00, c.condition, 0x00, 0x00, 0x00, 0x00});
        ASSERT_TRUE(host.run_until([&] { return (chip.ph_pend() & 0x20) != 0; }, 100 * kMs));
        k.advance_by(1 * kMs);  // the tune into RX, if that is where it goes
        EXPECT_EQ(chip.state(), c.after);
    }
}

TEST_F(ChipProtocol, NoPacketIrqFault) {
    boot();
    host.load(chiptest::kStartupList);
    host.int_status();
    chip.fault_no_packet_irq(true);
    send_packet(host, k, {1, 2});
    EXPECT_EQ(chip.state(), ChipState::Ready);
    EXPECT_EQ(chip.ph_pend() & 0x20, 0);
    EXPECT_TRUE(chip.nirq_high());
}

}  // namespace

namespace {

TEST_F(ChipProtocol, SdnPulseShorterThanTheMinimumDoesNotReset) {
    struct Case {
        sim::Time pulse;
        bool resets;
    };
    const Case cases[] = {{1 * kUs, false}, {9 * kUs, false}, {10 * kUs, true}, {1 * kMs, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pulse);
        boot();
        host.set_property(0x10, 0x00, {0x20});  // PREAMBLE_TX_LENGTH, reset default 8
        chip.set_sdn(true);
        k.advance_by(c.pulse);
        chip.set_sdn(false);
        if (c.resets) {
            EXPECT_EQ(chip.state(), ChipState::Booting);
            EXPECT_FALSE(chip.powered_up());
            EXPECT_EQ(chip.property(0x10, 0x00), 0x08) << "properties back to their defaults";
        } else {
            EXPECT_EQ(chip.state(), ChipState::Ready);
            EXPECT_TRUE(chip.powered_up());
            EXPECT_EQ(host.get_property(0x10, 0x00, 1), (Bytes{0x20})) << "the chip runs on";
        }
    }
}

/// The host helper's frames at another SPI clock.
Bytes frame_at(sim::Kernel &k, sim::Si4438 &chip, const Bytes &mosi, double sck_hz) {
    k.advance_by(1 * kUs);
    chip.set_nsel(false);
    Bytes miso;
    for (const std::uint8_t b : mosi) {
        k.advance_by(static_cast<sim::Time>(8e9 / sck_hz));
        miso.push_back(chip.exchange(b, sck_hz));
    }
    chip.set_nsel(true);
    return miso;
}

TEST_F(ChipProtocol, SpiClockAboveTenMegahertzGarblesCommandsAndReplies) {
    struct Case {
        double sck_hz;
        bool works;
    };
    const Case cases[] = {{781'250, true}, {10e6, true}, {12.5e6, false}, {25e6, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sck_hz);
        boot();
        // PART_INFO, then its reply in the CTS frame.
        frame_at(k, chip, {0x01}, c.sck_hz);
        k.advance_by(100 * kUs);
        const Bytes r = frame_at(k, chip, {0x44, 0x00, 0x00, 0x00, 0x00}, c.sck_hz);
        const bool part_ok = r[1] == 0xFF && r[3] == 0x44 && r[4] == 0x38;
        EXPECT_EQ(part_ok, c.works) << std::hex << int{r[1]} << " " << int{r[3]} << int{r[4]};
        // SET_PROPERTY PREAMBLE_TX_LENGTH = 0x20 takes effect only at a clock the chip follows.
        frame_at(k, chip, {0x11, 0x10, 0x01, 0x00, 0x20}, c.sck_hz);
        k.advance_by(100 * kUs);
        EXPECT_EQ(chip.property(0x10, 0x00) == 0x20, c.works);
    }
}

}  // namespace
