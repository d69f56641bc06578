// The spin-wait hint (YIELD): with time jumps on, a loop around it gives the
// same handler entries, horizon stops and loop ends at the same instants as
// with every hint taking one NOP's time, only in far fewer hints; a loop that
// reads a register (a count-bounded status poll) is never jumped over; the
// same at an HCLK whose cycle is not a whole number of ns.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mcu_fixture.h"

namespace mcu_test {
namespace {

using sim::kNs;
using sim::kUs;
using sim::Time;

enum class Loop {
    Delay,          ///< while (ticks != n) YIELD, as the time base's delay
    Pass,           ///< two lock/unlock pairs, then YIELD, as an idle bridge pass
    PassMasked,     ///< the same with the hint inside the locked section
    PassPin,        ///< a pass that also reads a pin level and a pending flag
    PassUnlatched,  ///< a pass that notices the pin's level itself: its edges are not latched
    Poll,           ///< a status register read, then YIELD: count-bounded
};

const char *loop_name(Loop loop) {
    switch (loop) {
        case Loop::Delay:
            return "Delay";
        case Loop::Pass:
            return "Pass";
        case Loop::PassMasked:
            return "PassMasked";
        case Loop::PassPin:
            return "PassPin";
        case Loop::PassUnlatched:
            return "PassUnlatched";
        case Loop::Poll:
            break;
    }
    return "Poll";
}

/// Parameter names in test names (never the value's bytes).
void PrintTo(Loop loop, std::ostream *os) {
    *os << loop_name(loop);
}

struct Trace {
    std::vector<std::pair<std::string, Time>> events;
    std::uint64_t hints = 0;
    std::uint64_t pin_reads = 0;
};

/// One fresh MCU running one loop.
class Rig : public McuTest {
  public:
    void TestBody() override {}
    /// The HSI this far off (a fraction): every HCLK cycle a fraction of a
    /// ns more or less than 10, so no turn is a whole number of ns.
    double hsi_error = 0;
    Trace run(Loop loop, bool jumps) {
        mcu.set_time_jumps(jumps);
        mcu.set_hsi_error(hsi_error);
        Trace tr;
        clock_100mhz();
        group2();
        // The board's time base: TIM2 down from 1 at 2 MHz, an update per us.
        set_bits(RCC_APB1ENR, 1U);
        wr(TIM2_CR1, 1U << 4);
        wr(TIM2_ARR, 1);
        wr(TIM2_PSC, 49);
        wr(TIM2_EGR, 1);
        wr(TIM2_SR, ~1U);
        enable_irq(kTim2Irq, 2, 2);
        std::uint32_t ticks = 0;
        bind(kTim2Irq, [&] {
            if ((rd(TIM2_SR) & 1U) != 0) {
                ++ticks;
            }
            wr(TIM2_SR, ~1U);
        });
        wr(TIM2_DIER, 1);
        // A line from outside (the radio's nIRQ on PC4, both edges) that
        // changes at odd instants.
        set_bits(RCC_AHB1ENR, 1U << 2);
        set_bits(RCC_APB2ENR, 1U << 14);
        wr(SYSCFG_EXTICR2, 2U);
        wr(EXTI_RTSR, 1U << 4);
        wr(EXTI_FTSR, 1U << 4);
        // Unlatched: the line masked, so only the loop's reads see the level.
        wr(EXTI_IMR, loop == Loop::PassUnlatched ? 0U : 1U << 4);
        enable_irq(kExti4Irq, 1, 0);
        bind(kExti4Irq, [&] {
            tr.events.emplace_back("exti4", kernel.now());
            wr(EXTI_PR, 1U << 4);
        });
        const Time t0 = kernel.now();
        bool level = false;
        std::vector<Time> changes{3'337 * kNs, 3'351 * kNs, 17'003 * kNs, 40'111 * kNs};
        if (loop == Loop::PassUnlatched) {
            // More, at every phase of the turn and of the tick.
            for (Time at = 5'113 * kNs; at < 40 * kUs; at += 2'731 * kNs) {
                changes.push_back(at);
            }
        }
        for (const Time at : changes) {
            kernel.at(t0 + at, [this, &level] {
                level = !level;
                mcu.gpio('C').drive(4, level);
            });
        }
        wr(TIM2_CR1, rd(TIM2_CR1) | 1U);
        // The lockstep horizon, every 7.3 us.
        std::function<void()> arm = [&] {
            tr.events.emplace_back("horizon", kernel.now());
            mcu.set_horizon(kernel.now() + 7'300 * kNs, arm);
        };
        mcu.set_horizon(kernel.now() + 7'300 * kNs, arm);

        // The end comes as an event: a loop that looked at the clock itself
        // would not be one that only an event can end.
        bool done = false;
        kernel.at(t0 + 50 * kUs, [&done] { done = true; });
        auto hint = [&] {
            ++tr.hints;
            core(WEXRA_CORE_YIELD);
        };
        switch (loop) {
            case Loop::Delay:
                ticks = 0;
                while (ticks != 45) {
                    hint();
                }
                break;
            case Loop::Pass:
                while (!done) {  // plain memory to the firmware
                    for (int i = 0; i < 2; ++i) {
                        const std::uint32_t key = core(WEXRA_CORE_GET_PRIMASK);
                        core(WEXRA_CORE_DISABLE_IRQ);
                        core(WEXRA_CORE_SET_PRIMASK, key);
                    }
                    hint();
                }
                break;
            case Loop::PassPin:
                while (!done) {
                    const std::uint32_t key = core(WEXRA_CORE_GET_PRIMASK);
                    core(WEXRA_CORE_DISABLE_IRQ);
                    core(WEXRA_CORE_SET_PRIMASK, key);
                    if ((rd(GPIOC + IDR) & (1U << 4)) != 0) {
                        (void)rd(EXTI_PR);
                    }
                    hint();
                }
                break;
            case Loop::PassUnlatched: {
                // The bridge loop's poll of a line whose edges are lost: the
                // instant it notices a level is the instant it acts on it.
                // The change lands in the middle of a turn as often as not.
                bool seen = false;
                while (!done) {
                    const std::uint32_t key = core(WEXRA_CORE_GET_PRIMASK);
                    core(WEXRA_CORE_DISABLE_IRQ);
                    core(WEXRA_CORE_SET_PRIMASK, key);
                    const bool high = (rd(GPIOC + IDR) & (1U << 4)) != 0;
                    if (high != seen) {
                        seen = high;
                        tr.events.emplace_back(high ? "seen high" : "seen low", kernel.now());
                    }
                    for (int i = 0; i < 3; ++i) {
                        core(WEXRA_CORE_NOP);
                    }
                    hint();
                }
                break;
            }
            case Loop::PassMasked:
                while (!done) {
                    core(WEXRA_CORE_DISABLE_IRQ);
                    hint();
                    core(WEXRA_CORE_ENABLE_IRQ);
                }
                break;
            case Loop::Poll:
                for (int i = 0; i < 2'000 && (rd(USART1_SR) & (1U << 5)) == 0; ++i) {
                    hint();
                }
                break;
        }
        tr.events.emplace_back("end", kernel.now());
        tr.pin_reads = mcu.access_count(GPIOC + IDR) + mcu.access_count(EXTI_PR);
        mcu.set_horizon(sim::kNever, nullptr);
        return tr;
    }
};

class YieldLoops : public ::testing::TestWithParam<Loop> {};

TEST_P(YieldLoops, JumpsMeetEveryEventAtTheSameInstantAsOneNopPerHint) {
    Rig nops;
    const Trace exact = nops.run(GetParam(), false);
    Rig jumps;
    const Trace jumped = jumps.run(GetParam(), true);
    ASSERT_GE(exact.events.size(), 8U);  // handlers, horizons and the end all seen
    EXPECT_EQ(jumped.events, exact.events);
    EXPECT_EQ(jumped.pin_reads, exact.pin_reads);  // the turns jumped over counted as made
    if (GetParam() == Loop::PassPin || GetParam() == Loop::PassUnlatched) {
        EXPECT_GT(exact.pin_reads, 100U);
    }
    if (GetParam() == Loop::Poll) {
        // A register read in every turn: each turn runs, as on silicon.
        EXPECT_EQ(jumped.hints, exact.hints);
        EXPECT_EQ(exact.hints, 2'000U);
    } else {
        // A tick each us still runs its handler and the turn it falls in.
        EXPECT_LT(jumped.hints * 2, exact.hints) << jumped.hints << " of " << exact.hints;
    }
}

class YieldLoopsOffFrequency : public ::testing::TestWithParam<Loop> {};

TEST_P(YieldLoopsOffFrequency, JumpsKeepTheCarryOfEveryTurn) {
    Rig nops;
    nops.hsi_error = -0.025;
    const Trace exact = nops.run(GetParam(), false);
    Rig jumps;
    jumps.hsi_error = -0.025;
    const Trace jumped = jumps.run(GetParam(), true);
    ASSERT_GE(exact.events.size(), 8U);
    EXPECT_EQ(jumped.events, exact.events);
    EXPECT_EQ(jumped.pin_reads, exact.pin_reads);
    EXPECT_LT(jumped.hints * 2, exact.hints) << jumped.hints << " of " << exact.hints;
}

INSTANTIATE_TEST_SUITE_P(Shapes, YieldLoopsOffFrequency,
                         ::testing::Values(Loop::Delay, Loop::Pass, Loop::PassMasked, Loop::PassPin,
                                           Loop::PassUnlatched),
                         [](const auto &info) { return std::string(loop_name(info.param)); });

INSTANTIATE_TEST_SUITE_P(Shapes, YieldLoops,
                         ::testing::Values(Loop::Delay, Loop::Pass, Loop::PassMasked, Loop::PassPin,
                                           Loop::PassUnlatched, Loop::Poll),
                         [](const auto &info) { return std::string(loop_name(info.param)); });

TEST_F(McuTest, HintWithNothingEverToComeTakesOneIntrinsic) {
    const Time t0 = kernel.now();
    for (int i = 0; i < 3; ++i) {
        core(WEXRA_CORE_YIELD);
    }
    // Two core cycles each, at the 16 MHz of the HSI.
    EXPECT_EQ(kernel.now() - t0, 3 * 125 * sim::kNs);
}

}  // namespace
}  // namespace mcu_test
