// The ARM engine on a bare virtual MCU: the target image boots, prints its
// banner and ticks as the cycle counts say.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "sim/arm/core.h"
#include "sim/devices.h"

namespace {

const std::filesystem::path kElf = WEXRA_TARGET_ELF_PATH;

class Capture : public sim::SerialEndpoint {
  public:
    void on_byte_from_mcu(std::uint8_t byte, sim::Time, double) override {
        text.push_back(static_cast<char>(byte));
    }
    std::string text;
};

TEST(ArmCore, RejectsWhatIsNotATargetImage) {
    sim::Kernel k;
    sim::Mcu mcu(k);
    EXPECT_THROW(sim::arm::ArmCore(mcu, "/nonexistent/wexra-bridge.elf"), std::runtime_error);
    EXPECT_THROW(sim::arm::ArmCore(mcu, "/proc/self/exe"), std::runtime_error);  // x86-64
}

TEST(ArmCore, BootsToTheBanner) {
    if (!std::filesystem::exists(kElf)) {
        GTEST_SKIP() << "no target image at " << kElf;
    }
    sim::Kernel k;
    sim::Mcu mcu(k);
    Capture line;
    mcu.usart1().attach(&line, 115200.0);
    sim::arm::ArmCore core(mcu, kElf);
    core.run_until(40 * sim::kMs);
    EXPECT_NE(line.text.find(" Start to work!\r\n"), std::string::npos) << line.text;
    // The start-up ran from the vector table: the PLL is on (100 MHz), the
    // tick runs, every cycle is somewhere, and nothing faulted.
    const auto &s = core.stats();
    EXPECT_EQ(mcu.hclk_hz(), 100e6);
    EXPECT_GT(s.entries[16 + 28], 10000U);
    EXPECT_EQ(
        s.thread_cycles + s.spin_cycles + s.sleep_cycles +
            [&s] {
                std::uint64_t h = 0;
                for (const auto c : s.handler_cycles) {
                    h += c;
                }
                return h;
            }(),
        s.cycles);
    EXPECT_EQ(s.faults, 0U);
    EXPECT_TRUE(core.active().empty() || core.active().back() >= 16U);
}

}  // namespace
