// The Si4438 driver against the virtual Si4438 and the air: exact SPI
// transcripts from the chip model's transaction log, construction with its
// retries, RF parameters read back from the chip's property space, packets
// between two virtual chips at every data rate, the integrity checks of the
// receive, and packets that arrive at every frame boundary of a main-flow
// operation while the interrupt-side receive is armed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "../support/crc16.h"
#include "../support/remote_frame.h"
#include "si4438_config.h"

namespace {

using si4438_test::Bytes;
using si4438_test::Harness;
using ::testing::ElementsAre;

constexpr sim::Time kNopCost = 40 * sim::kNs;  // four cycles at 100 MHz

const Bytes kStatusKeep = {0x20, 0x18, 0x00, 0x00};
/// The receive's status reads: the first keeps the packet events pending
/// (kStatusKeep), the last, once the RX FIFO is empty, clears them and
/// nothing else.
const Bytes kStatusClearPackets = {0x20, 0xE7, 0xFF, 0xFF};
const Bytes kPktSet = {RF_PKT_LEN_12};
/// GET_CHIP_STATUS clearing only CMD_ERROR: before and after a configuration list.
const Bytes kCmdErrorTake = {0x23, 0xF7};

const radio_drv_funcs &funcs(const Harness &h) {
    return *h.dev.isa.p_funcs;
}

Bytes payload(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + 37 * i);
    }
    return b;
}

/// One driver and its chip on an air.
class DriverTest : public ::testing::Test {
  protected:
    DriverTest() : core_(kernel_, kNopCost) {
        core_.on_interrupt_point = [] { si4438_test::Boards::interrupt_point(); };
        a_ = std::make_unique<Harness>(kernel_, 0);
        a_->chip.join(air_, "a");
    }

    /// Constructs and clears the log; the chip then listens on channel 0.
    void construct(Harness &h) {
        ASSERT_NE(h.construct(), nullptr);
        h.chip.clear_transactions();
    }

    sim::Kernel kernel_;
    si4438_test::HostCore core_;
    sim::Air air_{7};
    std::unique_ptr<Harness> a_;
};

// --- Construction ------------------------------------------------------------

TEST_F(DriverTest, ConstructionRefusesMissingBindingsWithoutTouchingAnything) {
    si4438_spi_funcs_t spi{};
    si4438_gpio_funcs_t gpio{};
    radio_si4438_dev_t dev{};
    EXPECT_EQ(radio_si4438_init(nullptr, &spi, &gpio, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(radio_si4438_init(&dev, nullptr, &gpio, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(radio_si4438_init(&dev, &spi, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(radio_si4438_init(&dev, &spi, &gpio, nullptr, nullptr, nullptr), nullptr)
        << "the reset pulse is timed by the delay binding";
    EXPECT_EQ(dev.isa.p_funcs, nullptr);
    EXPECT_TRUE(a_->chip.transactions().empty());
}

TEST_F(DriverTest, ConstructedDeviceIsIdleAndHoldsTheStartUpConfiguration) {
    radio_handle_t h = a_->construct();
    ASSERT_EQ(h, &a_->dev.isa);
    EXPECT_EQ(h->p_drv, &a_->dev);
    const auto *slots = reinterpret_cast<void *const *>(h->p_funcs);
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(slots[i] != nullptr, i <= 12) << "slot " << i;
    }
    EXPECT_EQ(radio_dio1_irq_func(h), RADIO_RET_MODULE_NOT_SUPPORT);
    EXPECT_EQ(radio_dio2_irq_func(h), RADIO_RET_MODULE_NOT_SUPPORT);

    // One pass: the 32 entries of the start-up list, in order.
    std::vector<Bytes> sent;
    for (const Bytes &c : a_->commands()) {
        if (c[0] != CMD_GET_INT_STATUS) {
            sent.push_back(c);
        }
    }
    std::vector<Bytes> list;
    for (const std::uint8_t *p = Radio_Configuration_Data_Array; *p != 0; p += *p + 1) {
        list.emplace_back(p + 1, p + 1 + *p);
    }
    ASSERT_EQ(list.size(), 32U);
    ASSERT_GE(sent.size(), 32U);
    EXPECT_EQ(std::vector<Bytes>(sent.begin(), sent.begin() + 32), list);
    EXPECT_EQ(a_->sdn_releases, 1U);

    radio_state_t st = SLEEP_ST;
    EXPECT_EQ(funcs(*a_).pfn_radio_state_get(&a_->dev, &st), RADIO_RET_OK);
    EXPECT_EQ(st, IDLE_ST);

    // The receive refuses until RX_MODE, without chip traffic.
    a_->chip.clear_transactions();
    std::uint8_t buf[64];
    std::uint8_t len = 0;
    EXPECT_EQ(radio_data_recv(h, buf, &len), RADIO_RET_ERR);
    EXPECT_TRUE(a_->chip.transactions().empty());

    std::uint16_t preamble = 0;
    EXPECT_EQ(funcs(*a_).pfn_radio_preamble_length_get(&a_->dev, &preamble), RADIO_RET_OK);
    EXPECT_EQ(preamble, 8);
    std::uint8_t id[4] = {};
    std::uint8_t id_len = 0;
    EXPECT_EQ(funcs(*a_).pfn_radio_id_get(&a_->dev, id, &id_len), RADIO_RET_OK);
    ASSERT_EQ(id_len, 2);
    EXPECT_THAT(Bytes(id, id + 2), ElementsAre(0xB4, 0x2B));

    // 500 kbit/s, full power, 420 MHz, CRC checked on receive, listening.
    EXPECT_DOUBLE_EQ(a_->chip.bit_rate(), 500000.0);
    EXPECT_EQ(a_->chip.property(PA_GROUP, 0x01), 0x7F);
    EXPECT_NEAR(a_->chip.carrier_hz(), 420e6, 1.0);
    EXPECT_EQ(a_->chip.property(PKT_GROUP, 0x14), 0x2A);
    a_->idle(1 * sim::kMs);
    EXPECT_EQ(a_->chip.state(), sim::ChipState::Rx);
}

TEST_F(DriverTest, ConstructionRetriesAPassThatFails) {
    // The chip shows no CTS through the first two power-ups.
    a_->on_sdn_release = [this](unsigned n) { a_->chip.fault_never_cts(n <= 2); };
    ASSERT_NE(a_->construct(), nullptr);
    EXPECT_EQ(a_->sdn_releases, 3U);
    // Each pass: the 20 us reset pulse, then 15 ms out of reset; between passes 0x7FFF us.
    EXPECT_THAT(a_->delays_us, ElementsAre(20, 0x7FFF, 20, 0x7FFF, 20));
    EXPECT_THAT(a_->delays_ms, ElementsAre(15, 15, 15));
    a_->idle(1 * sim::kMs);
    EXPECT_EQ(a_->chip.state(), sim::ChipState::Rx);
}

TEST_F(DriverTest, ConstructionGivesUpOnAChipThatNeverAnswers) {
    a_->chip.fault_never_cts(true);
    EXPECT_EQ(a_->construct(), nullptr);
    EXPECT_EQ(a_->sdn_releases, static_cast<unsigned>(SI4438_INIT_MAX_PASSES));
    EXPECT_EQ(a_->delays_us.size(), static_cast<std::size_t>(2 * SI4438_INIT_MAX_PASSES - 1));
    // Left held in shutdown (the chip shuts down once SDN has been high for 10 us).
    kernel_.advance_by(sim::Si4438::kSdnMinPulse);
    EXPECT_EQ(a_->chip.state(), sim::ChipState::Shutdown);
}

// The reset pulse is a timed wait of the delay binding, at least the
// documented 10 us (the model ignores shorter ones); the power-up then waits
// the chip's time out of reset before POWER_UP.
TEST_F(DriverTest, ResetPulsesShutdownWithoutSpiTraffic) {
    construct(*a_);
    // Construction: SDN high, at least 10 us, low, then no frame for 14 ms.
    ASSERT_GE(a_->sdn_edges.size(), 2U);
    EXPECT_TRUE(a_->sdn_edges[0].second);
    EXPECT_FALSE(a_->sdn_edges[1].second);
    EXPECT_GE(a_->sdn_edges[1].first - a_->sdn_edges[0].first, 10 * sim::kUs);
    a_->sdn_edges.clear();
    a_->delays_us.clear();
    EXPECT_EQ(funcs(*a_).pfn_radio_reset(&a_->dev), RADIO_RET_OK);
    EXPECT_THAT(a_->delays_us, ElementsAre(20));
    ASSERT_EQ(a_->sdn_edges.size(), 2U);
    EXPECT_GE(a_->sdn_edges[1].first - a_->sdn_edges[0].first, 19 * sim::kUs);
    EXPECT_EQ(a_->sdn_releases, 2U);
    EXPECT_TRUE(a_->chip.transactions().empty());
    EXPECT_FALSE(a_->chip.powered_up());
}

TEST_F(DriverTest, PowerUpWaitsTheChipsTimeOutOfResetBeforePowerUp) {
    construct(*a_);
    // Rebuilt from the start: the first frame after the release comes 14 ms later.
    a_->sdn_edges.clear();
    ASSERT_NE(a_->construct(), nullptr);
    ASSERT_GE(a_->sdn_edges.size(), 2U);
    const sim::Time released = a_->sdn_edges[1].first;
    ASSERT_FALSE(a_->chip.transactions().empty());
    EXPECT_GE(a_->chip.transactions().front().start, released + 14 * sim::kMs);
}

// --- Transmit ----------------------------------------------------------------

class TransmitSizeTest : public DriverTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TransmitSizeTest, SendsLengthAndPayloadThenRestoresThePacketSettings) {
    construct(*a_);
    const Bytes data = payload(GetParam(), 0x41);
    Bytes fifo = {CMD_WRITE_TX_FIFO, static_cast<std::uint8_t>(data.size())};
    fifo.insert(fifo.end(), data.begin(), data.end());
    const auto size = static_cast<std::uint8_t>(data.size());

    Bytes buf = data;
    a_->irq_pending = false;  // the power-up's edge: nothing for the receive
    EXPECT_EQ(
        funcs(*a_).pfn_radio_data_send(&a_->dev, buf.data(), static_cast<std::uint8_t>(buf.size())),
        RADIO_RET_OK);

    // Listen before talk from receive (the idle driver goes there first):
    // the packet into the TX FIFO and the payload's length into
    // PKT_FIELD_2_LENGTH while the chip listens (receive has field settings
    // of its own), a CTS poll, the channel check (the modem status through
    // FRR A: no CTS, nothing cleared), then, the channel clear, START_TX with
    // TX_LEN 0 (the field layout) straight from receive, with no CTS poll
    // between the check and it, TXCOMPLETE_STATE RX (the chip listens again
    // as soon as the packet is out); afterwards the packet settings are sent
    // again, between two looks at CMD_ERROR.
    EXPECT_THAT(a_->commands(),
                ElementsAre(kStatusKeep, Bytes{0x34, 0x08}, Bytes{0x15, 0x01}, fifo,
                            Bytes{0x11, 0x12, 0x02, 0x11, 0x00, size}, Bytes{0x50, 0x00},
                            Bytes{0x31, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}, kStatusKeep,
                            kCmdErrorTake, kPktSet, kCmdErrorTake));
    const auto &tr = a_->chip.transactions();
    for (std::size_t i = 1; i < tr.size(); ++i) {
        if (tr[i].mosi.at(0) == 0x31) {
            EXPECT_EQ(tr[i - 1].mosi, (Bytes{0x50, 0x00}));
            EXPECT_EQ(tr[i - 2].mosi.at(0), CMD_READ_CMD_BUFF);
            EXPECT_EQ(tr[i - 2].miso.at(1), 0xFF);  // CTS shown before the check
        }
    }
    // The receive maximum stayed 63 throughout.
    EXPECT_EQ(a_->chip.property(PKT_GROUP, 0x26), 0x3F);
    // Receiving again, the chip and the driver: a packet that ends now is the receive's.
    EXPECT_EQ(a_->dev.state, RX_RUNING_ST);
    kernel_.advance_by(200 * sim::kUs);
    EXPECT_EQ(a_->chip.state(), sim::ChipState::Rx);
    EXPECT_EQ(a_->chip.property(PKT_GROUP, 0x12), 0x3F);
    ASSERT_EQ(air_.log().size(), 1U);
    const auto &frame = air_.log().back().frame;
    EXPECT_EQ(frame.sender, "a");
    // Length field, payload, 2-byte CRC over both; an empty field 2 is no
    // field at all, and takes no CRC with it.
    ASSERT_EQ(frame.bytes.size(), data.empty() ? 1U : data.size() + 3);
    EXPECT_EQ(frame.bytes[0], data.size());
    EXPECT_EQ(Bytes(frame.bytes.begin() + 1, frame.bytes.begin() + 1 + size), data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransmitSizeTest, ::testing::Values(0U, 3U, 63U));

TEST_F(DriverTest, OversizedTransmitIsRefusedWithoutTraffic) {
    construct(*a_);
    a_->dev.state = RX_RUNING_ST;
    Bytes buf(64, 0x11);
    EXPECT_EQ(radio_data_send(a_->handle, buf.data(), 64), RADIO_RET_CFG_OUT_OF_RANGE);
    EXPECT_TRUE(a_->chip.transactions().empty());
    EXPECT_EQ(a_->dev.state, RX_RUNING_ST);
}

TEST_F(DriverTest, TransmitWaitTimesOutWhenThePacketIsNeverReported) {
    construct(*a_);
    a_->chip.fault_no_packet_irq(true);
    Bytes buf = payload(10, 1);
    const sim::Time t0 = kernel_.now();
    EXPECT_EQ(radio_data_send(a_->handle, buf.data(), 10), RADIO_RET_TX_TIMEOUT);
    const sim::Time waited = kernel_.now() - t0;
    const sim::Time bound = si4438_tx_timeout_us(500000, 8) * sim::kUs;
    EXPECT_GE(waited, bound);
    EXPECT_LT(waited, 2 * bound);
    EXPECT_EQ(a_->dev.state, IDLE_ST);
    EXPECT_EQ(a_->chip.state(), sim::ChipState::Ready);
    // The chip was stopped: READY, TX FIFO emptied, the receive maximum back.
    const auto cmds = a_->commands();
    ASSERT_GE(cmds.size(), 6U);
    EXPECT_THAT(std::vector<Bytes>(cmds.end() - 6, cmds.end()),
                ElementsAre(kStatusKeep, Bytes{0x34, 0x03}, Bytes{0x15, 0x01}, kCmdErrorTake,
                            kPktSet, kCmdErrorTake));
    EXPECT_EQ(a_->chip.property(PKT_GROUP, 0x12), 0x3F);
}

// The transmit wait's bound covers the longest packet's airtime at every
// rate and preamble length, with margin, and is not far beyond it.
TEST(TxTimeout, CoversTheLongestPacketAtEveryRateAndPreamble) {
    const std::uint32_t rates[9] = {600, 1200, 2400, 4800, 9600, 40000, 100000, 200000, 500000};
    for (const std::uint32_t rate : rates) {
        for (const std::uint16_t preamble : {0, 8, 255}) {
            SCOPED_TRACE(std::to_string(rate) + " bit/s, preamble " + std::to_string(preamble));
            // The longest packet as the chip model puts it on the air.
            sim::AirFrame f;
            f.bit_rate = rate;
            f.preamble_bits = 8U * preamble;
            f.sync = {0xB4, 0x2B, 0x00, 0x00};
            f.bytes.assign(1 + 63 + 2, 0x55);
            const sim::Time air = sim::Air::airtime_of(f);
            const sim::Time bound = si4438_tx_timeout_us(rate, preamble) * sim::kUs;
            EXPECT_GE(bound, air + air / 4 + 2 * sim::kMs);
            EXPECT_LE(bound, 2 * air + 10 * sim::kMs);
        }
    }
    // 600 bit/s with 255 bytes of preamble: beyond the old fixed 1.5 s.
    EXPECT_GT(si4438_tx_timeout_us(600, 255), 6000000U);
    EXPECT_EQ(si4438_tx_timeout_us(0, 8), UINT32_MAX);
}

// --- Modes, state, signal strength ------------------------------------------

struct ModeCase {
    const char *name;
    std::uint8_t mode;
    int result;
    radio_state_t state;  ///< state expected after (from IDLE_ST)
    sim::ChipState chip;
    std::vector<Bytes> commands;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.name;
}

class ModeTest : public DriverTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, SwitchesChipAndDriverState) {
    const ModeCase &c = GetParam();
    construct(*a_);
    EXPECT_EQ(radio_mode_set(a_->handle, c.mode), c.result);
    a_->idle(1 * sim::kMs);
    EXPECT_EQ(a_->dev.state, c.state);
    EXPECT_EQ(a_->chip.state(), c.chip);
    EXPECT_EQ(a_->commands(), c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(
        ModeCase{"sleep",
                 SLEEP_MODE,
                 RADIO_RET_OK,
                 SLEEP_ST,
                 sim::ChipState::Sleep,
                 {kStatusKeep, {0x34, 0x01}}},
        ModeCase{"standby",
                 STANDBY_MODE,
                 RADIO_RET_OK,
                 IDLE_ST,
                 sim::ChipState::Ready,
                 {kStatusKeep, {0x34, 0x03}}},
        ModeCase{"rx",
                 RX_MODE,
                 RADIO_RET_OK,
                 RX_RUNING_ST,
                 sim::ChipState::Rx,
                 {kStatusKeep, {0x34, 0x08}}},
        ModeCase{"cw",
                 CW_MODE,
                 RADIO_RET_OK,
                 IDLE_ST,
                 sim::ChipState::Tx,
                 {{0x11, 0x20, 0x01, 0x00, 0x10}, kStatusKeep, {0x34, 0x07}}},
        ModeCase{"shutdown",
                 SHOUT_DOWN_MODE,
                 RADIO_RET_MODULE_NOT_SUPPORT,
                 IDLE_ST,
                 sim::ChipState::Shutdown,
                 {{0x11, 0x00, 0x01, 0x01, 0x00}}},
        ModeCase{"notAMode", 5, RADIO_RET_MODULE_NOT_SUPPORT, IDLE_ST, sim::ChipState::Rx, {}},
        ModeCase{
            "notAMode255", 255, RADIO_RET_MODULE_NOT_SUPPORT, IDLE_ST, sim::ChipState::Rx, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DriverTest, ContinuousWaveStaysUntilADataRateIsSelected) {
    construct(*a_);
    radio_mode_set(a_->handle, RX_MODE);
    EXPECT_EQ(radio_mode_set(a_->handle, CW_MODE), RADIO_RET_OK);
    EXPECT_EQ(a_->dev.state, RX_RUNING_ST);
    a_->idle(1 * sim::kMs);
    EXPECT_EQ(a_->chip.property(MODEM, MODEM_MOD_TYPE), 0x10);
    EXPECT_TRUE(a_->chip.cw_mode());
    radio_mode_set(a_->handle, STANDBY_MODE);
    EXPECT_EQ(a_->chip.property(MODEM, MODEM_MOD_TYPE), 0x10);
    __si4438_rate_set(&a_->dev, 8);
    EXPECT_EQ(a_->chip.property(MODEM, MODEM_MOD_TYPE), 0x03);
    EXPECT_FALSE(a_->chip.cw_mode());
}

TEST_F(DriverTest, SignalStrengthIsTheRawReadingZeroExtended) {
    construct(*a_);
    std::int16_t rssi = -1;
    EXPECT_EQ(funcs(*a_).pfn_radio_cur_rssi_get(&a_->dev, &rssi), RADIO_RET_OK);
    EXPECT_EQ(rssi, a_->chip.current_rssi());
    EXPECT_GE(rssi, 0);
    EXPECT_THAT(a_->commands(), ElementsAre(kStatusKeep, Bytes{0x22, 0x00}));
}

// --- RF parameters -------------------------------------------------------------

struct FreqCase {
    std::uint32_t hz;
    int result;
    Bytes values;  ///< FREQ_CONTROL 0x00..0x07; empty: nothing sent
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const FreqCase &c, std::ostream *os) {
    *os << c.hz << " Hz";
}

class FrequencyTest : public DriverTest, public ::testing::WithParamInterface<FreqCase> {};

TEST_P(FrequencyTest, ProgramsIntegerAndFraction) {
    const FreqCase &c = GetParam();
    construct(*a_);
    EXPECT_EQ(radio_freq_set(a_->handle, c.hz), c.result);
    if (c.values.empty()) {
        EXPECT_TRUE(a_->chip.transactions().empty());
        return;
    }
    Bytes cmd = {0x11, 0x40, 0x08, 0x00};
    cmd.insert(cmd.end(), c.values.begin(), c.values.end());
    EXPECT_THAT(a_->commands(), ElementsAre(cmd));
    for (std::uint8_t i = 0; i < 8; ++i) {
        EXPECT_EQ(a_->chip.property(FREQ_CONTROL_GROUP, i), c.values[i]);
    }
    // Channel 0 is the carrier, within one step of the fraction (7.5 MHz / 2^19).
    EXPECT_NEAR(a_->chip.carrier_hz(), c.hz, 7.5e6 / 524288);
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, FrequencyTest,
    ::testing::Values(FreqCase{433000000, 0, {0x38, 0x0D, 0xDD, 0xDD, 0x88, 0x89, 0x20, 0xFE}},
                      FreqCase{425000000, 0, {0x37, 0x0D, 0x55, 0x55, 0x88, 0x89, 0x20, 0xFE}},
                      FreqCase{525000000, 0, {0x45, 0x08, 0x00, 0x00, 0x88, 0x89, 0x20, 0xFE}},
                      FreqCase{424999999, RADIO_RET_CFG_OUT_OF_RANGE, {}},
                      FreqCase{525000001, RADIO_RET_CFG_OUT_OF_RANGE, {}}));

TEST_F(DriverTest, PowerLevelsClampAndReport) {
    construct(*a_);
    struct Level {
        std::uint8_t level, byte;
        float dbm;
    };
    const Level levels[] = {{0, 1, -18.95f}, {1, 2, -12.3f},   {2, 4, -6.03f},  {3, 7, -2.917f},
                            {4, 13, 4.54f},  {5, 23, 9.63f},   {6, 42, 14.65f}, {7, 127, 20.0f},
                            {8, 127, 20.0f}, {255, 127, 20.0f}};
    for (const Level &l : levels) {
        SCOPED_TRACE(static_cast<int>(l.level));
        a_->chip.clear_transactions();
        float p = 0;
        EXPECT_EQ(radio_tx_power_set(a_->handle, l.level, &p), 0);
        EXPECT_EQ(p, l.dbm);
        // Between two looks at CMD_ERROR: a refusal is told, one from before is not.
        EXPECT_THAT(
            a_->commands(),
            ElementsAre(kCmdErrorTake, Bytes{0x11, 0x22, 0x04, 0x00, 0x08, l.byte, 0x00, 0x3D},
                        kCmdErrorTake));
        EXPECT_EQ(a_->chip.property(PA_GROUP, 0x01), l.byte);
        EXPECT_NEAR(a_->chip.tx_power_dbm(), l.dbm, 1e-3);
    }
    // No place to report the power: it is set all the same.
    EXPECT_EQ(radio_tx_power_set(a_->handle, 2, nullptr), 0);
    EXPECT_EQ(a_->chip.property(PA_GROUP, 0x01), 4);
}

TEST_F(DriverTest, PowerSetterReportsAChipThatNeverAnswers) {
    construct(*a_);
    a_->chip.fault_never_cts(true);
    float p = 99.0f;
    EXPECT_EQ(radio_tx_power_set(a_->handle, 3, &p), SI446X_CTS_TIMEOUT);
    EXPECT_EQ(p, 99.0f);
}

// A command the chip refuses latches CMD_ERROR, which the configuration
// does not put on nIRQ: the power setter, the rate lists and the start-up
// list each report it (the start-up by powering the chip up again).
TEST_F(DriverTest, RefusedCommandInAListOrThePowerSetterIsReported) {
    construct(*a_);
    float p = 99.0f;
    a_->chip.fault_refuse_command(2);  // the power command, after the look at CMD_ERROR
    EXPECT_EQ(radio_tx_power_set(a_->handle, 3, &p), SI446X_COMMAND_ERROR);
    EXPECT_EQ(p, 99.0f);
    EXPECT_EQ(radio_tx_power_set(a_->handle, 3, &p), SI446X_SUCCESS) << "the refusal was told once";

    // The rate lists: the 9,600 bit/s base, then the 500 kbit/s list.
    a_->chip.clear_transactions();
    ASSERT_EQ(__si4438_rate_set(&a_->dev, 8), SI446X_SUCCESS);
    const std::size_t frames = a_->commands().size();
    for (const std::size_t nth : {std::size_t{2}, frames / 2, frames - 1}) {
        SCOPED_TRACE(nth);
        a_->chip.fault_refuse_command(static_cast<unsigned>(nth));
        EXPECT_EQ(__si4438_rate_set(&a_->dev, 8), SI446X_COMMAND_ERROR);
        EXPECT_EQ(__si4438_rate_set(&a_->dev, 8), SI446X_SUCCESS);
    }
}

TEST_F(DriverTest, RefusedStartUpEntryPowersTheChipUpAgain) {
    // The twelfth command of the first pass (after the interrupt set-up) is refused.
    a_->on_sdn_release = [this](unsigned n) {
        if (n == 1) {
            a_->chip.fault_refuse_command(12);
        }
    };
    ASSERT_NE(a_->construct(), nullptr);
    EXPECT_EQ(a_->sdn_releases, 2U);
    a_->idle(1 * sim::kMs);
    EXPECT_EQ(a_->chip.state(), sim::ChipState::Rx);
}

TEST_F(DriverTest, RateIndexAboveEightLeavesTheChipAt9600) {
    construct(*a_);
    float p = 0;
    radio_tx_power_set(a_->handle, 2, &p);
    EXPECT_EQ(__si4438_rate_set(&a_->dev, 9), SI446X_COMMAND_ERROR);
    EXPECT_DOUBLE_EQ(a_->chip.bit_rate(), 9600.0);
    EXPECT_EQ(a_->chip.property(PA_GROUP, 0x01), 0x7F);
    EXPECT_EQ(a_->chip.property(PA_GROUP, 0x03), 0x3D);
    // 500 kbit/s again: its PA setting comes back with it.
    EXPECT_EQ(__si4438_rate_set(&a_->dev, 8), SI446X_SUCCESS);
    EXPECT_DOUBLE_EQ(a_->chip.bit_rate(), 500000.0);
    EXPECT_EQ(a_->chip.property(PA_GROUP, 0x03), 0x5D);
}

// The channel check's threshold (MODEM_RSSI_THRESH, one below the raw value
// of -95 dBm at the compensation the rate's lists leave) and FRR A showing
// the modem status, after every rate, an index above eight too.
TEST_F(DriverTest, ChannelCheckSettingsFollowEveryRate) {
    construct(*a_);
    struct Case {
        std::uint8_t rate, comp, thresh;
    };
    for (const Case &c :
         {Case{0, 0x3A, 65}, Case{3, 0x40, 77}, Case{8, 0x40, 77}, Case{9, 0x40, 77}}) {
        SCOPED_TRACE(static_cast<int>(c.rate));
        __si4438_rate_set(&a_->dev, c.rate);
        EXPECT_EQ(a_->chip.property(MODEM, 0x4E), c.comp);
        EXPECT_EQ(a_->chip.property(MODEM, 0x4A), c.thresh);
        EXPECT_EQ(a_->chip.property(FRR_CTL_GROUP, 0x00), 0x05);
    }
}

TEST_F(DriverTest, PreambleLengthRange) {
    construct(*a_);
    EXPECT_EQ(funcs(*a_).pfn_radio_preamble_length_set(&a_->dev, 255), RADIO_RET_OK);
    EXPECT_EQ(a_->chip.property(PREAMBLE_GROUP, 0x00), 255);
    std::uint16_t len = 0;
    funcs(*a_).pfn_radio_preamble_length_get(&a_->dev, &len);
    EXPECT_EQ(len, 255);
    a_->chip.clear_transactions();
    EXPECT_EQ(funcs(*a_).pfn_radio_preamble_length_set(&a_->dev, 256), RADIO_RET_CFG_OUT_OF_RANGE);
    EXPECT_TRUE(a_->chip.transactions().empty());
    EXPECT_EQ(funcs(*a_).pfn_radio_preamble_length_set(&a_->dev, 0), RADIO_RET_OK);
    EXPECT_EQ(a_->chip.property(PREAMBLE_GROUP, 0x00), 0);
}

TEST_F(DriverTest, SyncWordLengthsAndReadBack) {
    construct(*a_);
    const auto &f = funcs(*a_);
    std::uint8_t four[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(f.pfn_radio_id_set(&a_->dev, four, 4), RADIO_RET_OK);
    EXPECT_EQ(a_->chip.property(SYNC_GROUP, 0x00) & 0x03, 3);
    std::uint8_t five[5] = {1, 2, 3, 4, 5};
    a_->chip.clear_transactions();
    EXPECT_EQ(f.pfn_radio_id_set(&a_->dev, five, 5), RADIO_RET_CFG_OUT_OF_RANGE);
    EXPECT_EQ(f.pfn_radio_id_set(&a_->dev, five, 0), RADIO_RET_CFG_OUT_OF_RANGE);
    EXPECT_TRUE(a_->chip.transactions().empty());

    std::uint8_t two[2] = {0xAA, 0x55};
    EXPECT_EQ(f.pfn_radio_id_set(&a_->dev, two, 2), RADIO_RET_OK);
    // Read-modify-write of SYNC_CONFIG, then the config and the two bytes.
    EXPECT_THAT(a_->commands(), ElementsAre(Bytes{0x12, 0x11, 0x01, 0x00},
                                            Bytes{0x11, 0x11, 0x03, 0x00, 0x01, 0xAA, 0x55}));
    std::uint8_t id[4] = {};
    std::uint8_t len = 0;
    EXPECT_EQ(f.pfn_radio_id_get(&a_->dev, id, &len), RADIO_RET_OK);
    ASSERT_EQ(len, 2);
    EXPECT_THAT(Bytes(id, id + 2), ElementsAre(0xAA, 0x55));
}

// --- Wake-up timer, control requests ----------------------------------------

struct WutCase {
    std::uint32_t wut_ms, ldc_ms;
    int result;
    Bytes config;  ///< GLOBAL 0x04..0x09; empty: nothing sent
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const WutCase &c, std::ostream *os) {
    *os << "WUT " << c.wut_ms << " ms, LDC " << c.ldc_ms << " ms";
}

class WakeUpTimerTest : public DriverTest, public ::testing::WithParamInterface<WutCase> {};

TEST_P(WakeUpTimerTest, ProgramsMantissaExponentAndWindow) {
    const WutCase &c = GetParam();
    construct(*a_);
    radio_mut_ldc_timer_t t{c.wut_ms, c.ldc_ms};
    EXPECT_EQ(funcs(*a_).pfn_radio_ioctl(&a_->dev, AUTO_WAKE_SLEEP_TIMER_SET, &t), c.result);
    if (c.config.empty()) {
        EXPECT_TRUE(a_->chip.transactions().empty());
        return;
    }
    Bytes cmd = {0x11, 0x00, 0x06, 0x04};
    cmd.insert(cmd.end(), c.config.begin(), c.config.end());
    EXPECT_THAT(a_->commands(), ElementsAre(Bytes{0x11, 0x00, 0x01, 0x01, 0x01}, cmd));
    EXPECT_EQ(a_->dev.state, IDLE_ST);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, WakeUpTimerTest,
    ::testing::Values(WutCase{1000, 10, 0, {0x71, 0x10, 0x00, 0x61, 0x29, 0x00}},
                      WutCase{60000, 100, 0, {0x71, 0xF0, 0x00, 0x63, 0x67, 0x00}},
                      WutCase{10000, 1000, 0, {0x71, 0x05, 0x00, 0x66, 0x80, 0x00}},
                      WutCase{0, 0, 0, {0x71, 0x00, 0x00, 0x61, 0x00, 0x00}},
                      // Exponent 20, mantissa 33,555 (0x8313).
                      WutCase{4294967295U, 0, 0, {0x71, 0x83, 0x13, 0x74, 0x00, 0x00}},
                      // Exponent 20, window 255.
                      WutCase{0, 32640000, 0, {0x71, 0x00, 0x00, 0x74, 0xFF, 0x00}},
                      WutCase{0, 32640002, RADIO_RET_CFG_OUT_OF_RANGE, {}}));

TEST_F(DriverTest, AutoWakeSleepSwitchesTheEnableBitAndTheState) {
    construct(*a_);
    const auto &f = funcs(*a_);
    EXPECT_EQ(f.pfn_radio_ioctl(&a_->dev, AUTO_WAKE_SLEEP_SET, AUTO_WAKE_SLEEP_ON), RADIO_RET_OK);
    EXPECT_EQ(a_->dev.state, AUTO_WAKE_SLEEP_ST);
    EXPECT_NE(a_->chip.property(GLOBAL_GROUP, 0x04) & 0x02, 0);
    EXPECT_EQ(a_->commands().front(), (Bytes{0x13, 0x45, 0x4E, 0x4D, 0x58, 0x67, 0x4B, 0x00}));
    // Programming stops the timer but keeps the state.
    radio_mut_ldc_timer_t t{1000, 10};
    EXPECT_EQ(f.pfn_radio_ioctl(&a_->dev, AUTO_WAKE_SLEEP_TIMER_SET, &t), RADIO_RET_OK);
    EXPECT_EQ(a_->chip.property(GLOBAL_GROUP, 0x04), 0x71);
    EXPECT_EQ(a_->dev.state, AUTO_WAKE_SLEEP_ST);
    EXPECT_EQ(f.pfn_radio_ioctl(&a_->dev, AUTO_WAKE_SLEEP_SET, AUTO_WAKE_SLEEP_OFF), RADIO_RET_OK);
    EXPECT_EQ(a_->dev.state, IDLE_ST);
    // Off while receiving clears the bit and keeps RX_RUNING_ST.
    radio_mode_set(a_->handle, RX_MODE);
    f.pfn_radio_ioctl(&a_->dev, AUTO_WAKE_SLEEP_SET, AUTO_WAKE_SLEEP_ON);
    radio_mode_set(a_->handle, RX_MODE);
    EXPECT_EQ(f.pfn_radio_ioctl(&a_->dev, AUTO_WAKE_SLEEP_SET, AUTO_WAKE_SLEEP_OFF), RADIO_RET_OK);
    EXPECT_EQ(a_->chip.property(GLOBAL_GROUP, 0x04) & 0x02, 0);
    EXPECT_EQ(a_->dev.state, RX_RUNING_ST);
}

TEST_F(DriverTest, RequestsWithoutArgumentOrNotServed) {
    construct(*a_);
    const auto &f = funcs(*a_);
    float v = 0;
    EXPECT_EQ(f.pfn_radio_ioctl(&a_->dev, AUTO_WAKE_SLEEP_TIMER_SET, nullptr), RADIO_RET_ERR);
    EXPECT_EQ(f.pfn_radio_ioctl(&a_->dev, BATTERY_VOLTAGE_GET, nullptr), RADIO_RET_ERR);
    EXPECT_EQ(f.pfn_radio_ioctl(nullptr, BATTERY_VOLTAGE_GET, &v), RADIO_RET_ERR);
    EXPECT_EQ(f.pfn_radio_ioctl(&a_->dev, SYMB_TIMEOUT_SET, &v), RADIO_RET_CMD_NOT_SUPPORT);
    EXPECT_EQ(f.pfn_radio_ioctl(&a_->dev, 0x05, &v), RADIO_RET_CMD_NOT_SUPPORT);
    EXPECT_TRUE(a_->chip.transactions().empty());
}

TEST_F(DriverTest, BatteryVoltageFromTheAdc) {
    construct(*a_);
    struct Supply {
        double volts;
        float reported;
    };
    for (const Supply s : {Supply{3.0, 3.0f}, Supply{2.34375, 2.34375f}}) {
        a_->chip.set_supply_volts(s.volts);
        a_->chip.clear_transactions();
        float v = 0;
        EXPECT_EQ(funcs(*a_).pfn_radio_ioctl(&a_->dev, BATTERY_VOLTAGE_GET, &v), RADIO_RET_OK);
        EXPECT_EQ(v, s.reported);
        EXPECT_THAT(a_->commands(), ElementsAre(Bytes{0x14, 0x08, 0xA9}));
        EXPECT_EQ(a_->dev.si4438_reply.GET_ADC_READING.BATTERY_ADC,
                  static_cast<std::uint16_t>(std::lround(s.volts * 1280 / 3)));
    }
}

// --- Two chips on one air ----------------------------------------------------

class LinkTest : public DriverTest {
  protected:
    LinkTest() {
        b_ = std::make_unique<Harness>(kernel_, 1);
        b_->chip.join(air_, "b");
    }
    void SetUp() override {
        for (Harness *h : {a_.get(), b_.get()}) {
            ASSERT_NE(h->construct(), nullptr);
            // The bridge's set-up.
            radio_mode_set(h->handle, STANDBY_MODE);
            radio_freq_set(h->handle, 433000000);
            radio_mode_set(h->handle, RX_MODE);
        }
    }
    /// a sends and listens again (as the bridge does after a send), b's hook
    /// takes it; b's driver listens again on its own.
    std::vector<Bytes> send_a_to_b(Bytes data, sim::Time limit = 3 * sim::kSec) {
        const std::size_t before = b_->delivered().size();
        EXPECT_EQ(radio_data_send(a_->handle, data.data(), static_cast<std::uint8_t>(data.size())),
                  RADIO_RET_OK);
        radio_mode_set(a_->handle, RX_MODE);
        b_->idle_until([&] { return b_->delivered().size() > before; }, limit);
        b_->idle(200 * sim::kUs);
        const auto all = b_->delivered();
        return std::vector<Bytes>(all.begin() + static_cast<long>(before), all.end());
    }
    std::unique_ptr<Harness> b_;
};

TEST_F(LinkTest, PacketsCrossByteExactAtEveryDataRate) {
    const double rates[9] = {600, 1200, 2400, 4800, 9600, 40000, 100000, 200000, 500000};
    for (std::uint8_t r = 0; r < 9; ++r) {
        SCOPED_TRACE(rates[r]);
        for (Harness *h : {a_.get(), b_.get()}) {
            // The receiver takes a new modem setting when it enters RX.
            radio_mode_set(h->handle, STANDBY_MODE);
            EXPECT_EQ(__si4438_rate_set(&h->dev, r), SI446X_SUCCESS);
            radio_mode_set(h->handle, RX_MODE);
            EXPECT_DOUBLE_EQ(h->chip.bit_rate(), rates[r]);
        }
        const Bytes data = payload(r == 0 ? 63 : 20 + r, static_cast<std::uint8_t>(r));
        EXPECT_THAT(send_a_to_b(data), ElementsAre(data));
        EXPECT_EQ(b_->dev.state, RX_RUNING_ST);
    }
}

// The 4,800 bit/s list sets no decimation: it takes the 9,600 bit/s list's,
// loaded before it. With that entry of the 9,600 bit/s list refused, the
// 600 bit/s list's decimation would stay and the receiver listen at
// 3,200 bit/s; the driver writes the decimation after the 4,800 bit/s list.
TEST_F(LinkTest, FourThousandEightHundredListensAtItsRateWhateverCameBefore) {
    // Which command frame of a rate change is the 9,600 bit/s list's
    // MODEM_TX_RAMP_DELAY entry (it holds the decimation).
    b_->chip.clear_transactions();
    ASSERT_EQ(__si4438_rate_set(&b_->dev, 3), SI446X_SUCCESS);
    unsigned nth = 0;
    unsigned n = 0;
    for (const Bytes &c : b_->commands()) {
        if (c[0] == 0x66 || c[0] == 0x77 || (c[0] & 0xF0) == 0x50) {
            continue;  // FIFO and fast-response frames are not commands
        }
        ++n;
        if (nth == 0 && c.size() > 4 && c[0] == 0x11 && c[1] == 0x20 && c[3] == 0x18) {
            nth = n;
        }
    }
    ASSERT_NE(nth, 0u);
    for (const std::uint8_t before : {0, 1, 2, 4, 8}) {
        SCOPED_TRACE(int{before});
        ASSERT_EQ(__si4438_rate_set(&b_->dev, before), SI446X_SUCCESS);
        b_->chip.fault_refuse_command(nth);
        EXPECT_EQ(__si4438_rate_set(&b_->dev, 3), SI446X_COMMAND_ERROR);
        EXPECT_EQ(b_->chip.property(0x20, 0x1E), 0x70);
        EXPECT_EQ(b_->chip.property(0x20, 0x1F), 0x20);
        EXPECT_NEAR(b_->chip.rx_bit_rate(), 4800.0, 5.0);
    }
    // And the packets cross at it (the receiver takes its setting when it
    // enters RX).
    for (Harness *h : {a_.get(), b_.get()}) {
        radio_mode_set(h->handle, STANDBY_MODE);
        if (h == a_.get()) {
            ASSERT_EQ(__si4438_rate_set(&h->dev, 3), SI446X_SUCCESS);
        }
        radio_mode_set(h->handle, RX_MODE);
    }
    const Bytes data = payload(20, 5);
    EXPECT_THAT(send_a_to_b(data), ElementsAre(data));
}

// A full packet at 600 bit/s with the longest preamble is on the air for
// over four seconds: the transmit waits for it and reports it sent.
TEST_F(LinkTest, SlowRateLongPreamblePacketIsSentNotTimedOut) {
    for (Harness *h : {a_.get(), b_.get()}) {
        radio_mode_set(h->handle, STANDBY_MODE);
        ASSERT_EQ(__si4438_rate_set(&h->dev, 0), SI446X_SUCCESS);
        ASSERT_EQ(h->dev.isa.p_funcs->pfn_radio_preamble_length_set(&h->dev, 255), RADIO_RET_OK);
        radio_mode_set(h->handle, RX_MODE);
    }
    Bytes data = payload(63, 0x17);
    const sim::Time t0 = kernel_.now();
    EXPECT_EQ(radio_data_send(a_->handle, data.data(), 63), RADIO_RET_OK);
    const sim::Time took = kernel_.now() - t0;
    const auto &frame = air_.log().back().frame;
    EXPECT_EQ(frame.preamble_bits, 8U * 255U);
    EXPECT_GT(frame.airtime, 4 * sim::kSec);
    EXPECT_GE(took, frame.airtime);
    radio_mode_set(a_->handle, RX_MODE);
    b_->idle(5 * sim::kMs);
    EXPECT_THAT(b_->delivered(), ElementsAre(data));
}

TEST_F(LinkTest, DamagedPacketIsRefusedAndTheNextOneArrivesIntact) {
    sim::LinkParams noisy;
    noisy.ber = 0.02;
    air_.set_link("a", "b", noisy);
    Bytes first = payload(40, 3);
    b_->chip.clear_transactions();
    radio_data_send(a_->handle, first.data(), 40);
    radio_mode_set(a_->handle, RX_MODE);
    b_->idle(5 * sim::kMs);
    ASSERT_FALSE(air_.log().back().deliveries.empty());
    EXPECT_EQ(air_.log().back().deliveries[0].fate, "crc_error");
    ASSERT_FALSE(b_->receives.empty());
    EXPECT_EQ(b_->receives.back().result, RADIO_RET_RX_CRC_ERR);
    EXPECT_TRUE(b_->delivered().empty());
    EXPECT_TRUE(b_->chip.rx_fifo().empty());
    EXPECT_EQ(b_->dev.state, RX_RUNING_ST);
    // The chip listened on behind the damaged bytes and was taken out of
    // receive first; the FIFO reset fell outside any receive interval (it
    // cannot clip a packet), then receive was armed again.
    EXPECT_THAT(b_->commands(), ElementsAre(Bytes{0x22, 0x00}, kStatusKeep, Bytes{0x34, 0x03},
                                            Bytes{0x15, 0x02}, kStatusClearPackets,
                                            Bytes{0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x08}));
    for (const auto &t : b_->chip.transactions()) {
        if (t.mosi == Bytes{0x15, 0x02}) {
            for (const auto &[from, to] : b_->chip.rx_intervals()) {
                EXPECT_FALSE(from <= t.start && t.end <= to) << "FIFO reset while receiving";
            }
        }
    }
    EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);

    air_.set_link("a", "b", sim::LinkParams{});
    const Bytes second = payload(12, 9);
    EXPECT_THAT(send_a_to_b(second), ElementsAre(second));
}

using testsupport::with_crc;

// One bad event of each kind reaches b, whose caller does nothing but take
// what the hook delivers: nothing of the bad packet is delivered, the chip
// listens again on its own with its FIFO empty, and the next good packet
// arrives intact.
TEST_F(LinkTest, NoSingleBadEventLeavesTheReceiverDeaf) {
    struct Case {
        const char *what;
        std::function<void()> event;
        int result;  ///< of the receive it causes; 1: no receive at all
    };
    const auto remote = [this](const Bytes &bytes) {
        sim::AirFrame f = testsupport::remote_frame(b_->chip, bytes);
        f.airtime = sim::Air::airtime_of(f);
        f.start = kernel_.now() + 10 * sim::kUs;
        air_.inject(f, kernel_);
    };
    const auto good = [this]() {
        Bytes d = payload(20, 0x61);
        radio_data_send(a_->handle, d.data(), 20);
    };
    const Case cases[] = {
        {"damaged frame",
         [&]() {
             b_->chip.fault_corrupt_next_rx();
             good();
         },
         RADIO_RET_RX_CRC_ERR},
        {"frame without CRC (sent with a non-zero TX_LEN)",
         [&]() {
             Bytes f{5};
             f.insert(f.end(), 5, 0x22);
             remote(f);
         },
         RADIO_RET_RX_CRC_ERR},
        {"zero-length frame with its CRC", [&]() { remote(with_crc({0})); },
         RADIO_RET_NOT_RECV_PKT},
        {"zero-length frame without CRC",
         [&]() {
             std::uint8_t none = 0;  // the wrapper refuses 0; the driver sends it
             funcs(*a_).pfn_radio_data_send(&a_->dev, &none, 0);
         },
         RADIO_RET_RX_CRC_ERR},
        {"FIFO count 0",
         [&]() {
             b_->chip.inject_fifo_count(0);
             good();
         },
         RADIO_RET_NOT_RECV_PKT},
        {"FIFO count 64",
         [&]() {
             b_->chip.inject_fifo_count(64);
             good();
         },
         RADIO_RET_NOT_RECV_PKT},
        {"FIFO count one short of the packet",
         [&]() {
             b_->chip.inject_fifo_count(19);
             good();
         },
         RADIO_RET_NOT_RECV_PKT},
        {"length the variable field cannot hold",
         [&]() {
             Bytes f{64};
             f.insert(f.end(), 64, 0x33);
             remote(with_crc(f));
         },
         1},
    };
    unsigned seed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        b_->receives.clear();
        c.event();
        radio_mode_set(a_->handle, RX_MODE);
        b_->idle(3 * sim::kMs);
        // Listening again on its own, before any check.
        EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
        // The caller's check of the receiver, now and then: it leaves a
        // listening chip alone (an invalid packet, nIRQ high and no receive,
        // leaves it listening).
        EXPECT_EQ(radio_ioctl(b_->handle, RADIO_RX_CHECK, nullptr), RADIO_RET_OK);
        b_->idle(1 * sim::kMs);
        if (c.result == 1) {
            EXPECT_TRUE(b_->receives.empty());
        } else {
            ASSERT_EQ(b_->receives.size(), 1U);
            EXPECT_EQ(b_->receives[0].result, c.result);
        }
        EXPECT_TRUE(b_->delivered().empty());
        EXPECT_TRUE(b_->chip.rx_fifo().empty());
        EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
        EXPECT_EQ(b_->dev.state, RX_RUNING_ST);
        ++seed;
        const Bytes next = payload(std::min(9U * seed - 8U, 63U), static_cast<std::uint8_t>(seed));
        EXPECT_THAT(send_a_to_b(next, 10 * sim::kMs), ElementsAre(next));
    }
}

// The check of the receiver reads the chip's state; only a chip found out of
// receive while the driver receives, with no packet waiting, is armed again.
TEST_F(LinkTest, ReceiverCheckArmsOnlyAChipThatLeftReceive) {
    // The check for a chip that reset itself (a property the start-up list
    // set, FRR_CTL_A_MODE), then the recovery's steps: the chip's state, a
    // status read keeping the packet events, the packet handler's interrupts
    // on, and, for a chip out of receive, its RX FIFO emptied and the
    // receiver armed.
    const Bytes reset_check = {0x12, 0x02, 0x01, 0x00};
    const Bytes state_request = {CMD_REQUEST_DEVICE_STATE};
    const Bytes ph_on = {0x11, 0x01, 0x01, 0x00, 0x01};
    const Bytes arm = {0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x08};
    struct Case {
        const char *what;
        std::function<void()> before;
        std::vector<Bytes> commands;
    };
    const Case cases[] = {
        {"listening", [] {}, {reset_check, state_request, kStatusKeep, ph_on}},
        {"standby: not meant to receive", [this] { radio_mode_set(b_->handle, STANDBY_MODE); }, {}},
        {"after an invalid packet: still listening",
         [this] {
             // length 0x41: 65 > 63
             sim::AirFrame f = testsupport::remote_frame(b_->chip, with_crc(Bytes(65, 0x41)));
             f.start = kernel_.now() + 10 * sim::kUs;
             air_.inject(f, kernel_);
             b_->idle(3 * sim::kMs);
             ASSERT_EQ(air_.log().back().deliveries.at(0).fate, "invalid");
             ASSERT_EQ(b_->chip.state(), sim::ChipState::Rx);
             ASSERT_TRUE(b_->chip.nirq_high());
             ASSERT_TRUE(b_->receives.empty());
         },
         {reset_check, state_request, kStatusKeep, ph_on}},
        {"left in READY with nothing announced",
         [this] {
             // CHANGE_STATE(READY) behind the driver's back.
             b_->sel(0);
             for (const std::uint8_t x : {std::uint8_t{0x34}, std::uint8_t{0x03}}) {
                 b_->spi_write(x);
             }
             b_->sel(1);
             b_->idle(200 * sim::kUs);
             ASSERT_EQ(b_->chip.state(), sim::ChipState::Ready);
             ASSERT_TRUE(b_->chip.nirq_high());
         },
         {reset_check, state_request, kStatusKeep, ph_on, Bytes{0x15, 0x02}, arm}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        radio_mode_set(b_->handle, RX_MODE);
        b_->idle(1 * sim::kMs);
        b_->receives.clear();
        c.before();
        b_->chip.clear_transactions();
        EXPECT_EQ(radio_ioctl(b_->handle, RADIO_RX_CHECK, nullptr), RADIO_RET_OK);
        EXPECT_EQ(b_->commands(), c.commands);
        b_->idle(1 * sim::kMs);
        if (b_->dev.state == RX_RUNING_ST) {
            EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
            const Bytes next = payload(11, 0x2E);
            EXPECT_THAT(send_a_to_b(next, 10 * sim::kMs), ElementsAre(next));
        }
    }
}

// A chip that goes through its power-on reset on its own (a power glitch)
// comes back unconfigured: the receiver's check finds it (the property it
// set reads otherwise), resets and configures it again, with the caller's
// rate, frequency, sync word and PA level, and arms the receiver.
TEST_F(LinkTest, ReceiverCheckReloadsAChipThatResetItself) {
    ASSERT_EQ(radio_freq_set(b_->handle, 434'000'000), RADIO_RET_OK);
    ASSERT_EQ(radio_freq_set(a_->handle, 434'000'000), RADIO_RET_OK);
    float p = 0;
    ASSERT_EQ(radio_tx_power_set(b_->handle, 3, &p), SI446X_SUCCESS);
    std::uint8_t sync[3] = {0x5A, 0xC3, 0x96};
    ASSERT_EQ(funcs(*b_).pfn_radio_id_set(&b_->dev, sync, 3), RADIO_RET_OK);
    ASSERT_EQ(funcs(*a_).pfn_radio_id_set(&a_->dev, sync, 3), RADIO_RET_OK);
    radio_mode_set(b_->handle, RX_MODE);
    radio_mode_set(a_->handle, RX_MODE);
    b_->idle(1 * sim::kMs);
    const double carrier = b_->chip.carrier_hz();
    const std::uint8_t pa = b_->chip.property(0x22, 0x01);
    b_->chip.fault_power_on_reset();
    b_->idle(20 * sim::kMs);
    EXPECT_FALSE(b_->chip.powered_up());
    EXPECT_EQ(radio_ioctl(b_->handle, RADIO_RX_CHECK, nullptr), RADIO_RET_OK);
    EXPECT_EQ(b_->dev.drv_chip_resets, 1U);
    b_->idle(1 * sim::kMs);
    EXPECT_TRUE(b_->chip.powered_up());
    EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
    EXPECT_EQ(b_->chip.property(0x02, 0x00), 0x05) << "the start-up list again";
    EXPECT_DOUBLE_EQ(b_->chip.carrier_hz(), carrier);
    EXPECT_DOUBLE_EQ(b_->chip.bit_rate(), 500000.0);
    EXPECT_EQ(b_->chip.property(0x22, 0x01), pa);
    EXPECT_EQ(b_->chip.property(0x11, 0x00) & 0x03, 2);
    EXPECT_EQ(b_->chip.property(0x11, 0x03), 0x96);
    const Bytes next = payload(21, 0x3C);
    EXPECT_THAT(send_a_to_b(next, 10 * sim::kMs), ElementsAre(next));
    // A chip that did not reset is left as it is.
    EXPECT_EQ(radio_ioctl(b_->handle, RADIO_RX_CHECK, nullptr), RADIO_RET_OK);
    EXPECT_EQ(b_->dev.drv_chip_resets, 1U);
}

// A packet that waits in the FIFO (the chip in READY, nIRQ low) while the
// check runs is left for the receive: never armed over, delivered once.
TEST_F(LinkTest, ReceiverCheckLeavesAWaitingPacketToTheReceive) {
    b_->hook_enabled = false;
    const Bytes data = payload(12, 0x5B);
    Bytes d = data;
    radio_data_send(a_->handle, d.data(), 12);
    b_->idle(3 * sim::kMs);
    ASSERT_EQ(b_->chip.state(), sim::ChipState::Ready);
    ASSERT_FALSE(b_->chip.nirq_high());
    b_->hook_enabled = true;
    b_->irq_pending = false;  // the edge went by; the check's end announces it again
    EXPECT_EQ(radio_ioctl(b_->handle, RADIO_RX_CHECK, nullptr), RADIO_RET_OK);
    b_->idle(2 * sim::kMs);
    EXPECT_THAT(b_->delivered(), ElementsAre(data));
    EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
    EXPECT_TRUE(b_->chip.rx_fifo().empty());
}

// Bytes left in the RX FIFO from before (a damaged packet nobody reset)
// make the count differ from the packet's length: never delivered as if
// they were part of it.
TEST_F(LinkTest, PacketBehindStaleBytesIsNotDelivered) {
    b_->hook_enabled = false;
    b_->chip.fault_corrupt_next_rx();
    Bytes first = payload(8, 1);
    radio_data_send(a_->handle, first.data(), 8);
    radio_mode_set(a_->handle, RX_MODE);
    b_->idle(2 * sim::kMs);
    ASSERT_EQ(b_->chip.rx_fifo().size(), 8U);
    // Put the chip back into RX over the damaged bytes, behind the driver's back.
    for (const Bytes &frame : {Bytes{0x20}, Bytes{0x34, 0x08}}) {
        b_->idle(100 * sim::kUs);
        b_->sel(0);
        for (const std::uint8_t x : frame) {
            b_->spi_write(x);
        }
        b_->sel(1);
    }
    b_->idle(200 * sim::kUs);
    ASSERT_EQ(b_->chip.state(), sim::ChipState::Rx);
    b_->irq_pending = false;
    b_->hook_enabled = true;
    const Bytes second = payload(6, 2);
    Bytes s2 = second;
    radio_data_send(a_->handle, s2.data(), 6);
    radio_mode_set(a_->handle, RX_MODE);
    b_->idle(3 * sim::kMs);
    EXPECT_TRUE(b_->delivered().empty());
    EXPECT_TRUE(b_->chip.rx_fifo().empty());
    EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
}

// Whether PACKET_INFO's length and the FIFO count leave out the length byte
// is not documented: a chip that stores it ahead of the payload (count =
// length + 1, first byte the length) still delivers the payload; a count one
// above the length whose first byte is not the length delivers nothing.
TEST_F(LinkTest, LengthByteInTheFifoIsDroppedOnlyWhenItIsTheLength) {
    struct Case {
        const char *what;
        bool store_length;
        int count;  ///< FIFO_INFO's count, -1 as the chip has it
        bool delivered;
    };
    const Case cases[] = {
        {"length byte not counted (the model)", false, -1, true},
        {"length byte stored and counted", true, -1, true},
        {"one more than the length, first byte a payload byte", false, 13, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        b_->chip.fault_store_length_byte(c.store_length);
        if (c.count >= 0) {
            b_->chip.inject_fifo_count(static_cast<unsigned>(c.count));
        }
        const Bytes data = payload(12, 0x40);
        const std::vector<Bytes> got = send_a_to_b(data, 20 * sim::kMs);
        if (c.delivered) {
            EXPECT_THAT(got, ElementsAre(data));
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(b_->receives.back().result, RADIO_RET_NOT_RECV_PKT);
        }
        EXPECT_TRUE(b_->chip.rx_fifo().empty());
        EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
    }
}

TEST_F(LinkTest, ReceiveNeverTakesMoreThanAPacket) {
    b_->chip.fault_fifo_count(200);
    Bytes first = payload(10, 3);
    radio_data_send(a_->handle, first.data(), 10);
    b_->idle(5 * sim::kMs);
    ASSERT_FALSE(b_->receives.empty());
    EXPECT_EQ(b_->receives.back().result, RADIO_RET_NOT_RECV_PKT);
    EXPECT_TRUE(b_->chip.rx_fifo().empty());
    // Still listening.
    b_->chip.fault_fifo_count(-1);
    EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
    const Bytes second = payload(12, 9);
    EXPECT_THAT(send_a_to_b(second), ElementsAre(second));
}

// The receive: status, the packet's length and the FIFO count, the packet,
// then the FIFO emptied and the receiver armed again while the chip waits in
// READY, so the driver keeps receiving whatever its caller does next.
TEST_F(LinkTest, ReceiveReadsLengthCountAndFifoThenListensAgain) {
    b_->hook_enabled = false;
    Bytes data = payload(5, 0x33);
    radio_data_send(a_->handle, data.data(), 5);
    b_->idle(2 * sim::kMs);
    ASSERT_TRUE(b_->irq_pending);
    EXPECT_EQ(b_->chip.state(), sim::ChipState::Ready);
    b_->chip.clear_transactions();
    std::uint8_t buf[64] = {};
    std::uint8_t len = 0;
    EXPECT_EQ(radio_data_recv(b_->handle, buf, &len), RADIO_RET_OK);
    EXPECT_EQ(Bytes(buf, buf + len), data);
    EXPECT_THAT(b_->commands(),
                ElementsAre(Bytes{0x22, 0x00}, kStatusKeep, Bytes{0x16}, Bytes{0x15, 0x00},
                            Bytes{0x77, 0, 0, 0, 0, 0}, Bytes{0x15, 0x02}, kStatusClearPackets,
                            Bytes{0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x08}));
    EXPECT_EQ(b_->dev.state, RX_RUNING_ST);
    b_->idle(1 * sim::kMs);
    EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
    // Nothing pending any more: a second call finds no packet and touches nothing.
    b_->chip.clear_transactions();
    EXPECT_EQ(radio_data_recv(b_->handle, buf, &len), RADIO_RET_NOT_RECV_PKT);
    EXPECT_THAT(b_->commands(), ElementsAre(Bytes{0x22, 0x00}, kStatusKeep));
    EXPECT_EQ(b_->dev.state, RX_RUNING_ST);
    // And the next packet comes in without the caller doing anything.
    b_->hook_enabled = true;
    Bytes next = payload(63, 0x44);
    radio_data_send(a_->handle, next.data(), 63);
    b_->idle(3 * sim::kMs);
    EXPECT_THAT(b_->delivered(), ElementsAre(next));
}

TEST_F(LinkTest, SleepAndWakeUpStatesReceiveAndKeepTheirState) {
    for (std::uint8_t mode : {SLEEP_MODE, RX_MODE}) {
        b_->hook_enabled = false;
        radio_mode_set(b_->handle, RX_MODE);
        Bytes data = payload(4, mode);
        radio_data_send(a_->handle, data.data(), 4);
        b_->idle(2 * sim::kMs);
        // The packet waits in the FIFO; the state is set as the receive finds it.
        b_->dev.state = mode == SLEEP_MODE ? SLEEP_ST : AUTO_WAKE_SLEEP_ST;
        const radio_state_t st = b_->dev.state;
        std::uint8_t buf[64];
        std::uint8_t len = 0;
        EXPECT_EQ(radio_data_recv(b_->handle, buf, &len), RADIO_RET_OK);
        EXPECT_EQ(Bytes(buf, buf + len), data);
        EXPECT_EQ(b_->dev.state, st);
        b_->dev.state = RX_RUNING_ST;
    }
}

TEST_F(LinkTest, ReceiveDuringATransmitIsRefusedWithoutTraffic) {
    Bytes data = payload(20, 1);
    a_->receives.clear();
    EXPECT_EQ(radio_data_send(a_->handle, data.data(), 20), RADIO_RET_OK);
    // The end-of-packet edge reached the hook while the transmit ran.
    ASSERT_FALSE(a_->receives.empty());
    for (const auto &r : a_->receives) {
        EXPECT_EQ(r.result, RADIO_RET_ERR);
        EXPECT_EQ(r.transactions_after, r.transactions_before);
    }
    b_->idle(2 * sim::kMs);
    EXPECT_THAT(b_->delivered(), ElementsAre(data));
}

TEST_F(LinkTest, PacketCaughtBeforeTheBridgeListensIsDroppedNotAppended) {
    // Right after construction the chip listens while the driver is idle:
    // a packet then is nobody's. The bridge sets standby, the frequency and
    // RX, and installs its hook only after that.
    ASSERT_NE(b_->construct(), nullptr);
    ASSERT_NE(a_->construct(), nullptr);  // a on the start-up carrier too
    b_->hook_enabled = false;
    Bytes early = payload(7, 0x55);
    radio_data_send(a_->handle, early.data(), 7);
    b_->idle(2 * sim::kMs);
    EXPECT_EQ(air_.log().back().deliveries.at(0).fate, "received");
    EXPECT_FALSE(b_->chip.rx_fifo().empty());
    radio_mode_set(b_->handle, STANDBY_MODE);
    radio_freq_set(b_->handle, 433000000);
    radio_mode_set(b_->handle, RX_MODE);
    b_->hook_enabled = true;
    b_->idle(2 * sim::kMs);
    EXPECT_TRUE(b_->delivered().empty());
    EXPECT_TRUE(b_->chip.rx_fifo().empty());
    EXPECT_EQ(b_->chip.state(), sim::ChipState::Rx);
    radio_freq_set(a_->handle, 433000000);
    const Bytes next = payload(9, 2);
    EXPECT_THAT(send_a_to_b(next), ElementsAre(next));
}

// --- A chip that stops answering for a while ------------------------------------

/// One pass of the bridge loop as the driver sees it: a radio line found low
/// with nothing latched is pended (the hook runs at the next interrupt
/// point), and the recovery is asked for.
void loop_pass(Harness &h) {
    if (h.irq() == 0 && !h.irq_pending) {
        h.irq_pending = true;
    }
    radio_ioctl(h.handle, RADIO_RX_RECOVER, nullptr);
    h.idle(20 * sim::kUs);
}

/// The first moment at or after `t` at which the chip was receiving.
sim::Time receiving_from(const sim::Si4438 &chip, sim::Time t) {
    for (const auto &[from, to] : chip.rx_intervals()) {
        if (to == sim::kNever || to > t) {
            return std::max(from, t);
        }
    }
    return sim::kNever;
}

/// Longer than the transport's whole wait (10,000 polls, about 0.2 s).
constexpr sim::Time kOutage = 250 * sim::kMs;
/// From the chip's first CTS after the outage to receive again.
constexpr sim::Time kRecovery = 2 * sim::kMs;

TEST_F(LinkTest, RecoveryRequestSendsNothingWhenNothingIsOwed) {
    b_->idle(1 * sim::kMs);
    b_->chip.clear_transactions();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(radio_ioctl(b_->handle, RADIO_RX_RECOVER, nullptr), RADIO_RET_OK);
    }
    EXPECT_TRUE(b_->chip.transactions().empty());
    // A driver without the request: the wrapper says so.
    const radio_drv_funcs none{};
    radio_dev_t dev{&none, nullptr};
    EXPECT_EQ(radio_ioctl(&dev, RADIO_RX_RECOVER, nullptr), RADIO_RET_CMD_NOT_SUPPORT);
    EXPECT_EQ(radio_ioctl(nullptr, RADIO_RX_RECOVER, nullptr), RADIO_RET_PARAM_INVALID);
}

// The chip stops answering at any moment of b's receive, for longer than a
// whole CTS wait: the packet is delivered once or not at all, no later wait
// runs out the whole bound again, b listens again within the recovery time
// once the chip answers, and the next packets cross both ways.
TEST_F(LinkTest, ChipSilentAtAnyPointOfAReceiveComesBackToReceive) {
    for (sim::Time off = 0; off <= 1400 * sim::kUs; off += 70 * sim::kUs) {
        SCOPED_TRACE("outage " + std::to_string(off / sim::kUs) + " us after the frame");
        b_->receives.clear();
        const Bytes data = payload(30, static_cast<std::uint8_t>(off / sim::kUs));
        const std::size_t log_before = air_.log().size();
        sim::Time outage_end = 0;
        a_->on_delay = [&](std::uint16_t) {
            for (std::size_t i = log_before; outage_end == 0 && i < air_.log().size(); ++i) {
                const auto &f = air_.log()[i].frame;
                if (f.sender == "a") {
                    const sim::Time at = f.start + f.airtime + off;
                    outage_end = at + kOutage;
                    kernel_.at(at, [this] { b_->chip.inject_no_cts(kOutage); });
                }
            }
        };
        Bytes d = data;
        EXPECT_EQ(radio_data_send(a_->handle, d.data(), 30), RADIO_RET_OK);
        a_->on_delay = nullptr;
        radio_mode_set(a_->handle, RX_MODE);
        ASSERT_NE(outage_end, 0U);
        const std::size_t frames_before = b_->chip.transactions().size();
        while (kernel_.now() < outage_end + kRecovery) {
            loop_pass(*b_);
        }
        // One whole wait at most (the first), then probes only.
        std::size_t polls = 0;
        const auto &log = b_->chip.transactions();
        for (std::size_t i = frames_before; i < log.size(); ++i) {
            polls += log[i].mosi.size() == 2 && log[i].mosi[0] == CMD_READ_CMD_BUFF ? 1 : 0;
        }
        EXPECT_LT(polls, 10000U + 8U * (kOutage / (20 * sim::kUs)));
        const auto got = b_->delivered();
        EXPECT_TRUE(got.empty() || got == std::vector<Bytes>{data}) << got.size();
        EXPECT_LE(receiving_from(b_->chip, outage_end) - outage_end, kRecovery);
        EXPECT_TRUE(b_->chip.rx_fifo().empty());
        EXPECT_EQ(b_->dev.state, RX_RUNING_ST);
        EXPECT_EQ(b_->dev.drv_rx_recover, 0);

        const Bytes next = payload(9, 0x5C);
        EXPECT_THAT(send_a_to_b(next, 5 * sim::kMs), ElementsAre(next));
        const std::size_t a_before = a_->delivered().size();
        Bytes back = payload(11, 0x6D);
        EXPECT_EQ(radio_data_send(b_->handle, back.data(), 11), RADIO_RET_OK);
        radio_mode_set(b_->handle, RX_MODE);
        a_->idle(3 * sim::kMs);
        ASSERT_EQ(a_->delivered().size(), a_before + 1);
        EXPECT_EQ(a_->delivered().back(), back);
    }
}

// The chip stops answering at any moment of a send: a send reported done
// went out (b has it), one that did not is reported failed, no send makes
// more than one whole CTS wait (an unanswered channel check is busy, and
// the later checks are probes), and a listens again within the recovery
// time once the chip answers.
TEST_F(LinkTest, ChipSilentAtAnyPointOfASendIsReportedAndComesBackToReceive) {
    int failed = 0;
    for (sim::Time off = 0; off <= 3000 * sim::kUs; off += 150 * sim::kUs) {
        SCOPED_TRACE("outage " + std::to_string(off / sim::kUs) + " us into the send");
        a_->idle(1 * sim::kMs);
        b_->receives.clear();
        const Bytes data = payload(40, static_cast<std::uint8_t>(off / sim::kUs));
        const sim::Time at = kernel_.now() + off;
        kernel_.at(at, [this] { a_->chip.inject_no_cts(kOutage); });
        Bytes d = data;
        const int r = radio_data_send(a_->handle, d.data(), 40);
        radio_mode_set(a_->handle, RX_MODE);
        // Bounded: one whole wait, then probes only, through the back-offs
        // of the longest wait of listen before talk at most.
        const sim::Time longest =
            220 * sim::kMs + (SI4438_LBT_MAX_WAIT_US + SI4438_LBT_BACKOFF_MAX_US) * sim::kUs;
        EXPECT_LT(kernel_.now() - at, longest) << "send and mode change took too long";
        // Listening again within the recovery time of the chip's answer, or of
        // the send's end if the chip answered while the send still ran.
        const sim::Time answered = std::max(kernel_.now(), at + kOutage);
        while (kernel_.now() < answered + kRecovery) {
            loop_pass(*a_);
        }
        b_->idle(1 * sim::kMs);
        if (r == RADIO_RET_OK) {
            EXPECT_THAT(b_->delivered(), ElementsAre(data)) << "reported sent, never arrived";
        } else {
            ++failed;
            EXPECT_TRUE(b_->delivered().empty() || b_->delivered() == std::vector<Bytes>{data});
        }
        EXPECT_LE(receiving_from(a_->chip, answered) - answered, kRecovery);
        EXPECT_EQ(a_->dev.drv_rx_recover, 0);

        Bytes back = payload(11, 0x6D);
        const std::size_t a_before = a_->delivered().size();
        EXPECT_EQ(radio_data_send(b_->handle, back.data(), 11), RADIO_RET_OK);
        radio_mode_set(b_->handle, RX_MODE);
        a_->idle(3 * sim::kMs);
        ASSERT_EQ(a_->delivered().size(), a_before + 1);
        EXPECT_EQ(a_->delivered().back(), back);
        const Bytes next = payload(9, 0x5C);
        EXPECT_THAT(send_a_to_b(next, 5 * sim::kMs), ElementsAre(next));
    }
    EXPECT_GT(failed, 0) << "no outage fell inside a send";
}

// --- Listen before talk ---------------------------------------------------------

/// Another transmitter's emission on a's channel: a carrier (jammer) or a
/// packet that nobody takes.
sim::AirFrame foreign(const Harness &h, sim::Time start, sim::Time airtime, bool cw) {
    sim::AirFrame f;
    f.sender = "remote";
    f.start = start;
    f.airtime = airtime;
    f.carrier_hz = h.chip.carrier_hz();
    f.bit_rate = h.chip.bit_rate();
    f.deviation_hz = h.chip.deviation_hz();
    f.power_dbm = 0;
    f.sync = {0x12, 0x34};  // not our sync word: a's chip never takes it in
    f.bytes = Bytes(20, 0x55);
    f.cw = cw;
    return f;
}

struct LbtCase {
    const char *name;
    sim::Time busy_for;  ///< how long the channel is busy from the send's start
    bool cw;
};

void PrintTo(const LbtCase &c, std::ostream *os) {
    *os << c.name;
}

class ListenBeforeTalkTest : public LinkTest, public ::testing::WithParamInterface<LbtCase> {};

// The channel busy when a sends: the packet waits until the channel is clear
// (backing off by random steps of 2 to 6 ms, checking in between), or, on a
// jammed channel, goes after the longest wait; every check keeps the packet
// events pending, and the packet arrives intact once the channel is clear.
TEST_P(ListenBeforeTalkTest, BusyChannelHoldsThePacketUntilClearOrTheLongestWait) {
    const LbtCase &c = GetParam();
    const sim::Time t0 = kernel_.now() + 100 * sim::kUs;
    if (c.busy_for != 0) {
        air_.inject(foreign(*a_, t0, c.busy_for, c.cw), kernel_);
    }
    a_->idle(t0 - kernel_.now() + 10 * sim::kUs);
    a_->chip.clear_transactions();
    Bytes data = payload(30, 0x5A);
    const std::size_t log_before = air_.log().size();
    const sim::Time send_at = kernel_.now();
    EXPECT_EQ(radio_data_send(a_->handle, data.data(), 30), RADIO_RET_OK);
    radio_mode_set(a_->handle, RX_MODE);
    b_->idle_until([&] { return !b_->delivered().empty(); }, 100 * sim::kMs);

    const sim::AirFrame *sent = nullptr;
    for (std::size_t i = log_before; i < air_.log().size(); ++i) {
        if (air_.log()[i].frame.sender == "a") {
            sent = &air_.log()[i].frame;
        }
    }
    ASSERT_NE(sent, nullptr);
    const sim::Time busy_end = t0 + c.busy_for;
    const sim::Time longest =
        send_at + (SI4438_LBT_MAX_WAIT_US + SI4438_LBT_BACKOFF_MAX_US + 3000) * sim::kUs;
    if (busy_end < send_at + SI4438_LBT_MAX_WAIT_US * sim::kUs) {
        // Sent once clear, within one back-off of the end.
        EXPECT_GE(sent->start, busy_end);
        EXPECT_LE(sent->start, busy_end + (SI4438_LBT_BACKOFF_MAX_US + 3000) * sim::kUs);
        EXPECT_THAT(b_->delivered(), ElementsAre(data));
    } else {
        // Jammed: sent anyway after the longest wait.
        EXPECT_GE(sent->start, send_at + SI4438_LBT_MAX_WAIT_US * sim::kUs);
        EXPECT_LE(sent->start, longest);
        EXPECT_LT(sent->start, busy_end);
    }
    // Checks: the modem status through FRR A (nothing cleared), at least one
    // per back-off, and no other modem status read; each packet-event status
    // read of the send keeps the packet events; START_TX once.
    std::size_t checks = 0, starts = 0;
    for (const Bytes &cmd : a_->commands()) {
        EXPECT_NE(cmd.at(0), 0x22) << "a modem status read of the send";
        if (cmd.at(0) == 0x50) {
            EXPECT_EQ(cmd, (Bytes{0x50, 0x00}));
            ++checks;
        }
        if (cmd.at(0) == 0x20) {
            EXPECT_NE(cmd.at(1) & 0x18, 0) << "a status read of the send cleared packet events";
        }
        starts += cmd.at(0) == 0x31 ? 1 : 0;
    }
    EXPECT_EQ(starts, 1U);
    const sim::Time waited = busy_end > send_at ? std::min(busy_end, sent->start) - send_at : 0;
    EXPECT_GE(checks, 1 + waited / (SI4438_LBT_BACKOFF_MAX_US * sim::kUs + 1 * sim::kMs));
}

INSTANTIATE_TEST_SUITE_P(Channels, ListenBeforeTalkTest,
                         ::testing::Values(LbtCase{"ClearAtOnce", 0, false},
                                           LbtCase{"PacketOnTheAir", 900 * sim::kUs, false},
                                           LbtCase{"CarrierFor10ms", 10 * sim::kMs, true},
                                           LbtCase{"Jammed", 500 * sim::kMs, true}),
                         [](const auto &info) { return std::string(info.param.name); });

struct LbtLevelCase {
    const char *name;
    std::uint8_t rate;  ///< data-rate index
    double dbm;         ///< the carrier's level at a
    bool busy;
};

void PrintTo(const LbtLevelCase &c, std::ostream *os) {
    *os << c.name;
}

class LbtThresholdTest : public LinkTest, public ::testing::WithParamInterface<LbtLevelCase> {};

// The channel is busy from -95 dBm at every rate, whatever MODEM_RSSI_COMP
// the rate's lists set (0x3A at 600 bit/s, where raw 78 would be -89 dBm):
// below it the packet goes over the carrier at once, above it it waits for
// the carrier's end.
TEST_P(LbtThresholdTest, ChannelIsBusyFromTheThresholdAtEveryRate) {
    const LbtLevelCase &c = GetParam();
    radio_mode_set(a_->handle, STANDBY_MODE);
    ASSERT_EQ(__si4438_rate_set(&a_->dev, c.rate), SI446X_SUCCESS);
    radio_mode_set(a_->handle, RX_MODE);
    sim::LinkParams link;
    link.path_loss_db = -c.dbm;  // sent at 0 dBm
    air_.set_link("remote", "a", link);
    const sim::Time t0 = kernel_.now() + 100 * sim::kUs;
    const sim::Time busy_end = t0 + 20 * sim::kMs;
    air_.inject(foreign(*a_, t0, busy_end - t0, true), kernel_);
    a_->idle(t0 - kernel_.now() + 10 * sim::kUs);
    const std::size_t log_before = air_.log().size();
    Bytes data = payload(10, 0x3C);
    EXPECT_EQ(radio_data_send(a_->handle, data.data(), 10), RADIO_RET_OK);
    const sim::AirFrame *sent = nullptr;
    for (std::size_t i = log_before; i < air_.log().size(); ++i) {
        if (air_.log()[i].frame.sender == "a") {
            sent = &air_.log()[i].frame;
        }
    }
    ASSERT_NE(sent, nullptr);
    if (c.busy) {
        EXPECT_GE(sent->start, busy_end);
    } else {
        EXPECT_LT(sent->start, busy_end);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, LbtThresholdTest,
                         ::testing::Values(LbtLevelCase{"At600BelowThreshold", 0, -98, false},
                                           LbtLevelCase{"At600AboveThreshold", 0, -92, true},
                                           LbtLevelCase{"At500kBelowThreshold", 8, -98, false},
                                           LbtLevelCase{"At500kAboveThreshold", 8, -92, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A channel check the chip does not answer tells nothing: the send takes
// the channel as busy (not as the stale bytes of its command buffer say),
// and START_TX goes only right after a check whose CTS poll read CTS ready
// (the FRR read between takes no CTS away).
TEST_F(LinkTest, UnansweredChannelCheckCountsAsBusy) {
    bool injected = false;
    a_->on_delay = [&](std::uint16_t) {
        if (!injected) {
            injected = true;  // the listen before the first check
            // Over the first check's whole wait (about 0.2 s), ending within
            // the back-offs that follow: a later check is answered.
            a_->chip.inject_no_cts(210 * sim::kMs);
        }
    };
    a_->chip.clear_transactions();
    Bytes data = payload(16, 0x4D);
    EXPECT_EQ(radio_data_send(a_->handle, data.data(), 16), RADIO_RET_OK);
    a_->on_delay = nullptr;
    EXPECT_TRUE(injected);
    radio_mode_set(a_->handle, RX_MODE);
    b_->idle_until([&] { return !b_->delivered().empty(); }, 50 * sim::kMs);
    EXPECT_THAT(b_->delivered(), ElementsAre(data));
    const auto &tr = a_->chip.transactions();
    std::size_t starts = 0;
    for (std::size_t i = 1; i < tr.size(); ++i) {
        if (tr[i].mosi.at(0) == CMD_START_TX) {
            ++starts;
            ASSERT_GE(i, 2U);
            EXPECT_EQ(tr[i - 1].mosi.at(0), 0x50);
            EXPECT_EQ(tr[i - 2].mosi.at(0), CMD_READ_CMD_BUFF);
            EXPECT_EQ(tr[i - 2].miso.at(1), SI4438_CTS_READY);
        }
    }
    EXPECT_EQ(starts, 1U);
}

// A packet for a that arrives while a's send backs off is received then (the
// send stands aside), and the send follows.
TEST_F(LinkTest, PacketArrivingDuringTheBackOffIsReceivedAndTheSendFollows) {
    const sim::Time t0 = kernel_.now() + 100 * sim::kUs;
    air_.inject(foreign(*a_, t0, 3 * sim::kMs, true), kernel_);
    a_->idle(t0 - kernel_.now() + 10 * sim::kUs);
    // b's packet starts when the carrier stops, while a backs off.
    Bytes to_a = payload(20, 0x33);
    Bytes to_b = payload(12, 0x44);
    bool b_sent = false;
    a_->on_delay = [&](std::uint16_t) {
        if (!b_sent && kernel_.now() >= t0 + 3 * sim::kMs + 100 * sim::kUs) {
            b_sent = true;
            radio_data_send(b_->handle, to_a.data(), 20);
            radio_mode_set(b_->handle, RX_MODE);
        }
    };
    EXPECT_EQ(radio_data_send(a_->handle, to_b.data(), 12), RADIO_RET_OK);
    a_->on_delay = nullptr;
    radio_mode_set(a_->handle, RX_MODE);
    b_->idle_until([&] { return !b_->delivered().empty(); }, 50 * sim::kMs);
    EXPECT_TRUE(b_sent);
    EXPECT_THAT(a_->delivered(), ElementsAre(to_a));
    EXPECT_THAT(b_->delivered(), ElementsAre(to_b));
}

// --- Packets racing main-flow operations -------------------------------------

/// One main-flow operation of the bridge or a key hook, run on b while b listens.
struct RaceOp {
    const char *name;
    std::function<void(Harness &)> run;
};

const RaceOp kRaceOps[] = {
    {"transmit",
     [](Harness &h) {
         Bytes d = payload(8, 0x70);
         radio_data_send(h.handle, d.data(), 8);
         radio_mode_set(h.handle, RX_MODE);  // as the bridge does after a send
     }},
    {"rxModeAgain", [](Harness &h) { radio_mode_set(h.handle, RX_MODE); }},
    {"powerStep",
     [](Harness &h) {
         float p = 0;
         radio_tx_power_set(h.handle, 5, &p);
     }},
    {"frequency", [](Harness &h) { radio_freq_set(h.handle, 433000000); }},
    {"signalStrength",
     [](Harness &h) {
         std::int16_t r = 0;
         h.dev.isa.p_funcs->pfn_radio_cur_rssi_get(&h.dev, &r);
     }},
    {"syncRead",
     [](Harness &h) {
         std::uint8_t id[4];
         std::uint8_t n = 0;
         h.dev.isa.p_funcs->pfn_radio_id_get(&h.dev, id, &n);
     }},
};

void PrintTo(const RaceOp &op, std::ostream *os) {
    *os << op.name;
}

class RaceTest : public LinkTest, public ::testing::WithParamInterface<RaceOp> {
  protected:
    /// Runs the operation on b from `op_start`; with `latch` not kNever, a
    /// remote frame is on the air that b's chip takes in at `latch`.
    std::vector<sim::Si4438::Transaction> run_op(sim::Time op_start, sim::Time latch) {
        b_->chip.clear_transactions();
        b_->receives.clear();
        if (latch != sim::kNever) {
            sim::AirFrame f = testsupport::remote_frame(b_->chip, pkt_bytes_);
            f.airtime = sim::Air::airtime_of(f);
            f.start = latch - f.airtime - sim::Air::kDecisionDelay;
            EXPECT_GE(f.start, kernel_.now());
            air_.inject(f, kernel_);
        }
        b_->idle(op_start - kernel_.now(), 1 * sim::kUs);
        EXPECT_EQ(kernel_.now(), op_start);
        b_->in_operation = true;
        GetParam().run(*b_);
        b_->in_operation = false;
        return b_->chip.transactions();
    }

    /// A lead long enough for the injected frame to start after now.
    static constexpr sim::Time kLead = 2 * sim::kMs;
    Bytes pkt_bytes_;  ///< length, payload and CRC as a's chip sends them
};

TEST_P(RaceTest, PacketAtEveryFrameBoundaryIsDeliveredOnceAndIntact) {
    const Bytes pkt = payload(6, 0x21);
    ASSERT_THAT(send_a_to_b(pkt), ElementsAre(pkt));
    pkt_bytes_ = air_.log().back().frame.bytes;
    // a stays out of the way: it neither hears the remote frames nor b's.
    radio_mode_set(a_->handle, STANDBY_MODE);

    // A quiet run: where the operation's frames end. The runs are
    // deterministic, so each later run repeats it up to its packet.
    std::vector<sim::Time> boundaries;
    {
        const sim::Time op_start = kernel_.now() + kLead;
        const auto quiet = run_op(op_start, sim::kNever);
        ASSERT_FALSE(quiet.empty());
        for (const auto &t : quiet) {
            boundaries.push_back(t.end - op_start);
        }
        EXPECT_TRUE(b_->delivered().empty());
        b_->idle(1 * sim::kMs);
    }

    int heard = 0;
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
        SCOPED_TRACE("packet after frame " + std::to_string(i));
        const std::size_t log_before = air_.log().size();
        const sim::Time op_start = kernel_.now() + kLead;
        const auto ops = run_op(op_start, op_start + boundaries[i] + si4438_test::kUnlockTime / 2);
        const auto receives = b_->receives;

        // No mode change after a delivered packet: the driver listens again.
        b_->idle(2 * sim::kMs);

        bool chip_heard = false;
        for (std::size_t e = log_before; e < air_.log().size(); ++e) {
            for (const auto &d : air_.log()[e].deliveries) {
                chip_heard |= air_.log()[e].frame.sender == "remote" && d.receiver == "b" &&
                              d.fate == "received";
            }
        }
        heard += chip_heard ? 1 : 0;
        const Bytes sent(pkt_bytes_.begin() + 1, pkt_bytes_.end() - 2);
        ASSERT_EQ(sent, pkt);
        if (chip_heard) {
            EXPECT_THAT(b_->delivered(), ElementsAre(pkt)) << "packet lost or duplicated";
        } else {
            EXPECT_TRUE(b_->delivered().empty());
        }
        // A receive that talked to the chip during the operation did so only
        // after the operation's last main-flow frame, or, in a transmit,
        // while the send stood aside: listening its slots after the set-up
        // (the field length's SET_PROPERTY), or after a channel check found
        // the channel busy (its FRR read), or once the frame that announced
        // the packet again was out.
        const auto stood_aside = [&](std::size_t before) {
            if (std::string(GetParam().name) != "transmit" || before < 2) {
                return false;
            }
            const Bytes announce = {0x11, 0x01, 0x01, 0x00, 0x01};
            if (ops[before - 1].mosi == announce) {
                return true;
            }
            std::size_t k = before;
            while (k > 0 && ops[k - 1].mosi.at(0) == CMD_READ_CMD_BUFF) {
                --k;
            }
            const auto aside_after = [](const Bytes &m) {
                const Bytes field_length = {0x11, 0x12, 0x02, 0x11};
                return m == Bytes{0x50, 0x00} ||
                       (m.size() > field_length.size() &&
                        std::equal(field_length.begin(), field_length.end(), m.begin()));
            };
            return aside_after(ops[before - 1].mosi) ||
                   (k < before && k > 0 && aside_after(ops[k - 1].mosi));
        };
        for (const auto &r : receives) {
            if (r.during_operation && r.transactions_after > r.transactions_before &&
                !stood_aside(r.transactions_before)) {
                EXPECT_EQ(r.transactions_after, ops.size()) << "receive inside the operation";
            }
        }
        EXPECT_EQ(b_->dev.state, RX_RUNING_ST);
        // Nothing left behind in the FIFO: the next packet comes through intact.
        b_->receives.clear();
        const Bytes next = payload(9, static_cast<std::uint8_t>(i));
        EXPECT_THAT(send_a_to_b(next), ElementsAre(next));
        radio_mode_set(a_->handle, STANDBY_MODE);
        b_->idle(1 * sim::kMs);
    }
    EXPECT_GT(heard, 0) << "no boundary had the chip listening";
}

INSTANTIATE_TEST_SUITE_P(Operations, RaceTest, ::testing::ValuesIn(kRaceOps),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
