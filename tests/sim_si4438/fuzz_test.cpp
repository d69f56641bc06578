// Random traffic on the chip's two outside seams, the SPI bus and the air:
// whatever arrives, the chip keeps its invariants (and the sanitizers stay
// quiet). Seeded, so every run is the same run.
#include <gtest/gtest.h>

#include <random>

#include "../support/remote_frame.h"
#include "chip_host.h"
#include "startup_config.h"

namespace {

using chiptest::Bytes;
using chiptest::ChipHost;
using sim::ChipState;
using sim::kMs;
using sim::kUs;

void check_invariants(const sim::Si4438 &chip) {
    EXPECT_LE(chip.tx_fifo().size(), 64u);
    EXPECT_LE(chip.rx_fifo().size(), 64u);
    EXPECT_EQ(chip.ph_pend() & 0xC0, 0) << "filter bits are never raised";
}

TEST(ChipFuzz, RandomSpiFrames) {
    sim::Kernel k;
    sim::Air air;
    sim::Si4438 chip(k);
    chip.join(air, "chip");
    ChipHost host(k, chip);
    host.configure(chiptest::kStartupList);
    std::mt19937 rng(1234);
    // Mostly the commands the chip knows, with random arguments and lengths.
    const Bytes ids{0x00, 0x01, 0x02, 0x11, 0x12, 0x13, 0x14, 0x15, 0x20, 0x21,
                    0x22, 0x23, 0x31, 0x32, 0x33, 0x34, 0x44, 0x66, 0x77, 0x5A};
    for (int i = 0; i < 20000; ++i) {
        Bytes f{ids[rng() % ids.size()]};
        const std::size_t n = rng() % 18;
        for (std::size_t j = 0; j < n; ++j) {
            f.push_back(static_cast<std::uint8_t>(rng()));
        }
        if (f[0] == 0x02 && rng() % 4 != 0) {
            continue;  // keep POWER_UP rare: it costs 6 ms each time
        }
        host.frame(f);
        if (rng() % 50 == 0) {
            chip.set_sdn(true);
            k.advance_by(20 * kUs);
            chip.set_sdn(false);
        }
        k.advance_by(rng() % 200 * kUs);
        check_invariants(chip);
    }
    // Whatever happened, a reset and the start-up list bring it back.
    host.configure(chiptest::kStartupList);
    EXPECT_EQ(chip.state(), ChipState::Ready);
    EXPECT_EQ(chip.property(0x11, 0x01), 0xB4);
}

TEST(ChipFuzz, RandomFramesFromTheAir) {
    sim::Kernel k;
    sim::Air air(99);
    sim::Si4438 chip(k);
    chip.join(air, "chip");
    ChipHost host(k, chip);
    host.configure(chiptest::kStartupList);
    host.load(chiptest::kRate500kList);
    host.set_field2_crc(0x2A);
    std::mt19937 rng(4321);
    unsigned received = 0;
    for (int i = 0; i < 500; ++i) {
        if (chip.state() != ChipState::Rx) {
            host.start_rx();
        }
        sim::AirFrame f = testsupport::remote_frame(chip, {});
        f.sender = "noise";
        const std::size_t n = rng() % 80;
        for (std::size_t j = 0; j < n; ++j) {
            f.bytes.push_back(static_cast<std::uint8_t>(rng()));
        }
        if (rng() % 3 == 0 && n > 0) {
            // A well-formed packet now and then.
            const std::size_t len = std::min<std::size_t>(n, 63);
            f.bytes = chiptest::air_packet(Bytes(f.bytes.begin(), f.bytes.begin() + len));
        }
        air.inject(f, k);
        k.advance_by(2 * kMs);
        received += air.log().back().deliveries.at(0).fate == "received";
        check_invariants(chip);
        host.int_status();
    }
    EXPECT_GT(received, 100u);
}

}  // namespace
