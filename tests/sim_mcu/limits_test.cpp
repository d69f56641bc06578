// The clock tree held to the part's limits, and costs in core cycles.
#include <gmock/gmock.h>

#include <string>

#include "mcu_fixture.h"
#include "sim/mcu/clock_limits.h"

namespace mcu_test {
namespace {

using sim::kNs;

// The board's clock set-up step by step (as SystemInit does it), with one
// setting changed per case.
struct ClockSetup {
    const char *name;
    std::uint32_t pllcfgr;  ///< the board: M 16, N 400, P 4, Q 7 (VCO 400 MHz)
    std::uint32_t ppre;     ///< CFGR PPRE1/PPRE2 bits; the board: APB1 /2
    std::uint32_t vos;      ///< the board: scale 1
    std::uint32_t acr;      ///< the board: 3 wait states, prefetch, caches
    double vdd;
    const char *fault;  ///< part of the McuFault's message; nullptr: in the limits
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const ClockSetup &c, std::ostream *os) {
    *os << c.name;
}

constexpr std::uint32_t kBoardPll = 0x07016410U;
constexpr std::uint32_t kApb1Div2 = 4U << 10;
// P is encoded as P/2 - 1, so p must be even and at least 2: P 4 gives 1 in bits 17:16. pll(16,
// 400, 4, 7) is 0x10 | 0x6400 | 0x10000 | 0x07000000, the same as kBoardPll.
constexpr std::uint32_t pll(std::uint32_t m, std::uint32_t n, std::uint32_t p, std::uint32_t q) {
    return m | (n << 6) | (((p / 2) - 1) << 16) | (q << 24);
}

class ClockLimitsTest : public McuTest, public ::testing::WithParamInterface<ClockSetup> {
  protected:
    // The order matters: supply, voltage scale and prescalers are settled while the core still
    // runs from HSI, and the switch to the PLL comes last. A setting outside the limits ends the
    // sequence early with a McuFault.
    void set_up(const ClockSetup &c) {
        mcu.set_supply_voltage(c.vdd);
        // PWR ignores writes while its clock is gated, so without this bit the scale written next
        // would be lost.
        set_bits(RCC_APB1ENR, 1U << 28);
        // The scale field has to be written before PLLON, because it is frozen while the PLL runs.
        wr(PWR_CR, (rd(PWR_CR) & ~(3U << 14)) | (c.vos << 14));
        wr(RCC_CFGR, rd(RCC_CFGR) | c.ppre);
        wr(RCC_PLLCFGR, c.pllcfgr);
        set_bits(RCC_CR, 1U << 24);
        // Each read takes simulated time, so polling alone brings the clock to the lock instant.
        while ((rd(RCC_CR) & (1U << 25)) == 0) {
        }
        wait_vos_ready();
        wr(FLASH_ACR, c.acr);
        (void)rd(FLASH_ACR);
        // SW is replaced, not ORed, while the prescaler bits written above are kept.
        wr(RCC_CFGR, (rd(RCC_CFGR) & ~3U) | 2U);
    }
};

TEST_P(ClockLimitsTest, OutsideTheLimitsTheRunStopsWithTheReason) {
    const ClockSetup &c = GetParam();
    if (c.fault == nullptr) {
        EXPECT_NO_THROW(set_up(c));
        EXPECT_EQ(rd(RCC_CFGR) & 0xCU, 0x8U) << "running from the PLL";
        return;
    }
    try {
        set_up(c);
        // Reached only if the whole set-up ran without a fault; ADD_FAILURE records that without
        // throwing.
        ADD_FAILURE() << "accepted";
    } catch (const sim::McuFault &e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.fault));
    }
}

// Most cases bend one setting so that one limit is at stake. Scale field values 3, 2 and 1 mean
// regulator scales 1, 2 and 3. VcoInput4MHz has 16 / 4 = 4 MHz at the input, yet 4 * 100 = 400 MHz
// keeps the VCO in range. Sysclk200 gets 400 / 2 = 200 MHz and divides APB1 by 4 and APB2 by 2,
// leaving 50 and 100 MHz there. The names become test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Setups, ClockLimitsTest,
    ::testing::Values(
        ClockSetup{"Board", kBoardPll, kApb1Div2, 3, 0x703, 3.3, nullptr},
        ClockSetup{"ZeroWaitStates", kBoardPll, kApb1Div2, 3, 0x700, 3.3,
                   "HCLK 100 MHz with 0 flash wait states: at 3.3 V the flash needs 3"},
        ClockSetup{"TwoWaitStates", kBoardPll, kApb1Div2, 3, 0x702, 3.3, "the flash needs 3"},
        ClockSetup{"LowSupplyNeedsFour", kBoardPll, kApb1Div2, 3, 0x703, 2.5, "needs 4"},
        ClockSetup{"LowSupplyWithFour", kBoardPll, kApb1Div2, 3, 0x704, 2.5, nullptr},
        ClockSetup{"Scale1NeverSelected", kBoardPll, kApb1Div2, 2, 0x703, 3.3,
                   "HCLK 100 MHz is above the 84 MHz of regulator scale 2"},
        ClockSetup{"Scale3", kBoardPll, kApb1Div2, 1, 0x703, 3.3, "64 MHz of regulator scale 3"},
        ClockSetup{"Scale2At84MHz", pll(16, 336, 4, 7), kApb1Div2, 2, 0x702, 3.3, nullptr},
        ClockSetup{"Apb1Undivided", kBoardPll, 0, 3, 0x703, 3.3,
                   "PCLK1 100 MHz is above the APB1 maximum of 50 MHz"},
        ClockSetup{"Vco864", pll(8, 432, 2, 9), kApb1Div2, 3, 0x703, 3.3,
                   "PLL VCO 864 MHz is outside 100-432 MHz"},
        ClockSetup{"VcoInput4MHz", pll(4, 100, 4, 4), kApb1Div2, 3, 0x703, 3.3,
                   "PLL VCO input 4 MHz is outside 1-2 MHz"},
        ClockSetup{"PllqOne", pll(16, 400, 4, 1), kApb1Div2, 3, 0x703, 3.3, "PLLQ 1"},
        ClockSetup{"Sysclk200", pll(16, 400, 2, 9), 5U << 10 | 4U << 13, 3, 0x707, 3.3,
                   "SYSCLK 200 MHz is above the part's 100 MHz"}),
    [](const ::testing::TestParamInfo<ClockSetup> &i) { return std::string(i.param.name); });

TEST_F(McuTest, FewerWaitStatesAtFullSpeedStopTheRun) {
    clock_100mhz();
    // The limits are checked on a write to FLASH_ACR too, not just at the clock switch: 2 wait
    // states are too few for the running 100 MHz.
    EXPECT_THROW(wr(FLASH_ACR, 0x702), sim::McuFault);
}

TEST_F(McuTest, VoltageScaleTakesEffectOnlyWithThePllOn) {
    set_bits(RCC_APB1ENR, 1U << 28);
    // The second argument is the field value and the result is the scale: a 3 acts as scale 3
    // until the PLL is on, then as scale 1.
    EXPECT_EQ(sim::effective_scale(false, 3), 3);
    EXPECT_EQ(sim::effective_scale(true, 3), 1);
    wr(PWR_CR, rd(PWR_CR) | (3U << 14));
    EXPECT_EQ((rd(PWR_CR) >> 14) & 3U, 3U) << "written while the PLL is off";
    clock_100mhz();
    // This write is dropped without a fault, and the field still reads 3.
    wr(PWR_CR, rd(PWR_CR) & ~(3U << 14));
    EXPECT_EQ((rd(PWR_CR) >> 14) & 3U, 3U) << "frozen while the PLL runs";
}

// At 3.3 V each wait state covers another 30 MHz, upper edge included: 30 needs 0, 31 needs 1, 90
// still 2 and 100 needs 3. A lower supply narrows the steps, so 100 MHz takes 4 at 2.5 V and 6 at
// 1.8 V.
TEST(FlashWaitStates, ByHclkAndSupply) {
    struct Case {
        double mhz, vdd;
        unsigned ws;
    };
    for (const Case c :
         {Case{16, 3.3, 0}, Case{30, 3.3, 0}, Case{31, 3.3, 1}, Case{64, 3.3, 1}, Case{84, 3.3, 2},
          Case{90, 3.3, 2}, Case{100, 3.3, 3}, Case{100, 2.5, 4}, Case{96, 2.5, 3},
          Case{100, 2.2, 5}, Case{100, 1.8, 6}, Case{16, 1.8, 0}}) {
        EXPECT_EQ(sim::flash_wait_states(c.mhz * 1e6, c.vdd), c.ws) << c.mhz << " MHz " << c.vdd;
    }
}

// ------------------------------------------------------------------ costs

TEST_F(McuTest, AccessesCostCoreCyclesAtTheClockInEffect) {
    sim::Time t0 = kernel.now();
    rd(RCC_CR);
    EXPECT_EQ(kernel.now() - t0, 125 * kNs) << "two cycles of the 16 MHz HSI";
    t0 = kernel.now();
    core(WEXRA_CORE_NOP);
    EXPECT_EQ(kernel.now() - t0, 125 * kNs);
    clock_100mhz();
    t0 = kernel.now();
    rd(RCC_CR);
    // Two points in one line, a read and a write; with the read before and the NOP after, that
    // makes 4 * 2 cycles * 10 ns = 80 ns.
    wr(RCC_CFGR, rd(RCC_CFGR));
    core(WEXRA_CORE_NOP);
    EXPECT_EQ(kernel.now() - t0, 80 * kNs) << "two cycles at 100 MHz per point";
    wr(RCC_CFGR, rd(RCC_CFGR) | (8U << 4));  // AHB /2: 50 MHz
    // Taken after the prescaler write so that its own cost stays out. The read then takes 2 * 20
    // ns, which shows that cost follows HCLK, not the unchanged 100 MHz SYSCLK.
    t0 = kernel.now();
    rd(RCC_CR);
    EXPECT_EQ(kernel.now() - t0, 40 * kNs);
}

TEST_F(McuTest, ExceptionEntryAndReturnCostCoreCycles) {
    enable_irq(kExti4Irq, 1, 0);
    sim::Time in_handler = 0;
    bind(kExti4Irq, [&] { in_handler = kernel.now(); });
    const sim::Time t0 = kernel.now();
    wr(NVIC_ISPR, 1U << kExti4Irq);  // 2 cycles, entry 12, return 10 at 16 MHz
    // A cycle is 62.5 ns, so the product is halved last to stay in whole numbers: 14 cycles are
    // 875 ns and 24 are 1500 ns. The handler makes no access and adds no time, and the write
    // returns only after the handler has finished.
    EXPECT_EQ(in_handler - t0, (2 + 12) * 125 * kNs / 2);
    EXPECT_EQ(kernel.now() - t0, (2 + 12 + 10) * 125 * kNs / 2);
}

}  // namespace
}  // namespace mcu_test
