// The 1 us time base and the busy-wait delays, in virtual time.
#include <gtest/gtest.h>

#include <cstdint>

#include "board_fixture.h"
#include "stm32f4xx.h"
#include "timer.h"

namespace board_test {
namespace {

class TimeBase : public VirtualMcu {
  protected:
    TimeBase() { start_clock_and_tick(); }
};

TEST_F(TimeBase, TickRunsAtOneMegahertz) {
    mcu.run_for(10 * kUs);  // past the first, early update of the UG event
    const std::uint16_t n0 = nus;
    const std::uint64_t e0 = mcu.irq_entries(TIM2_IRQn);
    mcu.run_for(10 * kMs);
    EXPECT_EQ(static_cast<std::uint16_t>(nus - n0), 10000U);
    EXPECT_EQ(mcu.irq_entries(TIM2_IRQn) - e0, 10000U) << "one interrupt per update event";
}

// tick_us counts every tick and nothing resets it; the delays start nus
// from 0 (so nus is no clock across them).
TEST_F(TimeBase, FreeRunningCountGoesOnThroughDelays) {
    mcu.run_for(10 * kUs);
    const std::uint32_t t0 = tick_us;
    const Time start = now();
    delay_us(3000);
    EXPECT_EQ(nus, 3000U);
    delay_us(2000);
    EXPECT_EQ(nus, 2000U);
    mcu.run_for(1 * kMs);
    const auto elapsed_us = static_cast<std::uint32_t>((now() - start) / kUs);
    EXPECT_LE(tick_us - t0, elapsed_us + 1);
    EXPECT_GE(tick_us - t0, elapsed_us - 1);
    EXPECT_GE(tick_us - t0, 5999U);
}

TEST_F(TimeBase, TimerRegistersHoldTheTimeBaseRecord) {
    EXPECT_EQ(TIM2->PSC.read(), 49U);
    EXPECT_EQ(TIM2->ARR.read(), 1U);
    EXPECT_NE(TIM2->CR1 & (1U << 4), 0U) << "counting down";
    EXPECT_NE(TIM2->CR1 & 1U, 0U) << "counter enabled";
    EXPECT_NE(TIM2->DIER & 1U, 0U) << "update interrupt enabled";
    EXPECT_TRUE(mcu.irq_enabled(TIM2_IRQn));
}

struct DelayCase {
    std::uint16_t us;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const DelayCase &c, std::ostream *os) {
    *os << "delay_us(" << c.us << ")";
}

class DelayUs : public TimeBase, public ::testing::WithParamInterface<DelayCase> {};

// A wait of us ticks lasts between us - 1 and us microseconds: the first tick
// after the counter is zeroed comes at any point of the current microsecond.
TEST_P(DelayUs, WaitsBetweenUsMinusOneAndUsMicroseconds) {
    const std::uint16_t us = GetParam().us;
    mcu.run_for(1 * kUs + 370 * kNs);  // start at an odd phase of the tick
    const Time t0 = now();
    delay_us(us);
    const Time took = now() - t0;
    const Time lo = us == 0 ? 0 : (us - 1U) * kUs;
    const Time hi = us * kUs + 500 * kNs;  // the last tick's handler and the return
    EXPECT_GE(took, lo);
    EXPECT_LE(took, hi);
}

INSTANTIATE_TEST_SUITE_P(Counts, DelayUs,
                         ::testing::Values(DelayCase{0}, DelayCase{1}, DelayCase{2},
                                           DelayCase{1000}, DelayCase{65535}),
                         [](const auto &info) { return "us" + std::to_string(info.param.us); });

TEST_F(TimeBase, DelayZeroReturnsWithoutWaitingForATick) {
    const std::uint64_t e0 = mcu.irq_entries(TIM2_IRQn);
    const Time t0 = now();
    delay_us(0);
    delay_ms(0);
    EXPECT_LT(now() - t0, 200 * kNs);
    EXPECT_EQ(mcu.irq_entries(TIM2_IRQn), e0);
}

TEST_F(TimeBase, DelayUsOneReturnsAtTheFirstTick) {
    const std::uint64_t e0 = mcu.irq_entries(TIM2_IRQn);
    delay_us(1);
    EXPECT_EQ(mcu.irq_entries(TIM2_IRQn) - e0, 1U);
}

TEST_F(TimeBase, DelayMsIsThatManyWaitsOfAThousandTicks) {
    for (const std::uint16_t ms : {1, 3, 7}) {
        const std::uint64_t e0 = mcu.irq_entries(TIM2_IRQn);
        const Time t0 = now();
        delay_ms(ms);
        const Time took = now() - t0;
        const std::uint64_t ticks = mcu.irq_entries(TIM2_IRQn) - e0;
        EXPECT_EQ(ticks, 1000U * ms) << ms << " ms";
        EXPECT_GE(took, ms * 999 * kUs) << ms << " ms";
        EXPECT_LE(took, ms * kMs + 500 * kNs) << ms << " ms";
    }
}

TEST_F(TimeBase, TickCounterWrapsFrom65535ToZero) {
    nus = 65534;
    ASSERT_TRUE(mcu.run_until([] { return nus == 65535; }, 2 * kUs));
    ASSERT_TRUE(mcu.run_until([] { return nus == 0; }, 2 * kUs)) << "nus " << nus;
    mcu.run_for(3 * kUs);
    EXPECT_LE(nus, 4U);
}

TEST_F(TimeBase, DelaysStretchWhileInterruptsAreMasked) {
    // Masked, the tick stands still and its updates collapse into one pending
    // flag: 50 us under the lock cost the counter at most one count.
    const std::uint16_t n0 = nus;
    __disable_irq();
    mcu.run_for(50 * kUs);
    EXPECT_EQ(nus, n0);
    __enable_irq();
    mcu.run_for(100 * kNs);
    EXPECT_EQ(static_cast<std::uint16_t>(nus - n0), 1U);
}

}  // namespace
}  // namespace board_test
