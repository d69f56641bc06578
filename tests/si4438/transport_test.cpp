// White-box tests of the driver's lowest layers on a scripted SPI fake: the
// frames of the transport, the bound of the clear-to-send poll, the chip
// commands' frames and reply decoding, and the list loader's results. The
// driver source is part of this translation unit, so its private functions
// are called directly.
#include "../../firmware/si4438/si4438.cpp"  // NOLINT(bugprone-suspicious-include)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host_core.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

/// One chip-select frame as the fake saw it.
struct Frame {
    Bytes mosi;  ///< bytes written by the driver
    Bytes miso;  ///< bytes the driver read
};

/// A scripted chip: records frames and the order of lock, select and bytes;
/// answers CTS polls by a script and every reply read with `reply`.
class ScriptChip {
  public:
    std::vector<Frame> frames;
    std::string events;  ///< L lock, U unlock, s select, d deselect, w/r a byte
    /// CTS answer of poll number n (0-based, counted over the whole test).
    std::function<bool(unsigned)> cts_ready = [](unsigned) { return true; };
    Bytes reply = Bytes(16, 0);
    Bytes rx_fifo;
    std::uint8_t irq = 1;
    std::vector<int> sdn;
    unsigned polls = 0;
    int lock_depth = 0;
    bool selected = false;

    void write(std::uint8_t b) {
        events += 'w';
        EXPECT_TRUE(selected) << "byte written outside a frame";
        EXPECT_GT(lock_depth, 0) << "byte written outside the critical section";
        frames.back().mosi.push_back(b);
    }
    std::uint8_t read() {
        events += 'r';
        EXPECT_TRUE(selected) << "byte read outside a frame";
        Frame &f = frames.back();
        std::uint8_t v = 0x00;
        if (!f.mosi.empty() && f.mosi[0] == CMD_READ_CMD_BUFF) {
            if (f.miso.empty()) {
                v = cts_ready(polls++) ? 0xFF : 0x00;
            } else {
                v = reply.at(f.miso.size() - 1);
            }
        } else if (!f.mosi.empty() && f.mosi[0] == CMD_READ_RX_FIFO) {
            v = rx_fifo.at(f.miso.size());
        }
        f.miso.push_back(v);
        return v;
    }
    void sel(std::uint8_t level) {
        events += level == 0 ? 's' : 'd';
        if (level == 0) {
            EXPECT_FALSE(selected);
            frames.emplace_back();
        }
        selected = level == 0;
    }

    /// Frames that are not CTS polls (the commands and FIFO accesses).
    std::vector<Bytes> commands() const {
        std::vector<Bytes> out;
        for (const Frame &f : frames) {
            if (!(f.mosi.size() == 1 && f.mosi[0] == CMD_READ_CMD_BUFF)) {
                out.push_back(f.mosi);
            }
        }
        return out;
    }
};

ScriptChip *g_chip = nullptr;
sim::Kernel *g_kernel = nullptr;

const si4438_spi_funcs_t kSpi = {
    [](std::uint8_t b) { g_chip->write(b); },
    []() -> std::uint8_t { return g_chip->read(); },
};
const si4438_gpio_funcs_t kGpio = {
    nullptr,
    [](std::uint8_t level) { g_chip->sel(level); },
    [](std::uint8_t level) { g_chip->sdn.push_back(level); },
    []() -> std::uint8_t { return g_chip->irq; },
};
const si4438_delay_funcs_t kDelay = {
    [](std::uint16_t ms) { g_kernel->advance_by(ms * sim::kMs); },
    [](std::uint16_t us) { g_kernel->advance_by(us * sim::kUs); },
};
const si4438_lora_cpu_lock_funcs_t kLock = {
    []() -> std::uint32_t {
        g_chip->events += 'L';
        return static_cast<std::uint32_t>(g_chip->lock_depth++);
    },
    [](std::uint32_t key) {
        g_chip->events += 'U';
        EXPECT_EQ(key, static_cast<std::uint32_t>(g_chip->lock_depth - 1)) << "unbalanced lock";
        g_chip->lock_depth = static_cast<int>(key);
    },
};

class TransportTest : public ::testing::Test {
  protected:
    TransportTest() : core_(kernel_) {
        g_chip = &chip_;
        g_kernel = &kernel_;
        dev_.p_spi_funcs = &kSpi;
        dev_.p_gpio_funcs = &kGpio;
        dev_.p_delay_funcs = &kDelay;
        dev_.p_cpu_lock_funcs = &kLock;
    }
    ~TransportTest() override {
        EXPECT_FALSE(chip_.selected) << "left the chip selected";
        EXPECT_EQ(chip_.lock_depth, 0) << "left the lock taken";
        g_chip = nullptr;
        g_kernel = nullptr;
    }

    sim::Kernel kernel_;
    si4438_test::HostCore core_;
    ScriptChip chip_;
    radio_si4438_dev_t dev_{};
};

// --- Transport -------------------------------------------------------------

struct CtsCase {
    const char *name;
    unsigned busy_polls;  ///< busy answers before the first ready one
    std::size_t frames;   ///< frames the reply read makes
    int result;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const CtsCase &c, std::ostream *os) {
    *os << c.name;
}

class CtsBoundTest : public TransportTest, public ::testing::WithParamInterface<CtsCase> {};

TEST_P(CtsBoundTest, ReplyReadMakesAtMostTenThousandAttempts) {
    const CtsCase &c = GetParam();
    chip_.cts_ready = [&](unsigned n) { return n >= c.busy_polls; };
    chip_.reply = {0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t buf[3] = {0, 0, 0};

    EXPECT_EQ(__si4438_get_resp(&dev_, buf, 3), c.result);

    ASSERT_EQ(chip_.frames.size(), c.frames);
    for (std::size_t i = 0; i + 1 < chip_.frames.size(); ++i) {
        ASSERT_THAT(chip_.frames[i].mosi, ElementsAre(CMD_READ_CMD_BUFF));
        ASSERT_THAT(chip_.frames[i].miso, ElementsAre(0x00));
    }
    if (c.result == OK) {
        EXPECT_THAT(chip_.frames.back().miso, ElementsAre(0xFF, 0xA1, 0xB2, 0xC3));
        EXPECT_THAT(buf, ElementsAre(0xA1, 0xB2, 0xC3));
    } else {
        EXPECT_THAT(chip_.frames.back().miso, ElementsAre(0x00));
        EXPECT_THAT(buf, ElementsAre(0, 0, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Attempts, CtsBoundTest,
                         ::testing::Values(CtsCase{"first", 0, 1, OK},
                                           CtsCase{"tenThousandth", 9999, 10000, OK},
                                           CtsCase{"never", 10000, 10000, ERROR}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TransportTest, EveryFrameIsLockSelectBytesDeselectUnlock) {
    const std::uint8_t cmd[] = {CMD_CHANGE_STATE, 0x03};
    EXPECT_EQ(__si4438_send_cmd(&dev_, cmd, 2), OK);
    // CTS poll (command byte out, CTS byte in), then the command frame.
    EXPECT_EQ(chip_.events, "LswrdULswwdU");
    EXPECT_THAT(chip_.commands(), ElementsAre(ElementsAre(0x34, 0x03)));
}

TEST_F(TransportTest, CommandIsNotSentWhenTheChipNeverBecomesReady) {
    chip_.cts_ready = [](unsigned) { return false; };
    const std::uint8_t cmd[] = {CMD_CHANGE_STATE, 0x03};
    EXPECT_EQ(__si4438_send_cmd(&dev_, cmd, 2), ERROR);
    EXPECT_EQ(chip_.frames.size(), 10000U);
    EXPECT_TRUE(chip_.commands().empty());
    for (const Frame &f : chip_.frames) {
        ASSERT_EQ(f.mosi.size() + f.miso.size(), 2U);
    }
}

// A wait that runs out stops its sequence: no later command of it is sent,
// and until the chip shows CTS again a wait is a probe of 8 polls, not
// 10,000. One CTS seen and the waits are whole again.
TEST_F(TransportTest, AfterAWaitRunsOutTheSequenceStopsAndWaitsAreProbes) {
    bool ready = false;
    chip_.cts_ready = [&](unsigned) { return ready; };
    const std::uint8_t cmd[] = {CMD_CHANGE_STATE, 0x03};
    EXPECT_EQ(__si4438_send_cmd(&dev_, cmd, 2), ERROR);
    EXPECT_EQ(chip_.frames.size(), 10000U);
    EXPECT_EQ(dev_.drv_rx_recover, 1);
    // The same sequence: nothing more goes out, not even a poll.
    EXPECT_EQ(__si4438_send_cmd_get_resp(&dev_, cmd, 2, nullptr, 0), 0xFF);
    EXPECT_EQ(chip_.frames.size(), 10000U);
    // A new sequence on the silent chip: one probe.
    dev_.drv_cmd_lost = 0;
    EXPECT_EQ(__si4438_poll_cts(&dev_), 0xFF);
    EXPECT_EQ(chip_.frames.size(), 10008U);
    // The chip answers: the command goes out, and the waits are whole again.
    dev_.drv_cmd_lost = 0;
    ready = true;
    EXPECT_EQ(__si4438_send_cmd(&dev_, cmd, 2), OK);
    EXPECT_EQ(chip_.commands().size(), 1U);
    ready = false;
    const std::size_t before = chip_.frames.size();
    EXPECT_EQ(__si4438_poll_cts(&dev_), 0xFF);
    EXPECT_EQ(chip_.frames.size() - before, 10000U);
}

TEST_F(TransportTest, ReplyReadOfNothingIsOneTwoByteFrame) {
    EXPECT_EQ(__si4438_poll_cts(&dev_), 0);
    EXPECT_EQ(__si4438_get_resp(&dev_, nullptr, 0), OK);
    ASSERT_EQ(chip_.frames.size(), 2U);
    EXPECT_THAT(chip_.frames[1].mosi, ElementsAre(CMD_READ_CMD_BUFF));
    EXPECT_THAT(chip_.frames[1].miso, ElementsAre(0xFF));
}

TEST_F(TransportTest, DataFramesNeedNoCtsAndCarryTheCountByte) {
    const std::uint8_t data[] = {0x10, 0x20};
    EXPECT_EQ(__si4438_write_data(&dev_, CMD_WRITE_TX_FIFO, 0, data, 2), OK);
    EXPECT_EQ(__si4438_write_data(&dev_, CMD_WRITE_TX_FIFO, 0, nullptr, 0), OK);
    chip_.rx_fifo = {0x5A, 0xA5, 0x3C};
    std::uint8_t in[3] = {};
    EXPECT_EQ(__si4438_read_data(&dev_, CMD_READ_RX_FIFO, 0, in, 3), OK);

    ASSERT_EQ(chip_.frames.size(), 3U);
    EXPECT_THAT(chip_.frames[0].mosi, ElementsAre(0x66, 0x02, 0x10, 0x20));
    EXPECT_THAT(chip_.frames[1].mosi, ElementsAre(0x66, 0x00));
    EXPECT_THAT(chip_.frames[2].mosi, ElementsAre(0x77));
    EXPECT_THAT(in, ElementsAre(0x5A, 0xA5, 0x3C));
}

TEST_F(TransportTest, DataFrameWithCtsWaitFailsWithoutSending) {
    chip_.cts_ready = [](unsigned) { return false; };
    const std::uint8_t data[] = {0x10};
    EXPECT_EQ(__si4438_write_data(&dev_, CMD_WRITE_TX_FIFO, 1, data, 1), ERROR);
    EXPECT_TRUE(chip_.commands().empty());
}

TEST_F(TransportTest, ByteAndBufferTransfersRefuseANullRecord) {
    std::uint8_t b = 0;
    EXPECT_EQ(__send_byte(nullptr, 1), ERROR);
    EXPECT_EQ(__send_buf(nullptr, &b, 1), ERROR);
    EXPECT_EQ(__recv_buf(nullptr, &b, 1), ERROR);
    EXPECT_TRUE(chip_.frames.empty());
}

// --- Chip commands -----------------------------------------------------------

TEST_F(TransportTest, CommandFramesAreByteExact) {
    __si4438_start_tx(&dev_, 0x05, 0x30, 0x0123);
    __si4438_start_rx(&dev_, 0x00, 0x00, 0x0040, 0, 3, 8);
    __si4438_fifo_info(&dev_, FIFO_RX);
    const std::uint8_t props[] = {0xB4, 0x2B};
    __si4438_set_property(&dev_, SYNC_GROUP, 2, 0x01, props);
    __si4438_gpio_pin_cfg(&dev_, 1, 2, 3, 4, 5, 6, 7);
    __si4438_get_adc_reading(&dev_, 0x08, 0xA9);
    EXPECT_THAT(
        chip_.commands(),
        ElementsAre(ElementsAre(0x31, 0x05, 0x30, 0x01, 0x23, 0x00, 0x00),
                    ElementsAre(0x32, 0x00, 0x00, 0x00, 0x40, 0x00, 0x03, 0x08),
                    ElementsAre(0x15, 0x02), ElementsAre(0x11, 0x11, 0x02, 0x01, 0xB4, 0x2B),
                    ElementsAre(0x13, 1, 2, 3, 4, 5, 6, 7), ElementsAre(0x14, 0x08, 0xA9)));
}

TEST_F(TransportTest, StateChangeReadsTheInterruptStatusFirst) {
    __si4438_change_state(&dev_, SI4438_STATE_READY);
    // The packet events stay pending for the receive; everything else is cleared.
    EXPECT_THAT(chip_.commands(),
                ElementsAre(ElementsAre(0x20, 0x18, 0x00, 0x00), ElementsAre(0x34, 0x03)));
}

TEST_F(TransportTest, RepliesAreDecodedHighByteFirstAndShareTheirBytes) {
    chip_.reply = {0x12, 0x34, 0x05, 0x00, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    __si4438_get_adc_reading(&dev_, 0x08, 0xA9);
    const auto &r = dev_.si4438_reply;
    EXPECT_EQ(r.GET_ADC_READING.GPIO_ADC, 0x1234);
    EXPECT_EQ(r.GET_ADC_READING.BATTERY_ADC, 0x0500);
    EXPECT_EQ(r.GET_ADC_READING.TEMP_ADC, 0xABCD);

    chip_.reply = {0x01, 0x02, 0x10, 0x04, 0x05, 0x06, 0x08, 0x09, 0, 0, 0, 0, 0, 0, 0, 0};
    __si4438_get_int_status(&dev_, 0, 0, 0);
    EXPECT_EQ(r.GET_INT_STATUS.PH_PEND, 0x10);
    EXPECT_EQ(r.GET_INT_STATUS.CHIP_PEND, 0x08);
    EXPECT_THAT(Bytes(r.RAW, r.RAW + 8), ElementsAre(1, 2, 0x10, 4, 5, 6, 8, 9));
    // The same bytes in another layout.
    EXPECT_EQ(r.GET_MODEM_STATUS.CURR_RSSI, 0x10);
    EXPECT_EQ(r.FIFO_INFO.RX_FIFO_COUNT, 0x01);
    EXPECT_EQ(r.FIFO_INFO.TX_FIFO_SPACE, 0x02);
}

TEST_F(TransportTest, GetPropertyLeavesTheCommandBehindAFewValues) {
    chip_.reply = {0x08, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    __si4438_get_property(&dev_, PREAMBLE_GROUP, 1, 0x00);
    const std::uint8_t *data = dev_.si4438_reply.GET_PROPERTY.DATA;
    EXPECT_EQ(data[0], 0x08);
    EXPECT_THAT(Bytes(data + 1, data + 4), ElementsAre(PREAMBLE_GROUP, 1, 0x00));
    EXPECT_THAT(chip_.commands(), ElementsAre(ElementsAre(0x12, 0x10, 0x01, 0x00)));
    // The reply read asked for exactly one value byte.
    EXPECT_THAT(chip_.frames.back().miso, ElementsAre(0xFF, 0x08));
}

// --- List loader ------------------------------------------------------------

struct LoaderCase {
    const char *name;
    Bytes list;
    unsigned ready_polls;  ///< CTS polls answered ready; all later ones busy
    std::uint8_t irq;      ///< nIRQ level after each entry
    std::uint8_t chip_pend;
    std::uint8_t result;
    std::vector<Bytes> commands;  ///< command frames expected, in order
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const LoaderCase &c, std::ostream *os) {
    *os << c.name;
}

class LoaderTest : public TransportTest, public ::testing::WithParamInterface<LoaderCase> {};

Bytes entry(std::uint8_t n, std::uint8_t first) {
    Bytes e{static_cast<std::uint8_t>(n), 0x11, 0x20, static_cast<std::uint8_t>(n - 4), first};
    for (std::uint8_t i = 0; i < n - 4; ++i) {
        e.push_back(i);
    }
    return e;
}
Bytes cmd_of(const Bytes &e) {
    return Bytes(e.begin() + 1, e.end());
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

const Bytes kE5 = entry(5, 0x00);
const Bytes kE16 = entry(16, 0x10);
const Bytes kE17 = {17, 0x11, 0x20, 13, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes kStatusRead = {0x20, 0x18, 0x00, 0x00};
/// GET_CHIP_STATUS clearing only CMD_ERROR, before and after a list.
const Bytes kCmdErrorTake = {0x23, 0xF7};
const Bytes kPowerUp = {7, 0x02, 0x01, 0x00, 0x01, 0xC9, 0xC3, 0x80};

TEST_P(LoaderTest, LoadsUntilTheEndOrTheFirstFailure) {
    const LoaderCase &c = GetParam();
    chip_.cts_ready = [&](unsigned n) { return n < c.ready_polls; };
    chip_.irq = c.irq;
    chip_.reply = Bytes(16, 0);
    chip_.reply[0] = c.chip_pend;  // CHIP_PEND of GET_CHIP_STATUS
    chip_.reply[6] = c.chip_pend;  // CHIP_PEND of GET_INT_STATUS

    EXPECT_EQ(__si4438_config_init(&dev_, c.list.data()), c.result);
    EXPECT_EQ(chip_.commands(), c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LoaderTest,
    ::testing::Values(LoaderCase{"empty", {0x00}, 1000, 1, 0, SI446X_SUCCESS, {}},
                      LoaderCase{"sixteenBytesSentWhole",
                                 cat({kE5, kE16, {0}}),
                                 1000,
                                 1,
                                 0,
                                 SI446X_SUCCESS,
                                 {kCmdErrorTake, cmd_of(kE5), cmd_of(kE16), kCmdErrorTake}},
                      LoaderCase{"seventeenRefusedBeforeSending",
                                 cat({kE5, kE17, kE5, {0}}),
                                 1000,
                                 1,
                                 0,
                                 SI446X_COMMAND_ERROR,
                                 {kCmdErrorTake, cmd_of(kE5)}},
                      // Two polls per command (before and after it): the look at
                      // CMD_ERROR, two entries, and the third entry's wait fails.
                      LoaderCase{"chipStopsAnsweringAtTheThird",
                                 cat({kE5, kE16, kE5, kE16, {0}}),
                                 6,
                                 1,
                                 0,
                                 SI446X_CTS_TIMEOUT,
                                 {kCmdErrorTake, cmd_of(kE5), cmd_of(kE16)}},
                      LoaderCase{"commandRefused",
                                 cat({kE5, kE16, {0}}),
                                 1000,
                                 0,
                                 CMD_ERROR_PEND,
                                 SI446X_COMMAND_ERROR,
                                 {kCmdErrorTake, cmd_of(kE5), kStatusRead}},
                      // nIRQ stays high (CMD_ERROR is not on it): the look after the list tells.
                      LoaderCase{"commandRefusedWithNirqHigh",
                                 cat({kE5, kE16, {0}}),
                                 1000,
                                 1,
                                 CMD_ERROR_PEND,
                                 SI446X_COMMAND_ERROR,
                                 {kCmdErrorTake, cmd_of(kE5), cmd_of(kE16), kCmdErrorTake}},
                      LoaderCase{"otherInterruptPendingGoesOn",
                                 cat({kE5, kE16, {0}}),
                                 1000,
                                 0,
                                 CHIP_STATE_CHANGE_PEND,
                                 SI446X_SUCCESS,
                                 {kCmdErrorTake, cmd_of(kE5), kStatusRead, cmd_of(kE16),
                                  kStatusRead, kCmdErrorTake}},
                      // A chip fresh out of reset takes only POWER_UP: no look before it.
                      LoaderCase{"powerUpListLooksOnlyAfter",
                                 cat({kPowerUp, kE5, {0}}),
                                 1000,
                                 1,
                                 0,
                                 SI446X_SUCCESS,
                                 {cmd_of(kPowerUp), cmd_of(kE5), kCmdErrorTake}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TransportTest, LoaderRefusesANullList) {
    EXPECT_EQ(__si4438_config_init(&dev_, nullptr), SI4438_PARAM_ERROR);
    EXPECT_TRUE(chip_.frames.empty());
}

// --- Tables -----------------------------------------------------------------

TEST(Si4438Tables, StartUpListIsEveryCommandMacroBehindItsLength) {
    const std::vector<Bytes> commands = {
        {RF_POWER_UP},
        {RF_GPIO_PIN_CFG},
        {RF_GLOBAL_XO_TUNE_2},
        {RF_GLOBAL_CONFIG_1},
        {RF_INT_CTL_ENABLE_2},
        {RF_FRR_CTL_A_MODE_4},
        {RF_PREAMBLE_TX_LENGTH_9},
        {RF_SYNC_CONFIG_5},
        {RF_PKT_CRC_CONFIG_7},
        {RF_PKT_LEN_12},
        {RF_PKT_FIELD_2_CRC_CONFIG_12},
        {RF_PKT_FIELD_5_CRC_CONFIG_12},
        {RF_PKT_RX_FIELD_3_CRC_CONFIG_9},
        {RF_MODEM_MOD_TYPE_12},
        {RF_MODEM_FREQ_DEV_0_1},
        {RF_MODEM_TX_RAMP_DELAY_8},
        {RF_MODEM_BCR_OSR_1_9},
        {RF_MODEM_AFC_GEAR_7},
        {RF_MODEM_AGC_CONTROL_1},
        {RF_MODEM_AGC_WINDOW_SIZE_3},
        {RF_MODEM_OOK_PDTC_1},
        {RF_MODEM_OOK_CNT1_9},
        {RF_MODEM_RSSI_CONTROL_1},
        {RF_MODEM_RSSI_COMP_1},
        {RF_MODEM_CLKGEN_BAND_1},
        {RF_MODEM_CHFLT_RX1_CHFLT_COE13_7_0_12},
        {RF_MODEM_CHFLT_RX1_CHFLT_COE1_7_0_12},
        {RF_MODEM_CHFLT_RX2_CHFLT_COE7_7_0_12},
        {RF_PA_MODE_4},
        {RF_SYNTH_PFDCP_CPFF_7},
        {RF_MATCH_VALUE_1_12},
        {RF_FREQ_CONTROL_INTE_8},
    };
    Bytes expected;
    for (const Bytes &c : commands) {
        ASSERT_LE(c.size(), 16U);
        // A SET_PROPERTY carries exactly its count of values.
        if (c[0] == CMD_SET_PROPERTY) {
            ASSERT_EQ(c.size(), 4U + c[2]);
        }
        expected.push_back(static_cast<std::uint8_t>(c.size()));
        expected.insert(expected.end(), c.begin(), c.end());
    }
    expected.push_back(0);
    ASSERT_EQ(expected.size(), 364U);
    EXPECT_THAT(Radio_Configuration_Data_Array, ElementsAreArray(expected));
    // The receiver checks the CRC that the sender appends to the variable field.
    const Bytes field2 = {RF_PKT_FIELD_2_CRC_CONFIG_12};
    EXPECT_EQ(field2[4], 0x2A);
    EXPECT_EQ(__g_si4438_cfg.cfg_array, Radio_Configuration_Data_Array);
    EXPECT_EQ(__g_si4438_cfg.delay_cnt_after_reset, 0xF000);
}

/// Walks a list; every entry must be a SET_PROPERTY of its own count.
std::vector<Bytes> entries_of(const std::uint8_t *list) {
    std::vector<Bytes> out;
    while (*list != 0) {
        const std::uint8_t n = *list++;
        out.emplace_back(list, list + n);
        list += n;
    }
    return out;
}

TEST(Si4438Tables, RateListsAreWellFormedAndTheirRatesFollowFromTheirValues) {
    struct Rate {
        const std::uint8_t *list;
        double bps;
    };
    const Rate rates[9] = {
        {rate_600_config, 600},     {rate_1200_config, 1200},   {rate_2400_config, 2400},
        {rate_4800_config, 4800},   {rate_9600_config, 9600},   {rate_40k_config, 40000},
        {rate_100k_config, 100000}, {rate_200k_config, 200000}, {rate_500k_config, 500000}};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(__g_rate_tables[i], rates[i].list);
        const auto es = entries_of(rates[i].list);
        ASSERT_FALSE(es.empty());
        for (const Bytes &e : es) {
            ASSERT_EQ(e[0], CMD_SET_PROPERTY);
            ASSERT_EQ(e.size(), 4U + e[2]);
            ASSERT_TRUE(e[1] >= 0x20 && e[1] <= 0x23);
        }
        // First entry: MODEM from MOD_TYPE; data rate at 0x03..0x05, NCO at 0x06..0x09.
        const Bytes &m = es[0];
        ASSERT_EQ(m[1], MODEM);
        ASSERT_EQ(m[3], 0x00);
        EXPECT_EQ(m[4], 0x03);
        const double rate = (m[4 + 3] << 16) | (m[4 + 4] << 8) | m[4 + 5];
        const int osr_sel = (m[4 + 6] >> 2) & 0x03;
        const double osr = osr_sel == 1 ? 40 : osr_sel == 2 ? 20 : 10;
        EXPECT_DOUBLE_EQ(rate / osr, rates[i].bps);
    }
    // The 9,600 bps list is the start-up configuration's entries 14 to 30.
    const auto start = entries_of(Radio_Configuration_Data_Array);
    EXPECT_EQ(entries_of(rate_9600_config),
              std::vector<Bytes>(start.begin() + 13, start.begin() + 30));
    EXPECT_EQ(entries_of(pkt_set), std::vector<Bytes>{start[9]});
}

}  // namespace
