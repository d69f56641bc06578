// Wake-up timer and low-duty-cycle receive windows from the GLOBAL
// properties the driver programs.
#include <gtest/gtest.h>

#include "chip_host.h"
#include "startup_config.h"

namespace {

using chiptest::Bytes;
using chiptest::ChipHost;
using sim::ChipState;
using sim::kMs;
using sim::kSec;
using sim::kUs;

class ChipWut : public ::testing::Test {
  protected:
    void SetUp() override {
        host.configure(chiptest::kStartupList);
        host.load(chiptest::kRate500kList);
        host.set_frequency(433e6);
        host.start_rx();  // next states for the windows
        chip.join(air, "node");
    }
    /// The driver's programming of {wut_ms 1000, ldc_ms 10}, then switch-on.
    /// Returns when the switch-on was executed (the end of its NSEL frame).
    sim::Time program(std::uint8_t clk_cfg, std::uint8_t wut_config) {
        host.set_property(0x00, 0x01, {clk_cfg});
        host.set_property(0x00, 0x04, {0x71, 0x10, 0x00, 0x61, 0x29, 0x00});
        host.set_property(0x00, 0x04, {wut_config});
        const auto &log = chip.transactions();
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->mosi == Bytes{0x11, 0x00, 0x01, 0x04, wut_config}) {
                return it->end;
            }
        }
        return 0;
    }
    sim::AirFrame frame_at(sim::Time start) {
        sim::AirFrame f;
        f.sender = "remote";
        f.start = start;
        f.carrier_hz = chip.carrier_hz();
        f.bit_rate = chip.bit_rate();
        f.deviation_hz = chip.deviation_hz();
        f.power_dbm = 0;
        f.sync = {0xB4, 0x2B};
        f.bytes = chiptest::air_packet({1, 2, 3});
        return f;
    }

    sim::Kernel k;
    sim::Air air;
    sim::Si4438 chip{k};
    ChipHost host{k, chip};
};

TEST_F(ChipWut, SleepingChipListensInWindows) {
    const sim::Time t0 = program(0x01, 0x73);
    host.cmd({0x34, 0x01});
    // The CTS poll after CHANGE_STATE woke it into SPI_ACTIVE; the timer
    // cycles it from there too.
    EXPECT_EQ(chip.state(), ChipState::SpiActive);
    chip.clear_transactions();
    const std::size_t before = chip.rx_intervals().size();
    k.advance_to(t0 + 3 * kSec + 500 * kMs);
    const auto iv = chip.rx_intervals();
    ASSERT_EQ(iv.size() - before, 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Period 4 * 4096 * 2 / 32768 = 1 s; window 41 * 4 * 2 / 32768 s = 10.0 ms,
        // of which the synthesizer takes the first 100 us.
        const auto [s, e] = iv[before + i];
        const sim::Time wake = t0 + (i + 1) * kSec;
        EXPECT_NEAR(static_cast<double>(s), static_cast<double>(wake + 100 * kUs), 1000.0);
        EXPECT_NEAR(static_cast<double>(e - wake), 41.0 * 8 / 32768 * 1e9, 1000.0);
    }
    EXPECT_EQ(chip.state(), ChipState::Sleep);
    EXPECT_EQ(chip.chip_pend() & 0x01, 0x01) << "WUT latched";
}

TEST_F(ChipWut, NoWindowsWithoutClockOrEnable) {
    struct Case {
        std::uint8_t clk, config;
    };
    for (const Case c : {Case{0x00, 0x73}, Case{0x01, 0x71}, Case{0x01, 0x33}}) {
        program(c.clk, c.config);
        host.cmd({0x34, 0x01});
        const std::size_t before = chip.rx_intervals().size();
        k.advance_by(2500 * kMs);
        EXPECT_EQ(chip.rx_intervals().size(), before)
            << "clk " << int{c.clk} << " config " << std::hex << int{c.config};
    }
}

TEST_F(ChipWut, FrameHeardOnlyInsideAWindow) {
    const sim::Time t0 = program(0x01, 0x73);
    host.cmd({0x34, 0x01});
    // 128 bits at 500 kbit/s: 256 us.
    air.inject(frame_at(t0 + 500 * kMs), k);             // between windows
    air.inject(frame_at(t0 + 2 * kSec + 200 * kUs), k);  // inside the window at 2 s
    k.advance_to(t0 + 2500 * kMs);
    ASSERT_EQ(air.log().size(), 2u);
    ASSERT_EQ(air.log()[0].deliveries.size(), 1u);
    EXPECT_EQ(air.log()[0].deliveries[0].fate, "not_listening");
    ASSERT_EQ(air.log()[1].deliveries.size(), 1u);
    EXPECT_EQ(air.log()[1].deliveries[0].fate, "received");
    EXPECT_EQ(chip.rx_fifo(), (Bytes{1, 2, 3}));
    EXPECT_EQ(chip.state(), ChipState::Ready) << "a valid packet ends the cycle in READY";
}

}  // namespace
