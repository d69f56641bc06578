// GPIO, EXTI, TIM2, USART1 and SPI2 through the bus.
#include <cmath>

#include "mcu_fixture.h"

namespace mcu_test {
namespace {

using sim::kMs;
using sim::kNs;
using sim::kUs;

// Turns on the clocks of ports A, B and C before a test body runs, and gives the tests
// read-modify-write helpers for the two-bit-per-pin registers.
class GpioTest : public McuTest {
  protected:
    // Bits 0 to 2 are the clock enables of GPIOA, GPIOB and GPIOC.
    GpioTest() { wr(RCC_AHB1ENR, 0x7); }
    // Clears the pin's two-bit field, then ORs in `m`. For pin 5 and m = 1, bits 10 and 11 are
    // cleared and bit 10 is set. `m` is not masked, so it must be 0 to 3 or it spills into the
    // next pins.
    void mode(std::uint32_t port, int pin, unsigned m) {
        wr(port + MODER, (rd(port + MODER) & ~(3U << (2 * pin))) | (m << (2 * pin)));
    }
    // Works like mode() on PUPDR: 0 is no pull, 1 pull-up, 2 pull-down. `p` must stay within two
    // bits.
    void pull(std::uint32_t port, int pin, unsigned p) {
        wr(port + PUPDR, (rd(port + PUPDR) & ~(3U << (2 * pin))) | (p << (2 * pin)));
    }
};

TEST_F(GpioTest, ResetValuesKeepTheDebugPins) {
    // The top six bits are 10 10 10, so PA13, PA14 and PA15 start in alternate mode. A plain write
    // of the whole register would drop them, which is why the helpers read first.
    EXPECT_EQ(rd(GPIOA + MODER), 0xA8000000U);
    // From the top, 01 10 01: pull-up on PA15, pull-down on PA14, pull-up on PA13.
    EXPECT_EQ(rd(GPIOA + PUPDR), 0x64000000U);
    // Bits 7 and 9 are set, which puts PB3 and PB4 in alternate mode.
    EXPECT_EQ(rd(GPIOB + MODER), 0x00000280U);
    EXPECT_EQ(rd(GPIOC + MODER), 0U);
    EXPECT_EQ(mcu.gpio('A').mode(13), sim::PinMode::Alternate);
    EXPECT_EQ(mcu.gpio('C').mode(4), sim::PinMode::Input);
}

TEST_F(GpioTest, BsrrSetsAndResetsInOneWriteWithSetWinning) {
    mode(GPIOA, 5, 1);
    mode(GPIOA, 6, 1);
    mode(GPIOA, 7, 1);
    wr(GPIOA + BSRR, (1U << 6) | (1U << 7));
    EXPECT_EQ(rd(GPIOA + ODR), 0xC0U);
    // The upper half resets and the lower half sets: from 0xC0, bit 7 goes, bit 5 comes and the
    // unnamed bit 6 stays, giving 0x60.
    wr(GPIOA + BSRR, (1U << (16 + 7)) | (1U << 5));
    EXPECT_EQ(rd(GPIOA + ODR), 0x60U);
    wr(GPIOA + BSRR, (1U << (16 + 5)) | (1U << 5));  // both: set wins
    EXPECT_EQ(rd(GPIOA + ODR), 0x60U);
    // BSRR is write-only and holds no state; the result shows up in ODR alone.
    EXPECT_EQ(rd(GPIOA + BSRR), 0U);
    EXPECT_EQ(rd(GPIOA + IDR) & 0xE0U, 0x60U);
    EXPECT_TRUE(mcu.gpio('A').pin_level(6));
    EXPECT_FALSE(mcu.gpio('A').pin_level(7));
}

TEST_F(GpioTest, IdrShowsDrivesPullsAndOutputs) {
    struct Case {
        const char *what;
        unsigned mode, pull;
        int drive;  // -1 none, else level
        bool odr, open_drain, want;
    };
    // Each row sets mode, pull, output type, ODR and outside drive afresh, so rows don't depend on
    // their order. In output rows a push-pull stage beats the outside drive, while an open-drain
    // stage with ODR 1 lets the pull or the drive decide.
    const Case cases[] = {
        {"input floating", 0, 0, -1, false, false, false},
        {"input pull-up", 0, 1, -1, false, false, true},
        {"input pull-down", 0, 2, -1, false, false, false},
        {"input driven low over pull-up", 0, 1, 0, false, false, false},
        {"input driven high", 0, 0, 1, false, false, true},
        {"output high wins over drive", 1, 0, 0, true, false, true},
        {"output low", 1, 1, 1, false, false, false},
        {"open drain released, pull-up", 1, 1, -1, true, true, true},
        {"open drain released, driven low", 1, 1, 0, true, true, false},
        {"open drain pulling low", 1, 1, 1, false, true, false},
        {"analog reads 0", 3, 1, 1, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mode(GPIOC, 4, c.mode);
        pull(GPIOC, 4, c.pull);
        wr(GPIOC + OTYPER, c.open_drain ? (1U << 4) : 0U);
        // Bit 20 is the reset half for pin 4 (16 + 4), so both branches write a definite ODR level
        // and nothing carries over from the row before.
        wr(GPIOC + BSRR, c.odr ? (1U << 4) : (1U << 20));
        if (c.drive < 0) {
            // An outside drive lasts until it is released, so a row without one must undo the
            // drive of an earlier row.
            mcu.gpio('C').release(4);
        } else {
            mcu.gpio('C').drive(4, c.drive != 0);
        }
        EXPECT_EQ((rd(GPIOC + IDR) >> 4) & 1U, c.want ? 1U : 0U);
    }
}

TEST_F(GpioTest, OutputHooksFireOnLevelChangesOnly) {
    std::vector<bool> seen;
    // Registered while the pin is still an input, so the later switch to output is itself seen as
    // a change.
    mcu.gpio('A').on_output(6, [&](bool high) { seen.push_back(high); });
    wr(GPIOA + BSRR, 1U << 6);  // still an input: no hook
    EXPECT_TRUE(seen.empty());
    mode(GPIOA, 6, 1);  // becomes an output driving its ODR 1
    wr(GPIOA + BSRR, 1U << 6);
    wr(GPIOA + BSRR, 1U << 22);
    wr(GPIOA + BSRR, 1U << 22);
    wr(GPIOA + BSRR, 1U << 7);  // other pin
    // One `true` from the mode switch, because ODR already held 1, and one `false` from the first
    // reset. The repeated set, the repeated reset and the write to pin 7 add nothing.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(GpioTest, AlternateFunctionRouting) {
    route(GPIOB, 13, 5);
    route(GPIOA, 9, 7);
    EXPECT_EQ(mcu.gpio('B').mode(13), sim::PinMode::Alternate);
    EXPECT_EQ(mcu.gpio('B').af(13), 5);
    EXPECT_TRUE(mcu.gpio('B').routed(13, 5));
    // PB14 was never routed, so asking for the same function number on the neighbouring pin must
    // fail.
    EXPECT_FALSE(mcu.gpio('B').routed(14, 5));
    EXPECT_EQ(mcu.gpio('A').af(9), 7);
    // Pin 9 is the second pin of the high register: 4 * (9 % 8) = 4, hence the shift.
    EXPECT_EQ(rd(GPIOA + AFRH), 7U << 4);
    EXPECT_TRUE(mcu.gpio('A').pin_level(9));  // TX idles high
}

// A model's hook may raise an interrupt; the handler runs after the access
// that caused it has completed, never inside the hook.
TEST_F(GpioTest, InterruptRaisedInAHookIsTakenAfterTheAccess) {
    // Bit 14 clocks SYSCFG, which must run before the EXTICR write that follows can select a port.
    set_bits(RCC_APB2ENR, 1U << 14);
    wr(SYSCFG_EXTICR2, 0x2);
    wr(EXTI_IMR, 1U << 4);
    wr(EXTI_FTSR, 1U << 4);
    // Raises the line first, so that the later low level is a real falling edge. This rising edge
    // is not selected and pends nothing.
    mcu.gpio('C').drive(4, true);
    enable_irq(kExti4Irq, 1, 0);
    // The handler must clear the EXTI bit, or the request stays up and the handler is entered
    // again.
    bind(kExti4Irq, [&] { wr(EXTI_PR, 1U << 4); });
    mode(GPIOA, 6, 1);
    // Starts as true so that a hook that never runs fails the test instead of passing it
    // unnoticed.
    bool ran_inside_hook = true;
    mcu.gpio('A').on_output(6, [&](bool high) {
        if (!high) {
            mcu.gpio('C').drive(4, false);  // the chip answers the select at once
            ran_inside_hook = !log.entries.empty();
        }
    });
    wr(GPIOA + BSRR, 1U << 6);
    wr(GPIOA + BSRR, 1U << 22);
    EXPECT_FALSE(ran_inside_hook);
    EXPECT_EQ(log.entries, std::vector<int>{kExti4Irq});
}

// ------------------------------------------------------------------ EXTI

class ExtiTest : public GpioTest {
  protected:
    // The port clocks come from GpioTest. PC4 is left high with no edge selected yet, so a test
    // only has to drive it low to make a falling edge.
    ExtiTest() {
        set_bits(RCC_APB2ENR, 1U << 14);
        wr(SYSCFG_EXTICR2, 0x2);  // line 4 from port C
        mcu.gpio('C').drive(4, true);
    }
};

TEST_F(ExtiTest, SelectedEdgePendsTheLineAndItsInterrupt) {
    wr(EXTI_IMR, 1U << 4);
    wr(EXTI_FTSR, 1U << 4);
    mcu.gpio('C').drive(4, false);
    EXPECT_EQ(rd(EXTI_PR), 1U << 4);
    // The channel is not enabled in the NVIC here, so the request stays visible as pending instead
    // of being taken by a handler.
    EXPECT_TRUE(mcu.irq_pending(kExti4Irq));
    // Cleared by writing 1; a rising edge is not selected.
    wr(EXTI_PR, 1U << 4);
    EXPECT_EQ(rd(EXTI_PR), 0U);
    mcu.gpio('C').drive(4, true);
    EXPECT_EQ(rd(EXTI_PR), 0U);
    // Writing 0 changes nothing.
    mcu.gpio('C').drive(4, false);
    // PR is write-1-to-clear, so a zero leaves the bit set by the falling edge just above.
    wr(EXTI_PR, 0);
    EXPECT_EQ(rd(EXTI_PR), 1U << 4);
}

TEST_F(ExtiTest, NoPendingWhenMaskedOtherPortOrWrongEdge) {
    struct Case {
        const char *what;
        std::uint32_t imr, rtsr, ftsr, exticr;
        bool fall;
    };
    const Case cases[] = {
        {"masked", 0, 0, 1U << 4, 0x2, true},
        {"port A selected", 1U << 4, 0, 1U << 4, 0x0, true},
        {"rising only, falling edge", 1U << 4, 1U << 4, 0, 0x2, true},
        {"falling only, rising edge", 1U << 4, 0, 1U << 4, 0x2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the starting level under the previous row's configuration, which may itself pend
        // the line. That is why both pending bits are cleared next, before the new configuration
        // and the edge under test.
        mcu.gpio('C').drive(4, c.fall);
        wr(EXTI_PR, 0xFFFF);
        wr(NVIC_ICPR, 1U << kExti4Irq);
        wr(EXTI_IMR, c.imr);
        wr(EXTI_RTSR, c.rtsr);
        wr(EXTI_FTSR, c.ftsr);
        wr(SYSCFG_EXTICR2, c.exticr);
        // The edge under test: high to low when `fall` is true, low to high when it is false.
        mcu.gpio('C').drive(4, !c.fall);
        EXPECT_EQ(rd(EXTI_PR), 0U);
        EXPECT_FALSE(mcu.irq_pending(kExti4Irq));
    }
}

TEST_F(ExtiTest, HandlerRunsOnceAndTheLineStaysPendingUntilCleared) {
    group2();
    wr(EXTI_IMR, 1U << 4);
    wr(EXTI_FTSR, 1U << 4);
    int calls = 0;
    bind(kExti4Irq, [&] {
        ++calls;
        // Only the first entry makes the extra edge and clears the bit. Any further entry would
        // still be counted, so a wrongly kept request shows in `calls`.
        if (calls == 1) {
            // A second edge while the bit is still set is absorbed by the clear.
            mcu.gpio('C').drive(4, true);
            mcu.gpio('C').drive(4, false);
            wr(EXTI_PR, 1U << 4);
        }
    });
    mcu.gpio('C').drive(4, false);  // pending before the channel is enabled
    EXPECT_EQ(calls, 0);
    // Enabling the channel delivers the waiting request at once: the count is 1 with no simulated
    // time run in between.
    enable_irq(kExti4Irq, 1, 0);
    EXPECT_EQ(calls, 1);
    // Running on shows that the edge made inside the handler left no second request behind.
    mcu.run_for(10 * kUs);
    EXPECT_EQ(calls, 1);
}

TEST_F(ExtiTest, UnclearedLevelRequestReentersTheHandler) {
    wr(EXTI_IMR, 1U << 4);
    wr(EXTI_FTSR, 1U << 4);
    int calls = 0;
    bind(kExti4Irq, [&] {
        // The first two entries return with the PR bit still set, so the request stands and the
        // handler is entered again. The third clears it, which also ends the loop.
        if (++calls == 3) {
            wr(EXTI_PR, 1U << 4);
        }
    });
    enable_irq(kExti4Irq, 1, 0);
    mcu.gpio('C').drive(4, false);
    mcu.run_for(1 * kUs);
    EXPECT_EQ(calls, 3);
}

TEST_F(ExtiTest, SharedLinesAndSoftwareTrigger) {
    wr(SYSCFG_EXTICR2, 0x2000);  // line 7 from port C
    wr(EXTI_IMR, 1U << 7);
    wr(EXTI_RTSR, 1U << 7);
    mcu.gpio('C').drive(7, false);
    mcu.gpio('C').drive(7, true);
    EXPECT_TRUE(mcu.irq_pending(kExti95Irq));
    // The EXTI bit and the NVIC pending bit are separate and both need clearing. EXTI goes first,
    // so that no request is still standing when the NVIC bit is dropped.
    wr(EXTI_PR, 1U << 7);
    wr(NVIC_ICPR, 1U << kExti95Irq);
    EXPECT_FALSE(mcu.irq_pending(kExti95Irq));
    // The software trigger sets the same PR bit as a pin edge, and this time the pin does not
    // move.
    wr(EXTI_SWIER, 1U << 7);
    EXPECT_EQ(rd(EXTI_PR), 1U << 7);
    EXPECT_TRUE(mcu.irq_pending(kExti95Irq));
}

// ------------------------------------------------------------------ TIM2

class Tim2Test : public McuTest {
  protected:
    // Binds the handler but leaves the channel off; start() enables it. An entry counts as a tick
    // only when the update flag and its interrupt enable are both set.
    Tim2Test() {
        bind(kTim2Irq, [this] {
            if ((rd(TIM2_SR) & 1U) != 0 && (rd(TIM2_DIER) & 1U) != 0) {
                ++ticks;
            }
            // SR flags clear by writing 0, and a 1 leaves them alone, so ~1U clears the update
            // flag only.
            wr(TIM2_SR, ~1U);
        });
    }
    // Starts the timer with one update every (psc + 1) * (arr + 1) timer clocks. With 49 and 1 at
    // 100 MHz that is 50 * 2 = 100 clocks, or 1 us. The order matters: direction, reload and
    // prescaler are set before the forced update, and counting begins last.
    void start(std::uint32_t psc, std::uint32_t arr, bool down) {
        set_bits(RCC_APB1ENR, 1U);
        wr(TIM2_CR1, down ? (1U << 4) : 0U);
        wr(TIM2_ARR, arr);
        wr(TIM2_PSC, psc);
        // The prescaler is buffered, and this forced update loads it. Without it the first period
        // would run with the old prescaler.
        wr(TIM2_EGR, 1U);
        // The forced update also sets the update flag. It is cleared before the interrupt is
        // enabled, or the handler would count a tick that no period produced.
        wr(TIM2_SR, ~1U);
        enable_irq(kTim2Irq, 2, 2);
        wr(TIM2_DIER, 1U);
        wr(TIM2_CR1, rd(TIM2_CR1) | 1U);
    }
    // Updates counted by the bound handler; updates that fall together into one flag count once.
    std::uint64_t ticks = 0;
};

// `ppre1` is the raw register field, not the divider: 0 is /1, 4 is /2 and 5 is /4. `period_ns` is
// the expected time between updates.
struct RateCase {
    bool pll;
    std::uint32_t ppre1, psc, arr;
    bool down;
    double period_ns;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const RateCase &c, std::ostream *os) {
    *os << (c.pll ? "PLL" : "HSI") << " PPRE1 " << c.ppre1 << " PSC " << c.psc << " ARR " << c.arr
        << (c.down ? " down" : " up");
}

class Tim2RateTest : public Tim2Test, public ::testing::WithParamInterface<RateCase> {};

// With the board's clock tree and settings the update comes every µs.
TEST_P(Tim2RateTest, UpdateRateFollowsPrescalerReloadAndTheTimerClock) {
    const RateCase &c = GetParam();
    if (c.pll) {
        clock_100mhz();
    }
    // Replaces the APB1 divider that clock_100mhz() left at /2. The field is cleared first, since
    // ORing 5 over another value could give a different divider.
    wr(RCC_CFGR, (rd(RCC_CFGR) & ~(7U << 10)) | (c.ppre1 << 10));
    start(c.psc, c.arr, c.down);
    const sim::Time span = 10 * kMs;
    mcu.run_for(span);
    // 10 ms at 1000 ns per update gives 10000 ticks. The slack of one covers an update that falls
    // at either end of the span.
    EXPECT_NEAR(static_cast<double>(ticks), static_cast<double>(span) / c.period_ns, 1.0);
}

// The timer clock is PCLK1 when APB1 is undivided and twice PCLK1 otherwise. In the last row 3 *
// 10 = 30 clocks of 62.5 ns make 1875 ns, so an error from rounding each tick to whole nanoseconds
// would build up and show.
INSTANTIATE_TEST_SUITE_P(
    Clocks, Tim2RateTest,
    ::testing::Values(RateCase{true, 4, 49, 1, true, 1000},    // board: 50 MHz PCLK1 x 2
                      RateCase{true, 4, 49, 1, false, 1000},   // up-counting, same period
                      RateCase{false, 0, 15, 9, true, 10000},  // APB1 /1: timer clock = PCLK1
                      RateCase{true, 5, 24, 3, false, 2000},   // APB1 /4: 25 MHz x 2
                      RateCase{false, 0, 15, 999, true, 1e6},  // reset clocks: 16 MHz HSI
                      RateCase{false, 0, 2, 9, false, 1875.0}  // ticks not whole ns (187.5)
                      ));

TEST_F(Tim2Test, DownCounterReloadsFromArrAndUgSetsTheFlag) {
    clock_100mhz();
    set_bits(RCC_APB1ENR, 1U);
    wr(TIM2_CR1, 1U << 4);
    wr(TIM2_ARR, 1);
    wr(TIM2_PSC, 49);
    EXPECT_EQ(rd(TIM2_SR) & 1U, 0U);
    // With the direction already set to down, the forced update loads the counter from ARR, so CNT
    // reads 1 below instead of 0.
    wr(TIM2_EGR, 1U);
    EXPECT_EQ(rd(TIM2_SR) & 1U, 1U);  // the update generated by UG
    EXPECT_EQ(rd(TIM2_CNT), 1U);
    wr(TIM2_SR, ~1U);
    wr(TIM2_CR1, rd(TIM2_CR1) | 1U);
    const sim::Time t0 = kernel.now();
    // One count lasts 50 clocks of 10 ns, or 500 ns. At 600 ns the counter has gone from 1 to 0
    // but has not yet underflowed.
    mcu.run_until(t0 + 600 * kNs);
    EXPECT_EQ(rd(TIM2_CNT), 0U);
    EXPECT_EQ(rd(TIM2_SR) & 1U, 0U);
    // The underflow comes after two counts, at 1000 ns. The extra 10 ns puts the check just past
    // it.
    mcu.run_until(t0 + 1010 * kNs);
    EXPECT_EQ(rd(TIM2_SR) & 1U, 1U);
    EXPECT_EQ(rd(TIM2_CNT), 1U);
}

TEST_F(Tim2Test, UpdatesCollapseIntoOneFlagWhileMasked) {
    clock_100mhz();
    start(49, 1, true);
    // Masks interrupts in the core only. The timer keeps running and sets its flag about a hundred
    // times, but a flag already set cannot record another update.
    core(WEXRA_CORE_DISABLE_IRQ);
    mcu.run_for(100 * kUs);
    EXPECT_EQ(ticks, 0U);
    core(WEXRA_CORE_ENABLE_IRQ);
    EXPECT_EQ(ticks, 1U);
    mcu.run_for(10 * kUs);
    // One tick from the collapsed updates plus ten from the next 10 us.
    EXPECT_NEAR(static_cast<double>(ticks), 11.0, 1.0);
}

TEST_F(Tim2Test, PrescalerIsBufferedUntilTheNextUpdate) {
    clock_100mhz();
    start(49, 1, true);
    mcu.run_for(10 * kUs);
    const std::uint64_t before = ticks;
    wr(TIM2_PSC, 99);  // twice as slow from the next update on
    mcu.run_for(100 * kUs);
    // The new prescaler gives 100 * 2 = 200 clocks, or 2 us, so 100 us hold 50 updates. The slack
    // covers the old period that is still running when PSC is written.
    EXPECT_NEAR(static_cast<double>(ticks - before), 50.0, 1.5);
}

TEST_F(Tim2Test, BufferedReloadTakesEffectAtTheNextUpdateAndTheTickFollowsIt) {
    clock_100mhz();
    start(49, 1, true);
    wr(TIM2_CR1, rd(TIM2_CR1) | (1U << 7));  // ARPE: ARR buffered
    mcu.run_for(10 * kUs);
    std::vector<sim::Time> at;
    // Replaces the counting handler, so `ticks` stops here. This one must clear the flag itself to
    // avoid being entered again.
    bind(kTim2Irq, [&] {
        at.push_back(kernel.now());
        wr(TIM2_SR, ~1U);
    });
    // With the prescaler unchanged, 50 * 4 = 200 clocks make 2 us.
    wr(TIM2_ARR, 3);  // 2 us from the next update on
    mcu.run_for(20 * kUs);
    // Also guards the indexing below: 20 us at no more than 2 us per update leaves room for at
    // least eight entries.
    ASSERT_GE(at.size(), 8U);
    // One more 1 us period (loaded at that update), then 2 us each.
    EXPECT_EQ(at[2] - at[1], 2 * kUs);
    for (std::size_t i = 3; i < at.size(); ++i) {
        EXPECT_EQ(at[i] - at[i - 1], 2 * kUs) << i;
    }
}

TEST_F(Tim2Test, UpdateFlagClearsOnlyByWritingZero) {
    set_bits(RCC_APB1ENR, 1U);
    wr(TIM2_EGR, 1U);
    // Writing 1 to the flag leaves it set. The counter is never started here, so no new update can
    // disturb the check.
    wr(TIM2_SR, 1U);
    EXPECT_EQ(rd(TIM2_SR) & 1U, 1U);
    wr(TIM2_SR, 0U);
    EXPECT_EQ(rd(TIM2_SR) & 1U, 0U);
}

TEST_F(Tim2Test, RunningCounterFollowsASwitchOfTheSystemClock) {
    ready_for_100mhz();
    wr(RCC_PLLCFGR, 0x07016410U);
    set_bits(RCC_CR, 1U << 24);
    // Gives the PLL time to lock while the core still runs from HSI, so the switch further down
    // takes effect.
    mcu.run_for(100 * kUs);
    start(15, 999, true);  // 16 MHz HSI: one update per ms
    mcu.run_for(2500 * kUs);
    // 2.5 periods of 1 ms have passed, so the switch below comes in the middle of a period.
    EXPECT_EQ(ticks, 2U);
    // Source and APB1 divider change in one write. The period stays 16 * 1000 = 16000 timer
    // clocks, which is 1 ms at 16 MHz and 160 us at 100 MHz.
    wr(RCC_CFGR, 2U | (4U << 10));  // PLL at 100 MHz, APB1 /2, timer x2: one update per 160 µs
    const std::uint64_t before = ticks;
    mcu.run_for(1600 * kUs);
    EXPECT_NEAR(static_cast<double>(ticks - before), 10.0, 1.0);
}

// ------------------------------------------------------------------ USART1

class UsartTest : public McuTest {
  protected:
    // Brings up the board clock, routes PA9 (TX) and PA10 (RX) to function 7 and attaches the line
    // before the USART is enabled, so each test starts with both directions working and idle.
    UsartTest() {
        clock_100mhz();
        set_bits(RCC_AHB1ENR, 1U);
        set_bits(RCC_APB2ENR, 1U << 4);
        route(GPIOA, 9, 7);
        route(GPIOA, 10, 7);
        mcu.usart1().attach(&line);
        wr(USART1_BRR, 0x364);  // 100 MHz / 115200 = 868.06
        // Enables the USART (bit 13), its transmitter (bit 3) and its receiver (bit 2). No
        // interrupt is enabled; the tests that need one add it.
        wr(USART1_CR1, (1U << 13) | (1U << 3) | (1U << 2));
    }
    // The rate the divider really gives, about 115207 baud rather than the nominal 115200, so
    // transmit times can be compared exactly.
    static constexpr double kBaud = 100e6 / 868.0;
    // Ten bit times: start, eight data bits and stop. At 868 clocks of 10 ns per bit that is 86800
    // ns.
    static sim::Time frame() { return static_cast<sim::Time>(std::llround(10e9 / kBaud)); }
    sim::MemorySerial line;
};

TEST_F(UsartTest, BaudComesFromBrrAndPclk2) {
    EXPECT_NEAR(mcu.usart1().baud(), kBaud, 1e-6);
    wr(RCC_CFGR, rd(RCC_CFGR) | (4U << 13));  // APB2 /2
    EXPECT_NEAR(mcu.usart1().baud(), kBaud / 2, 1e-6);
    // The same BRR value now means something else: the low digit counts eighths instead of
    // sixteenths. 54.5 * 8 = 436 clocks per bit, where it was 54.25 * 16 = 868.
    wr(USART1_CR1, rd(USART1_CR1) | (1U << 15));  // OVER8, USARTDIV = 0x36 + 4/8
    EXPECT_NEAR(mcu.usart1().baud(), 50e6 / (8 * 54.5), 1e-6);
}

TEST_F(UsartTest, TransmitterTimingOfTxeTcAndTheLine) {
    const sim::Time t0 = kernel.now();
    wr(USART1_DR, 'A');
    EXPECT_NE(rd(USART1_SR) & (1U << 7), 0U);  // straight into the shift register
    EXPECT_EQ(rd(USART1_SR) & (1U << 6), 0U);
    wr(USART1_DR, 0xC3);
    EXPECT_EQ(rd(USART1_SR) & (1U << 7), 0U);  // waits behind the first byte
    ASSERT_TRUE(mcu.run_until([&] { return line.bytes.size() == 1; }, 1 * kMs));
    // A byte is stamped at the end of its frame. The 20 ns are the bus write itself, since sending
    // starts when that write completes.
    EXPECT_EQ(line.bytes[0].first, t0 + 20 * kNs + frame());
    EXPECT_NE(mcu.usart1().rx_backlog() + 1, 0U);
    EXPECT_NE(rd(USART1_SR) & (1U << 7), 0U);
    // Transmission is not complete while the second byte is still on its way, even though the data
    // register is free again.
    EXPECT_EQ(rd(USART1_SR) & (1U << 6), 0U);
    ASSERT_TRUE(mcu.run_until([&] { return (rd(USART1_SR) & (1U << 6)) != 0; }, 1 * kMs));
    ASSERT_EQ(line.data(), (std::vector<std::uint8_t>{'A', 0xC3}));
    // Exactly one frame apart: the waiting byte follows with no idle gap.
    EXPECT_EQ(line.bytes[1].first - line.bytes[0].first, frame());
}

TEST_F(UsartTest, NothingReachesTheLineWithoutTheAlternateFunction) {
    // Takes the TX pin off the USART after the fixture had routed it. The transmitter still runs
    // its full frame, but nothing gets to the line.
    route(GPIOA, 9, 0);
    wr(USART1_DR, 'x');
    mcu.run_for(1 * kMs);
    EXPECT_TRUE(line.bytes.empty());
    EXPECT_NE(rd(USART1_SR) & (1U << 6), 0U);  // the USART itself finished
}

TEST_F(UsartTest, InjectedBytesArriveAtLineRate) {
    const sim::Time t0 = kernel.now();
    mcu.usart1().inject({0x11, 0x22, 0x33}, 115200);
    EXPECT_EQ(mcu.usart1().rx_backlog(), 3U);
    std::vector<std::pair<sim::Time, std::uint32_t>> got;
    enable_irq(kUsart1Irq, 1, 2);
    bind(kUsart1Irq, [&] {
        if ((rd(USART1_SR) & (1U << 5)) != 0) {
            got.emplace_back(kernel.now(), rd(USART1_DR));
        }
    });
    // Enabled well before the first byte is complete, about 87 us after the injection, so no entry
    // is missed.
    wr(USART1_CR1, rd(USART1_CR1) | (1U << 5));  // RXNEIE
    mcu.run_for(1 * kMs);
    ASSERT_EQ(got.size(), 3U);
    const double frame_ns = 10e9 / 115200;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].second, 0x11U * (i + 1));
        // Bytes finish one frame apart, at about 86.8, 173.6 and 260.4 us. The 400 ns allow for
        // sampling and for the time the handler takes.
        EXPECT_NEAR(static_cast<double>(got[i].first - t0), frame_ns * (i + 1), 400.0);
    }
    EXPECT_EQ(mcu.usart1().rx_backlog(), 0U);
}

TEST_F(UsartTest, SenderAtAnotherRateIsReadWrongly) {
    struct Case {
        double sender;
        bool exact;
    };
    // The receiver times its samples from the start bit, so a rate error adds up. By the middle of
    // the last data bit, 8.5 bits in, an error of 2 % has shifted it by 0.17 bit, but 5 % by 0.43
    // bit, close to the half bit at which the neighbour is read.
    const Case cases[] = {{115200, true},  {113000, true},  {117500, true},
                          {104000, false}, {121000, false}, {128000, false},
                          {57600, false},  {230400, false}, {9600, false}};
    const std::vector<std::uint8_t> text = {0x55, 0xA5, 0x0F, 0xF0, 0x81, 0x7E};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sender);
        std::vector<std::uint8_t> got;
        // Bytes go one at a time, and each is read before the next is sent. An overrun can't spoil
        // the comparison, and each frame starts from an idle line.
        for (const std::uint8_t b : text) {
            mcu.usart1().inject({b}, c.sender);
            ASSERT_TRUE(mcu.run_until([&] { return mcu.usart1().rx_backlog() == 0; }, 10 * kMs));
            got.push_back(static_cast<std::uint8_t>(rd(USART1_DR)));
        }
        EXPECT_EQ(got == text, c.exact);
    }
}

TEST_F(UsartTest, OverrunKeepsTheWaitingByteAndLosesTheNew) {
    mcu.usart1().inject({0x01, 0x02});
    mcu.run_for(1 * kMs);
    // Both flags are checked from one saved read, which is also the first half of the sequence
    // that clears them.
    const std::uint32_t sr = rd(USART1_SR);
    EXPECT_NE(sr & (1U << 5), 0U);
    EXPECT_NE(sr & (1U << 3), 0U);
    EXPECT_EQ(rd(USART1_DR), 0x01U);  // SR then DR clears ORE
    EXPECT_EQ(rd(USART1_SR) & ((1U << 3) | (1U << 5)), 0U);
    EXPECT_EQ(mcu.usart1().rx_lost(), 1U);
}

// Each receive error sets its flag as the reference manual gives it and is
// reported with its byte: overrun (the byte lost, the waiting one kept), a
// missing stop bit (framing) and uneven samples (noise) with the byte taken.
TEST_F(UsartTest, ReceiveErrorsSetTheirFlagsAndAreReported) {
    using E = sim::Usart::RxError;
    constexpr std::uint32_t kFe = 1U << 1, kNf = 1U << 2, kOre = 1U << 3, kRxne = 1U << 5;
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
        double sender;
        std::uint32_t flags;  // FE, NF, ORE, RXNE after the bytes
        std::vector<E> reported;
        std::uint8_t reported_byte;
        // Selects inject_together(), which models a receiver held off while several frames arrive.
        // Two of the three bytes are then lost in one go.
        bool together = false;  // all frames end at one instant
    };
    // At half rate the start bit and eight zeros last 18 receiver bits, so the stop sample at 9.5
    // is still low. At 108000 baud the middle of the last data bit falls at 8.5 * 108000 / 115207
    // = 7.97 sender bits, right on the border between a 1 and a 0, so its samples differ.
    const Case cases[] = {
        {"clean byte", {0x55}, 115200, kRxne, {}, 0},
        {"second byte while the first waits",
         {0x01, 0x02},
         115200,
         kOre | kRxne,
         {E::Overrun},
         0x02},
        {"half rate: the stop bit is sampled low", {0x00}, 57600, kFe | kRxne, {E::Framing}, 0x00},
        {"6 % slow: one bit's samples disagree", {0x55}, 108000, kNf | kRxne, {E::Noise}, 0x55},
        {"held off: three frames end together",
         {0x01, 0x02, 0x03},
         115200,
         kOre | kRxne,
         {E::Overrun, E::Overrun},
         0x03,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<E> got;
        std::uint8_t got_byte = 0;
        // Registered again for each row, because it captures that row's locals. `got_byte` keeps
        // the last report only, which is why the row with two overruns expects 0x03.
        mcu.usart1().on_error([&](E e, std::uint8_t b, sim::Time t) {
            got.push_back(e);
            got_byte = b;
            EXPECT_EQ(t, kernel.now());
        });
        if (c.together) {
            mcu.usart1().inject_together(c.bytes, c.sender);
        } else {
            mcu.usart1().inject(c.bytes, c.sender);
        }
        ASSERT_TRUE(mcu.run_until([&] { return mcu.usart1().rx_backlog() == 0; }, 10 * kMs));
        // This SR read is the first half of the clearing sequence, and the DR read below is the
        // second. Between them they leave no flag for the next row.
        EXPECT_EQ(rd(USART1_SR) & (kFe | kNf | kOre | kRxne), c.flags);
        EXPECT_EQ(got, c.reported);
        if (!c.reported.empty()) {
            EXPECT_EQ(got_byte, c.reported_byte);
        }
        EXPECT_EQ(rd(USART1_DR), c.bytes[0]);  // the waiting byte; SR then DR clears all
        EXPECT_EQ(rd(USART1_SR) & (kFe | kNf | kOre | kRxne), 0U);
    }
}

// FE and NF stay set across later clean bytes until the SR-then-DR sequence;
// an overrun that happens between the SR read and the DR read stays flagged.
TEST_F(UsartTest, ErrorFlagsClearOnlyThroughTheSequenceThatSawThem) {
    constexpr std::uint32_t kFe = 1U << 1, kOre = 1U << 3, kRxne = 1U << 5;
    mcu.usart1().inject({0x00}, 57600);
    mcu.run_for(1 * kMs);
    // No SR read may come before this point. A check of the flags here would arm the sequence, and
    // the DR reads would then clear FE and defeat the test.
    EXPECT_EQ(rd(USART1_DR), 0x00U);  // DR alone
    EXPECT_EQ(rd(USART1_DR), 0x00U);
    mcu.usart1().inject({0x33});
    mcu.run_for(1 * kMs);
    EXPECT_EQ(rd(USART1_SR) & (kFe | kRxne), kFe | kRxne) << "FE still set on a clean byte";
    EXPECT_EQ(rd(USART1_DR), 0x33U);
    EXPECT_EQ(rd(USART1_SR) & kFe, 0U);

    mcu.usart1().inject({0x44});
    mcu.run_for(1 * kMs);
    // This SR read sees RXNE but no overrun, so the DR read that follows may clear only what was
    // visible here.
    EXPECT_EQ(rd(USART1_SR) & (kOre | kRxne), kRxne);
    mcu.usart1().inject({0x45});  // arrives between the SR read and the DR read
    mcu.run_for(1 * kMs);
    EXPECT_EQ(rd(USART1_DR), 0x44U);
    EXPECT_EQ(rd(USART1_SR) & (kOre | kRxne), kOre) << "the new overrun is not cleared";
    // The SR read just above has now seen the overrun, so this DR read completes a sequence that
    // covers it.
    rd(USART1_DR);
    EXPECT_EQ(rd(USART1_SR) & kOre, 0U);
}

// ORE requests the interrupt with RXNEIE; the error interrupt (EIE) only in
// multibuffer reception (DMAR), where RXNE raises none.
TEST_F(UsartTest, ErrorInterruptNeedsEieAndDmar) {
    constexpr std::uint32_t USART1_CR3 = 0x40011014;
    enable_irq(kUsart1Irq, 0, 0);
    int entries = 0;
    bind(kUsart1Irq, [&] {
        ++entries;
        rd(USART1_SR);
        rd(USART1_DR);  // clears what the SR read showed
    });
    struct Case {
        const char *what;
        std::uint32_t cr3;
        double sender;
        int entries;
    };
    // Bit 0 of CR3 is EIE and bit 6 is DMAR. RXNEIE stays off throughout, so an entry can come
    // only from the error interrupt. The same zero byte is clean at 115200 and a framing error at
    // 57600.
    const Case cases[] = {
        {"clean byte, EIE and DMAR", 1U | (1U << 6), 115200, 0},
        {"framing error, EIE alone", 1U, 57600, 0},
        {"framing error, DMAR alone", 1U << 6, 57600, 0},
        {"framing error, EIE and DMAR", 1U | (1U << 6), 57600, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        entries = 0;
        wr(USART1_CR3, c.cr3);
        mcu.usart1().inject({0x00}, c.sender);
        mcu.run_for(1 * kMs);
        EXPECT_EQ(entries, c.entries);
        // In rows with no entry the handler cleared nothing, so the flags are cleared by hand.
        // Otherwise a leftover FE would raise the interrupt as soon as the last row sets both
        // bits.
        rd(USART1_SR);
        rd(USART1_DR);
    }
}

TEST_F(UsartTest, ReceiverNeedsEnableAndRouting) {
    route(GPIOA, 10, 0);
    mcu.usart1().inject({0x42});
    mcu.run_for(1 * kMs);
    EXPECT_EQ(rd(USART1_SR) & (1U << 5), 0U);
    // Restores the pin so that the second half tests the receiver enable alone.
    route(GPIOA, 10, 7);
    wr(USART1_CR1, rd(USART1_CR1) & ~(1U << 2));  // RE off
    mcu.usart1().inject({0x42});
    mcu.run_for(1 * kMs);
    EXPECT_EQ(rd(USART1_SR) & (1U << 5), 0U);
    // One byte lost in each half: bytes that reach a deaf receiver are counted, not silently
    // dropped.
    EXPECT_EQ(mcu.usart1().rx_lost(), 2U);
}

TEST_F(UsartTest, InjectionsQueueBehindEachOther) {
    const sim::Time t0 = kernel.now();
    mcu.usart1().inject({1, 2});
    // Injected while the first two bytes are still to come, so it must wait for them and not
    // overlap.
    mcu.usart1().inject({3});
    std::vector<sim::Time> at;
    enable_irq(kUsart1Irq, 1, 2);
    bind(kUsart1Irq, [&] {
        // The DR read drops the request; without it the handler would be entered again for the
        // same byte and `at` would hold too many times.
        rd(USART1_DR);
        at.push_back(kernel.now());
    });
    wr(USART1_CR1, rd(USART1_CR1) | (1U << 5));
    mcu.run_for(1 * kMs);
    ASSERT_EQ(at.size(), 3U);
    EXPECT_NEAR(static_cast<double>(at[2] - t0), 3 * 10e9 / 115200, 400.0);
}

TEST_F(UsartTest, UnreadByteKeepsRequestingTheInterrupt) {
    enable_irq(kUsart1Irq, 1, 2);
    int calls = 0;
    bind(kUsart1Irq, [&] {
        // The first three entries leave the byte unread, so RXNE keeps the request up and the
        // handler comes back each time.
        if (++calls == 4) {
            rd(USART1_DR);  // reading the byte drops the request
        }
    });
    wr(USART1_CR1, rd(USART1_CR1) | (1U << 5));
    mcu.usart1().inject({0x42});
    mcu.run_for(1 * kMs);
    EXPECT_EQ(calls, 4);
}

TEST_F(UsartTest, TransmitCompleteInterruptClearedByWritingZero) {
    enable_irq(kUsart1Irq, 1, 2);
    std::vector<sim::Time> at;
    bind(kUsart1Irq, [&] {
        at.push_back(kernel.now());
        // Clears TC alone, since ones leave the other flags as they are. Without this the finished
        // transmission would go on requesting the interrupt.
        wr(USART1_SR, ~(1U << 6));
    });
    wr(USART1_DR, 'z');
    wr(USART1_CR1, rd(USART1_CR1) | (1U << 6));  // TCIE after TC went low
    EXPECT_TRUE(at.empty());
    mcu.run_for(1 * kMs);
    ASSERT_EQ(at.size(), 1U);
    EXPECT_EQ(line.bytes.size(), 1U);
    EXPECT_GE(at[0], line.bytes[0].first);
}

// ------------------------------------------------------------------ SPI2

class RecordingDevice : public sim::SpiDevice {
  public:
    explicit RecordingDevice(sim::Kernel &k) : k_(k) {}
    // Records each byte with its time and clock, and answers with the complement. The reply thus
    // always differs from what was sent: 0x5A comes back as 0xA5, so an echo of the sent byte
    // can't pass for a reply.
    std::uint8_t exchange(std::uint8_t mosi, double sck_hz) override {
        seen.emplace_back(k_.now(), mosi);
        sck.push_back(sck_hz);
        return static_cast<std::uint8_t>(~mosi);
    }
    std::vector<std::pair<sim::Time, std::uint8_t>> seen;
    std::vector<double> sck;

  private:
    sim::Kernel &k_;
};

class SpiTest : public McuTest {
  protected:
    // Needs clocks for port B and for SPI2, and PB13 (SCK), PB14 (MISO) and PB15 (MOSI) on
    // function 5. SPI2 itself stays off until a test writes CR1.
    SpiTest() {
        clock_100mhz();
        set_bits(RCC_AHB1ENR, 1U << 1);
        set_bits(RCC_APB1ENR, 1U << 14);
        for (int pin : {13, 14, 15}) {
            route(GPIOB, pin, 5);
        }
        mcu.spi2().attach(&dev);
    }
    // Master, BR = /64, SSM + SSI, mode 0, MSB first, enabled.
    static constexpr std::uint32_t kCr1 = (1U << 2) | (5U << 3) | (1U << 9) | (1U << 8);
    // The enable bit is kept out of kCr1, so tests can also use the same settings with the SPI
    // switched off.
    void enable() { wr(SPI2_CR1, kCr1 | (1U << 6)); }
    RecordingDevice dev{kernel};
};

TEST_F(SpiTest, ByteTakesEightClocksOfThePrescaledPclk1) {
    enable();
    EXPECT_DOUBLE_EQ(mcu.spi2().sck_hz(), 50e6 / 64);
    const sim::Time t0 = kernel.now();
    wr(SPI2_DR, 0x5A);
    EXPECT_NE(rd(SPI2_SR) & (1U << 7), 0U);  // BSY
    EXPECT_NE(rd(SPI2_SR) & (1U << 1), 0U);  // TXE: moved on to the shift register
    EXPECT_EQ(rd(SPI2_SR) & 1U, 0U);
    // The status reads themselves move simulated time forward, so polling is enough to finish the
    // transfer.
    while ((rd(SPI2_SR) & (1U << 7)) != 0) {
    }
    ASSERT_EQ(dev.seen.size(), 1U);
    EXPECT_EQ(dev.seen[0].second, 0x5A);
    // Eight bits at 50 MHz / 64 take 8 * 1280 = 10240 ns.
    EXPECT_EQ(dev.seen[0].first, t0 + 20 * kNs + 10240 * kNs);  // from the end of the DR write
    EXPECT_NE(rd(SPI2_SR) & 1U, 0U);                            // RXNE
    EXPECT_EQ(rd(SPI2_DR), 0xA5U);
    EXPECT_EQ(rd(SPI2_SR) & 1U, 0U);
}

TEST_F(SpiTest, PrescalerTable) {
    for (std::uint32_t br = 0; br < 8; ++br) {
        SCOPED_TRACE(br);
        wr(SPI2_CR1, (kCr1 & ~(7U << 3)) | (br << 3) | (1U << 6));
        const sim::Time t0 = kernel.now();
        wr(SPI2_DR, 0);
        // Taken after the write but before the byte is done: even the fastest setting needs 320
        // ns.
        const std::size_t n = dev.seen.size();
        ASSERT_TRUE(mcu.run_until([&] { return dev.seen.size() > n; }, 1 * kMs));
        // The divider is 2 << br, from 2 to 256. br = 0 gives 25 MHz and 320 ns per byte, br = 7
        // gives 195.3 kHz and 40960 ns.
        const double want = 8.0 * (2U << br) / 50e6 * 1e9;
        // The slack covers the 20 ns of the DR write, because `t0` is taken before it.
        EXPECT_NEAR(static_cast<double>(dev.seen.back().first - t0), want, 21.0);
        EXPECT_DOUBLE_EQ(dev.sck.back(), 50e6 / (2U << br)) << "the device learns the clock";
        // Empties the receive buffer so that the next round doesn't overrun.
        rd(SPI2_DR);
    }
}

TEST_F(SpiTest, SecondWriteWaitsAndAnUnreadByteOverruns) {
    enable();
    wr(SPI2_DR, 1);
    // The first byte is already in the shift register, so this one fills the transmit buffer and
    // goes out straight after it.
    wr(SPI2_DR, 2);
    EXPECT_EQ(rd(SPI2_SR) & (1U << 1), 0U);  // TXE clear: buffer full
    ASSERT_TRUE(mcu.run_until([&] { return (rd(SPI2_SR) & (1U << 7)) == 0; }, 1 * kMs));
    ASSERT_EQ(dev.seen.size(), 2U);
    EXPECT_EQ(dev.seen[1].first - dev.seen[0].first, 10240 * kNs);
    EXPECT_NE(rd(SPI2_SR) & (1U << 6), 0U);  // OVR
    // 0xFE is the complement of 1. The second reply, 0xFD, found the buffer full and was lost.
    EXPECT_EQ(rd(SPI2_DR), 0xFEU);           // the first byte stays
    rd(SPI2_SR);                             // DR then SR clears OVR
    EXPECT_EQ(rd(SPI2_SR) & (1U << 6), 0U);
}

TEST_F(SpiTest, NothingMovesWithoutEnableMasterOrClock) {
    struct Case {
        const char *what;
        std::uint32_t cr1;
        bool clock;
    };
    const Case cases[] = {
        {"not enabled", kCr1, true},
        {"slave mode", (kCr1 & ~(1U << 2)) | (1U << 6), true},
        {"no SPI2 clock", kCr1 | (1U << 6), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.clock) {
            // Switched off before the SPI registers are written, so neither the setting nor the
            // byte takes effect.
            wr(RCC_APB1ENR, rd(RCC_APB1ENR) & ~(1U << 14));
        }
        wr(SPI2_CR1, c.cr1);
        wr(SPI2_DR, 0x33);
        mcu.run_for(100 * kUs);
        EXPECT_TRUE(dev.seen.empty());
        EXPECT_EQ(rd(SPI2_SR) & ((1U << 7) | 1U), 0U);
        // The clock comes back before the peripheral reset below, which also returns CR1 to its
        // reset value, so each row starts from a disabled SPI.
        set_bits(RCC_APB1ENR, 1U << 14);
        wr(RCC_APB1RSTR, 1U << 14);  // drop the byte left in the transmit buffer
        wr(RCC_APB1RSTR, 0);
    }
}

TEST_F(SpiTest, PinsNotRoutedCutTheDevice) {
    enable();
    struct Case {
        int pin;
        bool device_clocked;
        std::uint32_t mosi_seen, miso;
    };
    // The device answers 0x12 with 0xED, and no row expects that value. Without MOSI it sees 0xFF
    // and replies 0x00; without SCK or MISO the master still finishes its byte but reads the idle
    // 0xFF.
    const Case cases[] = {
        {13, false, 0, 0xFF},    // no SCK: the device sees nothing
        {15, true, 0xFF, 0x00},  // no MOSI: the device sees the idle line
        {14, true, 0x12, 0xFF},  // no MISO: the master reads the idle line
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        route(GPIOB, c.pin, 0);
        dev.seen.clear();
        wr(SPI2_DR, 0x12);
        ASSERT_TRUE(mcu.run_until([&] { return (rd(SPI2_SR) & 1U) != 0; }, 1 * kMs));
        EXPECT_EQ(rd(SPI2_DR), c.miso);
        ASSERT_EQ(dev.seen.size(), c.device_clocked ? 1U : 0U);
        if (c.device_clocked) {
            EXPECT_EQ(dev.seen[0].second, c.mosi_seen);
        }
        route(GPIOB, c.pin, 5);
    }
    // With no device attached the transfer still completes, and the master reads the idle line.
    mcu.spi2().attach(nullptr);
    wr(SPI2_DR, 0x12);
    ASSERT_TRUE(mcu.run_until([&] { return (rd(SPI2_SR) & 1U) != 0; }, 1 * kMs));
    EXPECT_EQ(rd(SPI2_DR), 0xFFU);
}

TEST_F(SpiTest, MasterWithInternalSelectLowFaults) {
    // Software select management with the internal select bit cleared tells the master that its
    // select is low, which is a mode fault.
    wr(SPI2_CR1, (kCr1 & ~(1U << 8)) | (1U << 6));
    EXPECT_NE(rd(SPI2_SR) & (1U << 5), 0U);  // MODF
    // The fault also drops master mode and the enable bit, so the SPI is off until CR1 is written
    // again.
    EXPECT_EQ(rd(SPI2_CR1) & ((1U << 2) | (1U << 6)), 0U);
}

TEST_F(SpiTest, LsbFirstAndWrongModeReachTheDeviceChanged) {
    wr(SPI2_CR1, kCr1 | (1U << 6) | (1U << 7));
    wr(SPI2_DR, 0x01);
    ASSERT_TRUE(mcu.run_until([&] { return (rd(SPI2_SR) & 1U) != 0; }, 1 * kMs));
    // The device assembles bits MSB first, so the lone 1 that goes out first lands in its top bit.
    EXPECT_EQ(dev.seen.back().second, 0x80);
    EXPECT_EQ(rd(SPI2_DR), 0xFEU);        // ~0x80 = 0x7F, read LSB first
    wr(SPI2_CR1, kCr1 | (1U << 6) | 1U);  // CPHA = 1 against a mode-0 device
    wr(SPI2_DR, 0xF0);
    ASSERT_TRUE(mcu.run_until([&] { return (rd(SPI2_SR) & 1U) != 0; }, 1 * kMs));
    // Only a difference is required, not a particular wrong value.
    EXPECT_NE(dev.seen.back().second, 0xF0);
    rd(SPI2_DR);
}

}  // namespace
}  // namespace mcu_test
