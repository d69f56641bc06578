// RF parameters decoded from the properties the driver writes: carrier,
// the nine data rates and deviations, PA levels, CW, battery ADC, RSSI.
#include <gtest/gtest.h>

#include "chip_host.h"
#include "startup_config.h"

namespace {

using chiptest::Bytes;
using chiptest::ChipHost;
using sim::ChipState;
using sim::kMs;

// Each test gets a fresh kernel, chip and host, and SetUp loads the start-up list before the body
// runs, so a test only writes the properties it wants to change.
class ChipRf : public ::testing::Test {
  protected:
    void SetUp() override { host.configure(chiptest::kStartupList); }
    // Declaration order matters: the chip is built on the kernel and the host on both, so the
    // kernel must be constructed first and destroyed last.
    sim::Kernel k;
    sim::Si4438 chip{k};
    ChipHost host{k, chip};
};

TEST_F(ChipRf, CarrierFromFreqControl) {
    EXPECT_NEAR(chip.carrier_hz(), 420'000'000.0, 1.0) << "start-up carrier";
    struct Case {
        Bytes fc;
        double hz;
    };
    // The carrier is (integer byte + fraction / 2^19) * 7.5 MHz. For 433 MHz, 0x38 is 56 and
    // 0x0DDDDD / 2^19 is about 1.7333, so 57.7333 * 7.5 MHz gives 433 MHz.
    const Case cases[] = {
        {{0x38, 0x0D, 0xDD, 0xDD}, 433'000'000.0},
        {{0x37, 0x0D, 0x55, 0x55}, 425'000'000.0},
        {{0x45, 0x08, 0x00, 0x00}, 525'000'000.0},
        {{0x37, 0x08, 0x00, 0x00}, 420'000'000.0},
    };
    for (const Case &c : cases) {
        host.set_property(0x40, 0x00, c.fc);
        // The fraction's resolution is 7.5 MHz / 2^19, about 14 Hz.
        EXPECT_NEAR(chip.carrier_hz(), c.hz, 15.0) << std::hex << int{c.fc[0]};
    }
    // Another output divider moves the carrier: band 0 divides by 4.
    host.set_property(0x20, 0x51, {0x08});
    // The last table row left 420 MHz set. Dividing by 4 instead of 8 doubles the step to 15 MHz,
    // and 56 * 15 MHz is 840 MHz, so reordering the rows would change this expectation.
    EXPECT_NEAR(chip.carrier_hz(), 840'000'000.0, 15.0);
}

TEST_F(ChipRf, NineDataRatesAndDeviations) {
    struct Case {
        std::uint32_t rate_value, nco, dev_value;
        double bps, dev_hz;
    };
    // The bit rate is rate_value divided by the oversampling that the top bits of nco select: 40
    // for 0x05..., 20 for 0x09... and 10 for 0x01.... For example 0x0C3500 is 800000, and 800000 /
    // 20 is 40000. The deviation is dev_value times about 14.305 Hz, so 0x15 (21) gives 300.4 Hz;
    // that step depends on the start-up output divider.
    const Case cases[] = {
        {0x005DC0, 0x05C9C380, 0x000015, 600, 300.4},
        {0x00BB80, 0x05C9C380, 0x00002A, 1200, 600.8},
        {0x017700, 0x05C9C380, 0x000054, 2400, 1201.6},
        {0x02EE00, 0x05C9C380, 0x0000A8, 4800, 2403.3},
        {0x05DC00, 0x05C9C380, 0x000150, 9600, 4806.5},
        {0x0C3500, 0x09C9C380, 0x000576, 40000, 19998.6},
        {0x1E8480, 0x09C9C380, 0x000DA7, 100000, 49996.4},
        {0x3D0900, 0x09C9C380, 0x001B4F, 200000, 100007.1},
        {0x4C4B40, 0x01C9C380, 0x004444, 500000, 249996.2},
    };
    for (const Case &c : cases) {
        // Rate, NCO and deviation sit in ten consecutive property bytes, high byte first, so one
        // write replaces all three and nothing carries over from the previous row.
        host.set_property(
            0x20, 0x03,
            {static_cast<std::uint8_t>(c.rate_value >> 16),
             static_cast<std::uint8_t>(c.rate_value >> 8), static_cast<std::uint8_t>(c.rate_value),
             static_cast<std::uint8_t>(c.nco >> 24), static_cast<std::uint8_t>(c.nco >> 16),
             static_cast<std::uint8_t>(c.nco >> 8), static_cast<std::uint8_t>(c.nco),
             static_cast<std::uint8_t>(c.dev_value >> 16),
             static_cast<std::uint8_t>(c.dev_value >> 8), static_cast<std::uint8_t>(c.dev_value)});
        EXPECT_NEAR(chip.bit_rate(), c.bps, 1e-6) << c.bps;
        EXPECT_NEAR(chip.deviation_hz(), c.dev_hz, 0.1) << c.bps;
    }
}

TEST_F(ChipRf, RateTableLoadsAsTheDriverDoes) {
    EXPECT_NEAR(chip.bit_rate(), 9600.0, 1e-6);
    host.load(chiptest::kRate500kList);
    EXPECT_NEAR(chip.bit_rate(), 500000.0, 1e-6);
    EXPECT_NEAR(chip.deviation_hz(), 249996.2, 0.1);
    // A property from group 0x22 shows that the list was applied beyond the modem settings in
    // group 0x20.
    EXPECT_EQ(chip.property(0x22, 0x03), 0x5D);
}

TEST_F(ChipRf, PaLevelToOutputPower) {
    struct Case {
        std::uint8_t lvl;
        double dbm;
    };
    // The last two rows check linear interpolation between neighbouring levels: 3 lies halfway
    // between 2 and 4, giving (-12.3 - 6.03) / 2 = -9.165, and 85 lies 43/85 of the way from 42 to
    // 127.
    const Case cases[] = {
        {1, -18.95}, {2, -12.3},  {4, -6.03},  {7, -2.917}, {13, 4.54},
        {23, 9.63},  {42, 14.65}, {127, 20.0}, {3, -9.165}, {85, 14.65 + 5.35 * 43.0 / 85.0}};
    for (const Case &c : cases) {
        host.set_property(0x22, 0x00, {0x08, c.lvl, 0x00, 0x3D});
        EXPECT_NEAR(chip.tx_power_dbm(), c.dbm, 1e-9) << int{c.lvl};
    }
}

TEST_F(ChipRf, ContinuousWaveSendsNoPacket) {
    host.set_property(0x20, 0x00, {0x10});
    EXPECT_TRUE(chip.cw_mode());
    host.int_status();
    host.cmd({0x34, 0x07});
    EXPECT_EQ(chip.state(), ChipState::Tx);
    k.advance_by(100 * kMs);
    EXPECT_EQ(chip.state(), ChipState::Tx) << "the carrier stays on";
    // Bit 0x20 is the packet-sent flag, which must stay clear because a bare carrier has no packet
    // end.
    EXPECT_EQ(chip.ph_pend() & 0x20, 0);
    host.cmd({0x34, 0x03});
    EXPECT_EQ(chip.state(), ChipState::Ready);
    host.set_property(0x20, 0x00, {0x03});
    EXPECT_FALSE(chip.cw_mode());
}

TEST_F(ChipRf, BatteryAdcFollowsTheSupply) {
    struct Case {
        double volts;
        unsigned adc;
    };
    // The expected reading is volts * 1280 / 3, so 2.34375 V gives exactly 1000.
    for (const Case &c : {Case{3.0, 1280}, Case{2.34375, 1000}, Case{3.6, 1536}}) {
        chip.set_supply_volts(c.volts);
        const Bytes r = host.cmd({0x14, 0x08, 0xA9}, 6);
        // The battery value is the second 16-bit field of the reply, high byte first; the fields
        // around it stay zero because only the battery was requested.
        EXPECT_EQ((unsigned{r[2]} << 8) | r[3], c.adc) << c.volts;
        EXPECT_EQ(r[0], 0);
        EXPECT_EQ(r[4], 0) << "temperature not asked for";
    }
}

TEST_F(ChipRf, RssiReadsTheNoiseFloorInRx) {
    host.start_rx();
    ASSERT_EQ(chip.state(), ChipState::Rx);
    // -125 dBm with MODEM_RSSI_COMP 0x40: 2 * (-125 + 64 + 70) = 18.
    EXPECT_EQ(host.cmd({0x22, 0x00}, 8)[2], 18);
    host.set_property(0x20, 0x4E, {0x4A});
    // 0x4A is 10 above 0x40 and the reading counts half decibels, so it rises by 20: 2 * (-125 +
    // 74 + 70) = 38.
    EXPECT_EQ(host.cmd({0x22, 0x00}, 8)[2], 38) << "compensation shifts the reading";
}

}  // namespace

namespace {

TEST_F(ChipRf, ReceiveRateFromTheBitClockRecovery) {
    // Decimation (MODEM_DECIMATION_CFG1/0) and BCR_NCO_OFFSET as the nine rate
    // tables load them; the 4800 table keeps the decimation of the one before.
    struct Case {
        std::uint8_t cfg1, cfg0;
        std::uint32_t nco;
        double bps;
    };
    // The rate is 30 MHz * nco / 2^25 / decimation. The high digit of cfg1 gives a factor of 16
    // for 0x70, 4 for 0x20, 2 for 0x10 and 1 for 0x00; cfg0 adds 3 for 0x1_, 2 for 0x20 and 1 for
    // 0x30. For 9600, 0x053E2D gives about 307200, divided by 16 * 2.
    const Case cases[] = {
        {0x70, 0x11, 0x007DD4, 600},    {0x70, 0x10, 0x00FBA9, 1200},
        {0x70, 0x10, 0x01F751, 2400},   {0x70, 0x20, 0x029F17, 4800},
        {0x70, 0x20, 0x053E2D, 9600},   {0x20, 0x20, 0x05761A, 40000},
        {0x10, 0x20, 0x06D3A0, 100000}, {0x00, 0x20, 0x06D3A0, 200000},
        {0x00, 0x30, 0x088889, 500000},
    };
    for (const Case &c : cases) {
        host.set_property(0x20, 0x1E, {c.cfg1, c.cfg0});
        host.set_property(
            0x20, 0x24,
            {static_cast<std::uint8_t>(c.nco >> 16), static_cast<std::uint8_t>(c.nco >> 8),
             static_cast<std::uint8_t>(c.nco)});
        // The tolerance is relative, 0.1 % of the rate, because the rows span 600 to 500000 bit/s.
        EXPECT_NEAR(chip.rx_bit_rate(), c.bps, c.bps * 1e-3) << c.bps;
    }
    // The transmit rate is another setting: changing it leaves the receiver as it was.
    const double rx = chip.rx_bit_rate();
    // Only the three rate bytes are written, so the NCO bytes keep their start-up value and the
    // divisor stays 40.
    host.set_property(0x20, 0x03,
                      {0x0F, 0x42, 0x40});  // 1e6 / 40 (oversampling of the start-up NCO)
    EXPECT_NEAR(chip.bit_rate(), 25000.0, 1e-6);
    EXPECT_DOUBLE_EQ(chip.rx_bit_rate(), rx);
}

// This does not use the ChipRf fixture, whose SetUp would overwrite the reset values under test
// with the start-up list.
TEST(ChipRfDefaults, ReceiveRateAfterResetMatchesTheTransmitRate) {
    sim::Kernel k;
    sim::Si4438 chip{k};
    ChipHost host{k, chip};
    host.power_up();
    EXPECT_NEAR(chip.bit_rate(), 100000.0, 1e-6);
    EXPECT_NEAR(chip.rx_bit_rate(), 100000.0, 1.0);
}

}  // namespace
