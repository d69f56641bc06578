// The packet handler under the configurations a driver may load: CRC
// polynomials and seeds against catalogued check values, the length field
// in or out of the FIFO, lengths the variable field cannot hold.
#include <gtest/gtest.h>

#include "chip_host.h"
#include "../support/remote_frame.h"
#include "startup_config.h"

namespace {

using chiptest::Bytes;
using chiptest::ChipHost;
using sim::ChipState;
using sim::kMs;

const Bytes kCheck{'1', '2', '3', '4', '5', '6', '7', '8', '9'};

class ChipPacket : public ::testing::Test {
  protected:
    void SetUp() override {
        host.configure(chiptest::kStartupList);
        host.load(chiptest::kRate500kList);
        host.set_frequency(433e6);
        chip.join(air, "chip");
    }
    Bytes transmit(const Bytes &payload) {
        host.send(payload);
        k.advance_by(5 * kMs);
        EXPECT_TRUE(chip.last_tx_frame().has_value());
        return chip.last_tx_frame()->bytes;
    }
    /// A frame as the remote end sends it, into the chip's receiver.
    std::string receive(const Bytes &after_sync) {
        host.start_rx();
        sim::AirFrame f = testsupport::remote_frame(chip, after_sync);
        air.inject(f, k);
        k.advance_by(5 * kMs);
        return air.log().back().deliveries.at(0).fate;
    }

    sim::Kernel k;
    sim::Air air;
    sim::Si4438 chip{k};
    ChipHost host{k, chip};
};

TEST_F(ChipPacket, CrcMatchesCatalogueCheckValues) {
    struct Case {
        const char *name;
        std::uint8_t crc_config, pkt_config1;
        Bytes check;
    };
    // Field 1 (the length) starts the CRC but is not covered, so the CRC is
    // over the nine payload bytes only.
    const Case cases[] = {
        {"CRC-16/CMS (0x8005, seed FFFF)", 0x84, 0x02, {0xAE, 0xE7}},
        {"CRC-16/XMODEM (0x1021, seed 0)", 0x05, 0x02, {0x31, 0xC3}},
        {"CRC-16/IBM-3740 (0x1021, seed FFFF)", 0x85, 0x02, {0x29, 0xB1}},
        {"same, low byte first", 0x85, 0x00, {0xB1, 0x29}},
        {"CRC-32/MPEG-2", 0x87, 0x02, {0x03, 0x76, 0xE6, 0xE7}},
        {"CRC-32/BZIP2 (inverted)", 0x87, 0x06, {0xFC, 0x89, 0x19, 0x18}},
        {"no CRC", 0x80, 0x02, {}},
    };
    host.set_property(0x12, 0x10, {0x80});
    for (const Case &c : cases) {
        host.set_property(0x12, 0x00, {c.crc_config});
        host.set_property(0x12, 0x06, {c.pkt_config1});
        Bytes want{9};
        want.insert(want.end(), kCheck.begin(), kCheck.end());
        want.insert(want.end(), c.check.begin(), c.check.end());
        EXPECT_EQ(transmit(kCheck), want) << c.name;
    }
}

TEST_F(ChipPacket, StartUpLayoutCoversLengthAndPayload) {
    EXPECT_EQ(transmit(kCheck), chiptest::air_packet(kCheck));
    // PKT_FIELD_2_LENGTH 0: field 2 is not in the packet, nor is its CRC.
    EXPECT_EQ(transmit({}), Bytes{0x00});
}

// START_TX's TX_LEN: 0 sends the field layout, each field at its
// PKT_FIELD_n_LENGTH and the CRC after field 2; non-zero sends TX_LEN bytes
// as one plain field, with no CRC at all (field 1's settings, no packet
// handler features), whatever PKT_FIELD_2_LENGTH says.
TEST_F(ChipPacket, TxLenSelectsFieldLayoutOrOnePlainField) {
    struct Case {
        const char *what;
        bool tx_len;
        Bytes payload;
        Bytes air;
    };
    const Bytes three{0xAA, 0xBB, 0xCC};
    const Case cases[] = {
        {"TX_LEN 0, 3 bytes", false, three, chiptest::air_packet(three)},
        {"TX_LEN 0, 63 bytes", false, Bytes(63, 0x5A), chiptest::air_packet(Bytes(63, 0x5A))},
        {"TX_LEN 4", true, three, Bytes{3, 0xAA, 0xBB, 0xCC}},
        {"TX_LEN 64", true, Bytes(63, 0x5A),
         [] {
             Bytes b{63};
             b.insert(b.end(), 63, 0x5A);
             return b;
         }()},
    };
    for (const Case &c : cases) {
        if (c.tx_len) {
            host.send_tx_len(c.payload);
        } else {
            host.send(c.payload);
        }
        k.advance_by(5 * kMs);
        ASSERT_TRUE(chip.last_tx_frame().has_value()) << c.what;
        EXPECT_EQ(chip.last_tx_frame()->bytes, c.air) << c.what;
        EXPECT_TRUE(chip.tx_fifo().empty()) << c.what;
        EXPECT_EQ(chip.chip_pend() & 0x20, 0) << c.what << ": no underflow";
    }
}

// A receiver that checks field 2's CRC rejects every packet sent with a
// non-zero TX_LEN (nothing follows the payload but noise), and takes every
// packet sent with TX_LEN 0.
TEST_F(ChipPacket, CheckedCrcRejectsPacketsSentWithTxLen) {
    sim::Si4438 rx{k};
    ChipHost rx_host{k, rx};
    rx_host.configure(chiptest::kStartupList);
    rx_host.load(chiptest::kRate500kList);
    rx_host.set_frequency(433e6);
    rx_host.set_field2_crc(0x2A);  // CHECK_CRC on field 2
    rx.join(air, "rx");
    for (std::size_t n : {1U, 10U, 63U}) {
        for (const bool tx_len : {true, false}) {
            rx_host.start_rx();
            const Bytes p(n, static_cast<std::uint8_t>(n));
            if (tx_len) {
                host.send_tx_len(p);
            } else {
                host.send(p);
            }
            k.advance_by(5 * kMs);
            const auto &d = air.log().back().deliveries;
            ASSERT_EQ(d.size(), 1U);
            EXPECT_EQ(d[0].fate, tx_len ? "crc_error" : "received") << n << " bytes";
            EXPECT_EQ(rx.ph_pend() & 0x18, tx_len ? 0x08 : 0x10) << n << " bytes";
            EXPECT_EQ(rx.rx_fifo(), p) << "the payload is in the FIFO either way";
        }
    }
}

TEST_F(ChipPacket, ReceiveLayouts) {
    struct Case {
        const char *what;
        std::uint8_t pkt_len, field2_crc;
        Bytes air;
        const char *fate;
        Bytes fifo;  ///< what the FIFO starts with
        ChipState after;
        std::size_t fifo_size;  ///< all it holds
        unsigned packet_info;   ///< PACKET_INFO's length
    };
    Bytes bad_crc = chiptest::air_packet({1, 2, 3});
    bad_crc.back() ^= 0x40;
    Bytes too_long = chiptest::air_packet(Bytes(64, 0x77));
    const Case cases[] = {
        {"CRC sent, not checked",
         0x22,
         0x22,
         chiptest::air_packet({1, 2, 3}),
         "received",
         {1, 2, 3},
         ChipState::Ready,
         3,
         3},
        {"length byte kept in the FIFO",
         0x2A,
         0x22,
         chiptest::air_packet({1, 2, 3}),
         "received",
         {3, 1, 2, 3},
         ChipState::Ready,
         4,
         3},
        {"bad CRC, not checked",
         0x22,
         0x22,
         bad_crc,
         "received",
         {1, 2, 3},
         ChipState::Ready,
         3,
         3},
        // The invalid next state (READY) holds the bad bytes in the FIFO.
        {"bad CRC, checked", 0x22, 0x2A, bad_crc, "crc_error", {1, 2, 3}, ChipState::Ready, 3, 3},
        {"zero length, good CRC",
         0x22,
         0x2A,
         chiptest::air_packet({}),
         "received",
         {},
         ChipState::Ready,
         0,
         0},
        {"zero length, no CRC sent", 0x22, 0x2A, Bytes{0}, "crc_error", {}, ChipState::Ready, 0, 0},
        // A length it has no room for is an invalid packet: nothing stored,
        // no packet event, and the invalid next state (READY).
        {"64 bytes for a 63-byte field",
         0x22,
         0x2A,
         too_long,
         "invalid",
         {},
         ChipState::Ready,
         0,
         0},
        // The chip cannot tell where a frame ended: it takes in noise.
        {"frame shorter than its length",
         0x22,
         0x2A,
         Bytes{10, 1, 2},
         "crc_error",
         {1, 2},
         ChipState::Ready,
         10,
         10},
    };
    for (const Case &c : cases) {
        host.set_property(0x12, 0x08, {c.pkt_len});
        host.set_field2_crc(c.field2_crc);
        host.int_status();
        EXPECT_EQ(receive(c.air), c.fate) << c.what;
        const Bytes fifo = chip.rx_fifo();
        EXPECT_EQ(fifo.size(), c.fifo_size) << c.what;
        EXPECT_EQ(Bytes(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(fifo.size(), c.fifo.size()))),
                  c.fifo)
            << c.what;
        EXPECT_EQ(chip.state(), c.after) << c.what;
        if (std::string(c.fate) != "invalid") {
            EXPECT_EQ(host.cmd({0x16}, 2), (Bytes{0x00, static_cast<std::uint8_t>(c.packet_info)}))
                << c.what << ": PACKET_INFO";
        }
        const std::uint8_t want_pend = std::string(c.fate) == "received"    ? 0x10
                                       : std::string(c.fate) == "crc_error" ? 0x08
                                                                            : 0x00;
        EXPECT_EQ(chip.ph_pend() & 0x18, want_pend) << c.what;
    }
}

// A chip that shows no CTS is busy, nothing more: its receiver goes on and
// takes a packet in, the packet handler latches PACKET_RX and pulls nIRQ low,
// the RX FIFO reads without CTS, and a command sent meanwhile is ignored with
// CMD_ERROR. Once CTS is back the packet's events are still pending.
TEST_F(ChipPacket, ChipShowingNoCtsGoesOnReceivingAndItsFifoStaysReadable) {
    host.start_rx();
    k.advance_by(1 * kMs);
    chip.inject_no_cts(20 * kMs);
    const Bytes packet = chiptest::air_packet({1, 2, 3, 4});
    sim::AirFrame f = testsupport::remote_frame(chip, packet);
    air.inject(f, k);
    k.advance_by(5 * kMs);
    EXPECT_EQ(air.log().back().deliveries.at(0).fate, "received");
    EXPECT_FALSE(chip.cts());
    EXPECT_EQ(chip.state(), ChipState::Ready);
    EXPECT_NE(chip.ph_pend() & 0x10, 0);
    EXPECT_FALSE(chip.nirq_high());
    EXPECT_FALSE(host.wait_cts(100));
    host.frame({0x15, 0x02});  // FIFO reset, sent to the busy chip: ignored
    EXPECT_EQ(host.read_rx_fifo(4), (Bytes{1, 2, 3, 4}));  // the payload (the length is not kept)
    k.advance_by(20 * kMs);
    EXPECT_TRUE(host.wait_cts(1));
    const Bytes st = host.int_status(0x18);
    EXPECT_NE(st[2] & 0x10, 0) << "PACKET_RX still pending";
    EXPECT_NE(st[6] & 0x08, 0) << "CMD_ERROR for the command sent while busy";
}

TEST_F(ChipPacket, StartRxWithALengthTakesOneField) {
    host.int_status();
    host.fifo_info(0x02);
    host.cmd({0x32, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x08});
    sim::AirFrame f = testsupport::remote_frame(chip, {9, 8, 7, 6, 5, 4, 3});
    air.inject(f, k);
    k.advance_by(5 * kMs);
    // One field of RX_LEN bytes, all into the FIFO; field 2's CHECK_CRC does
    // not apply (the last two bytes are no CRC of the first five).
    EXPECT_EQ(air.log().back().deliveries.at(0).fate, "received");
    EXPECT_EQ(chip.rx_fifo(), (Bytes{9, 8, 7, 6, 5}));
    EXPECT_EQ(host.cmd({0x16}, 2), (Bytes{0x00, 0x05}));
}

TEST_F(ChipPacket, TxFifoUnderflowSendsZerosAndFlags) {
    host.int_status();
    host.fifo_info(0x01);
    host.write_tx_fifo({5, 1, 2});  // field 1 and 2 of 5 bytes: holds 3
    host.set_property(0x12, 0x11, {0x00, 0x05});
    host.cmd({0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    k.advance_by(5 * kMs);
    ASSERT_TRUE(chip.last_tx_frame().has_value());
    const Bytes &b = chip.last_tx_frame()->bytes;
    ASSERT_EQ(b.size(), 8U);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{5, 1, 2, 0, 0, 0}));
    EXPECT_EQ(chip.chip_pend() & 0x20, 0x20);
}

// The air knows a frame from the moment START_TX is taken, starting at the
// tune's end, so a board in lockstep that runs ahead hears its first bit; a
// FIFO write during the tune is still part of the frame, and TXCOMPLETE_STATE
// RX takes the chip back into receive once the packet is out.
TEST_F(ChipPacket, FrameKnownFromTheTuneAmendedByFifoWritesMeanwhile) {
    host.int_status();
    host.cmd({0x34, 0x03});
    host.fifo_info(0x01);
    host.write_tx_fifo({3, 1, 2});  // the payload's last byte comes during the tune
    host.set_property(0x12, 0x11, {0x00, 0x03});
    ASSERT_TRUE(host.wait_cts());
    const sim::Time taken = k.now();
    host.frame({0x31, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(air.log().size(), 1U);
    const sim::Time first_bit = air.log().back().frame.start;
    EXPECT_GE(first_bit, taken + sim::Si4438Options{}.tune_time);
    EXPECT_EQ(chip.state(), ChipState::TxTune);
    host.write_tx_fifo({3});
    EXPECT_LT(k.now(), first_bit);
    k.advance_by(5 * kMs);
    ASSERT_EQ(air.log().size(), 1U);
    const sim::AirFrame &f = air.log().back().frame;
    EXPECT_EQ(f.start, first_bit);
    ASSERT_EQ(f.bytes.size(), 6U);
    EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + 4), (Bytes{3, 1, 2, 3}));
    EXPECT_EQ(f.airtime, sim::Air::airtime_of(f));
    EXPECT_EQ(chip.chip_pend() & 0x20, 0x00);  // no underflow
    EXPECT_EQ(chip.state(), ChipState::Rx);
}

// FRR_x_READ: the fast response registers follow the command byte with no
// CTS (even while a command runs), in the order A, B, C, D from the one
// named, each as its FRR_CTL_x_MODE selects, and clear nothing; the modem
// status shows RSSI while CURR_RSSI is above MODEM_RSSI_THRESH.
TEST_F(ChipPacket, FastResponseRegistersNeedNoCtsAndClearNothing) {
    host.set_property(0x02, 0x00,
                      {0x05, 0x02, 0x06, 0x00});  // MODEM_STATUS, PH_PEND, CHIP_PEND, off
    host.set_property(0x20, 0x4A, {77});
    host.start_rx();
    ASSERT_TRUE(host.wait_cts());
    host.int_status();
    const auto frr = [&](std::uint8_t cmd) {
        const Bytes miso = host.frame({cmd, 0, 0, 0, 0});
        return Bytes(miso.begin() + 1, miso.end());
    };
    EXPECT_EQ(frr(0x50), (Bytes{0x00, 0x00, 0x00, 0x00}));

    sim::AirFrame f = chip.air_frame_template();
    f.sender = "remote";
    f.start = k.now() + 1 * kMs;
    f.power_dbm = 0;
    f.bytes = chip.packet_for(Bytes{1, 2, 3});
    air.inject(f, k);
    k.advance_to(f.start + 50 * sim::kUs);
    host.frame({0x15, 0x00});  // a command: busy for a while
    ASSERT_FALSE(chip.cts());
    EXPECT_EQ(frr(0x50)[0] & 0x08, 0x08) << "RSSI above the threshold";
    EXPECT_FALSE(chip.cts()) << "CTS as it was";
    EXPECT_EQ(chip.chip_pend() & 0x08, 0) << "taken, not refused";

    k.advance_to(f.start + sim::Air::airtime_of(f) + 200 * sim::kUs);
    ASSERT_EQ(air.log().back().deliveries.at(0).fate, "received");
    ASSERT_FALSE(chip.nirq_high());
    // From C: C, D, A, B.
    const Bytes c = frr(0x53);
    EXPECT_EQ(c[2] & 0x08, 0) << "the frame is over";
    EXPECT_EQ(c[3] & 0x10, 0x10) << "PACKET_RX pending";
    EXPECT_EQ(c[1], 0x00) << "FRR D off";
    EXPECT_EQ(frr(0x51)[0] & 0x10, 0x10) << "still pending";
    EXPECT_FALSE(chip.nirq_high());
}

TEST_F(ChipPacket, SdoGivenAnotherFunctionStopsDrivingMiso) {
    host.int_status();
    ASSERT_TRUE(host.wait_cts());
    host.frame({0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});  // SDO tristate
    // Every read now floats high: even a busy chip seems to show CTS.
    EXPECT_EQ(host.frame({0x44, 0x00, 0x00}), (Bytes{0xFF, 0xFF, 0xFF}));
    k.advance_by(1 * kMs);
    host.frame({0x12, 0x10, 0x01, 0x00});
    k.advance_by(1 * kMs);
    EXPECT_EQ(host.frame({0x44, 0x00, 0x00}), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(chip.chip_pend() & 0x08, 0) << "the commands themselves still work";
    EXPECT_EQ(chip.property(0x10, 0x00), 0x08);
}

}  // namespace
