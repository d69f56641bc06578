// The 1 us time base and the busy-wait delays, in virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "cortex_m4.h"
#include "stm32f4xx_nvic.h"
#include "stm32f4xx_tim.h"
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

// Neither count is reset by a delay: both run on through them, a clock for
// thread code taken as differences.
TEST_F(TimeBase, CountsGoOnThroughDelays) {
    mcu.run_for(10 * kUs);
    const std::uint32_t t0 = tick_us;
    const std::uint16_t n0 = nus;
    const Time start = now();
    delay_us(3000);
    delay_us(2000);
    mcu.run_for(1 * kMs);
    const auto elapsed_us = static_cast<std::uint32_t>((now() - start) / kUs);
    EXPECT_LE(tick_us - t0, elapsed_us + 1);
    EXPECT_GE(tick_us - t0, elapsed_us - 1);
    EXPECT_GE(tick_us - t0, 5999U);
    EXPECT_EQ(static_cast<std::uint16_t>(nus - n0), static_cast<std::uint16_t>(tick_us - t0));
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

namespace board_test {
namespace {

// ---------------------------------------------------------------- pre-emption

/// A handler above the tick (pre-emption 1) that keeps the core `kSlowNops`
/// NOPs long: 2.5 µs at 100 MHz, so the tick's updates collapse meanwhile.
constexpr int kSlowIrq = 6;  // EXTI0: unused on this board
constexpr int kSlowNops = 125;
void slow_handler() {
    for (int i = 0; i < kSlowNops; ++i) {
        __NOP();
    }
}

/// The wait as it was first built: the count zeroed, then an exact match.
void exact_delay_us(std::uint16_t us) {
    nus = 0;
    while (nus != us) {
        __YIELD();
    }
}

struct SkipCase {
    const char *name;
    void (*delay)(std::uint16_t);
    Time max_late;  ///< beyond the requested microseconds
};

void PrintTo(const SkipCase &c, std::ostream *os) {
    *os << c.name;
}

class DelaySkip : public TimeBase, public ::testing::WithParamInterface<SkipCase> {
  protected:
    DelaySkip() {
        mcu.set_vector_lookup(
            [](unsigned n) { return n == 16U + kSlowIrq ? &slow_handler : wexra_host_vector(n); });
        NVIC_InitTypeDef nvic{};
        nvic.NVIC_IRQChannel = kSlowIrq;
        nvic.NVIC_IRQChannelPreemptionPriority = 1;
        nvic.NVIC_IRQChannelSubPriority = 0;
        nvic.NVIC_IRQChannelCmd = ENABLE;
        NVIC_Init(&nvic);
    }
};

// A handler that pre-empts the tick's handler just after its flag is read
// back, and outlasts the microsecond: when it returns, the tick's handler
// counts, returns, and is taken again at once for the update that came
// meanwhile, so the count moves on by two before the wait reads it again.
// The wait on the elapsed count ends late by the pre-emption only; the wait
// for an exact value misses the one it wanted and runs a whole turn of the
// counter more.
TEST_P(DelaySkip, APreemptionThatSkipsTheTargetMakesTheWaitLateByItOnly) {
    const SkipCase &c = GetParam();
    constexpr std::uint16_t kUsWait = 100;
    mcu.run_for(1 * kUs + 370 * kNs);
    const Time t0 = now();
    // Armed half a microsecond before the last tick of the wait: its
    // handler's third access of TIM2 SR (the read-back) pends the slow one.
    kernel.at(t0 + (kUsWait - 1) * kUs + 500 * kNs,
              [this] { mcu.interrupt_at_access(0x40000010U, 3, kSlowIrq); });
    const std::uint64_t slow0 = mcu.irq_entries(kSlowIrq);
    c.delay(kUsWait);
    const Time took = now() - t0;
    EXPECT_EQ(mcu.irq_entries(kSlowIrq) - slow0, 1U) << "the pre-emption came";
    EXPECT_GE(took, (kUsWait - 1) * kUs);
    EXPECT_LE(took, kUsWait * kUs + c.max_late) << took << " ns";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DelaySkip,
    ::testing::Values(
        // The pre-emption (2.5 µs, with the tick handler around it) and no more.
        SkipCase{"ElapsedCount", &delay_us, 4 * kUs},
        // 65,536 ticks more: the overrun the exact match had.
        SkipCase{"ExactMatchOverruns", &exact_delay_us, 66 * kMs}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DelaySkip, TheExactMatchReallyOverrunsAWholeTurn) {
    // The table's second row bounds the old wait from above; here from below.
    mcu.run_for(1 * kUs + 370 * kNs);
    const Time t0 = now();
    kernel.at(t0 + 99 * kUs + 500 * kNs,
              [this] { mcu.interrupt_at_access(0x40000010U, 3, kSlowIrq); });
    exact_delay_us(100);
    EXPECT_GE(now() - t0, 65 * kMs);
}

// ---------------------------------------------------------------- flag first

/// The MCU's bus, recording every access to TIM2.
struct Tim2Transcript {
    const wexra_host_bus *inner = nullptr;
    std::vector<std::string> log;
    bool on = false;
    wexra_host_bus bus{this, &read, &write, &core};

    static Tim2Transcript &of(void *ctx) { return *static_cast<Tim2Transcript *>(ctx); }
    static void note(Tim2Transcript &t, const char *what, std::uint32_t a) {
        if (t.on && a - 0x40000000U < 0x400U) {
            static const char *const kNames[] = {"CR1", "CR2", "SMCR", "DIER", "SR"};
            const std::uint32_t off = (a - 0x40000000U) / 4;
            t.log.push_back(std::string(what) + " " + (off < 5 ? kNames[off] : "other"));
        }
    }
    static std::uint32_t read(void *ctx, std::uint32_t a, unsigned n) {
        Tim2Transcript &t = of(ctx);
        note(t, "read", a);
        return t.inner->read(t.inner->ctx, a, n);
    }
    static void write(void *ctx, std::uint32_t a, std::uint32_t v, unsigned n) {
        Tim2Transcript &t = of(ctx);
        note(t, "write", a);
        t.inner->write(t.inner->ctx, a, v, n);
    }
    static std::uint32_t core(void *ctx, int op, std::uint32_t arg) {
        Tim2Transcript &t = of(ctx);
        return t.inner->core(t.inner->ctx, op, arg);
    }
};

// The update flag is cleared before the count is touched and read back
// before the handler returns: the clear has reached TIM2 when the exception
// returns, so one update enters the handler once.
TEST_F(TimeBase, TheTickClearsItsFlagFirstAndReadsItBack) {
    Tim2Transcript tr;
    tr.inner = mcu.bus();
    wexra_host_attach(&tr.bus);  // every access through the recorder
    mcu.run_for(10 * kUs);
    const std::uint16_t n0 = nus;
    tr.on = true;
    mcu.run_for(1 * kUs);  // one update: one entry of the handler
    tr.on = false;
    EXPECT_EQ(tr.log, (std::vector<std::string>{"read SR", "read DIER", "write SR", "read SR"}));
    EXPECT_EQ(static_cast<std::uint16_t>(nus - n0), 1U);
    // And on the virtual MCU, one entry per update.
    const std::uint64_t e0 = mcu.irq_entries(TIM2_IRQn);
    mcu.run_for(1 * kMs);
    EXPECT_EQ(mcu.irq_entries(TIM2_IRQn) - e0, 1000U);
}

}  // namespace
}  // namespace board_test
