// Interrupt priorities under the grouping main selects: the UART receiver
// (0/2) interrupts the radio line (1/0), both interrupt the 1 us tick (2/2);
// the radio driver's lock holds the radio line and the tick but not the UART.
// Observed on the virtual MCU's handler stack.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "int.h"
#include "stm32f4xx.h"
#include "uart.h"
#include "wexra_gpio.h"

namespace board_test {
namespace {

int g_radio_hook_calls;
void radio_hook() {
    ++g_radio_hook_calls;
}

/// Samples the MCU's stack of running handlers every few nanoseconds and
/// keeps each distinct stack once, in order of first appearance.
class StackSampler {
  public:
    StackSampler(sim::Kernel &k, sim::Mcu &m) : kernel_(k), mcu_(m) {}
    void run(Time step, Time until) {
        step_ = step;
        until_ = until;
        schedule();
    }
    [[nodiscard]] bool saw(const std::vector<int> &stack) const {
        for (const auto &s : seen_) {
            if (s == stack) {
                return true;
            }
        }
        return false;
    }
    [[nodiscard]] const std::vector<std::vector<int>> &seen() const { return seen_; }

  private:
    void schedule() {
        kernel_.after(step_, [this] {
            const std::vector<int> &s = mcu_.active_stack();
            if (!s.empty() && !saw(s)) {
                seen_.push_back(s);
            }
            if (kernel_.now() < until_) {
                schedule();
            }
        });
    }
    sim::Kernel &kernel_;
    sim::Mcu &mcu_;
    Time step_ = 0;
    Time until_ = 0;
    std::vector<std::vector<int>> seen_;
};

class Priorities : public VirtualMcu {
  protected:
    Priorities() {
        g_radio_hook_calls = 0;
        start_clock_and_tick();
        uart_init();
        mcu.gpio('C').drive(4, true);
        (void)wexra_pin_init();
        radio_int_init(nullptr, radio_hook);
        mcu.run_for(5 * kUs);
    }

    void start_handler(int irqn) {
        if (irqn == EXTI4_IRQn) {
            mcu.gpio('C').drive(4, false);  // nIRQ falls
        } else if (irqn == USART1_IRQn) {
            mcu.usart1().inject({0x5A});
        }  // TIM2 runs by itself every microsecond
    }
};

struct NestCase {
    const char *name;
    int running;            ///< the handler that is executing
    std::uint32_t watched;  ///< a register only that handler touches
    int raised;             ///< the interrupt raised while it runs
    bool preempts;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const NestCase &c, std::ostream *os) {
    *os << c.name;
}

class Nesting : public Priorities, public ::testing::WithParamInterface<NestCase> {};

TEST_P(Nesting, ARaisedInterruptPreemptsOnlyAHigherGroupPriority) {
    const NestCase c = GetParam();
    const std::uint64_t raised_before = mcu.irq_entries(c.raised);
    StackSampler sampler(kernel, mcu);
    sampler.run(5 * kNs, now() + 200 * kUs);
    mcu.interrupt_at_access(c.watched, 1, c.raised);
    start_handler(c.running);
    mcu.run_for(200 * kUs);

    const std::vector<int> nested = {c.running, c.raised};
    EXPECT_TRUE(sampler.saw({c.running})) << "the running handler ran";
    EXPECT_EQ(sampler.saw(nested), c.preempts);
    EXPECT_GE(mcu.irq_entries(c.raised), raised_before + 1) << "the raised one ran in any case";
    if (!c.preempts) {
        EXPECT_TRUE(sampler.saw({c.raised})) << "it ran after the running handler returned";
    }
}

constexpr std::uint32_t kTim2Sr = TIM2_BASE + 0x10;
constexpr std::uint32_t kUsart1Sr = USART1_BASE + 0x00;
constexpr std::uint32_t kExtiPr = EXTI_BASE + 0x14;

INSTANTIATE_TEST_SUITE_P(
    Pairs, Nesting,
    ::testing::Values(NestCase{"radio_preempts_tick", TIM2_IRQn, kTim2Sr, EXTI4_IRQn, true},
                      NestCase{"uart_preempts_tick", TIM2_IRQn, kTim2Sr, USART1_IRQn, true},
                      NestCase{"uart_preempts_radio", EXTI4_IRQn, kExtiPr, USART1_IRQn, true},
                      NestCase{"radio_waits_for_uart", USART1_IRQn, kUsart1Sr, EXTI4_IRQn, false},
                      NestCase{"tick_waits_for_radio", EXTI4_IRQn, kExtiPr, TIM2_IRQn, false},
                      NestCase{"tick_waits_for_uart", USART1_IRQn, kUsart1Sr, TIM2_IRQn, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Priorities, WhenRadioAndUartArePendingTogetherTheUartGoesFirst) {
    const std::uint32_t key = cpu_lock();
    start_handler(EXTI4_IRQn);
    start_handler(USART1_IRQn);
    mcu.run_for(200 * kUs);  // the byte is in, nIRQ is low: both wait behind the mask
    ASSERT_TRUE(mcu.irq_pending(EXTI4_IRQn));
    ASSERT_TRUE(mcu.irq_pending(USART1_IRQn));
    StackSampler sampler(kernel, mcu);
    sampler.run(5 * kNs, now() + 20 * kUs);
    cpu_unlock(key);
    mcu.run_for(20 * kUs);
    std::vector<std::vector<int>> order;
    for (const auto &s : sampler.seen()) {
        if (s.size() == 1 && (s[0] == EXTI4_IRQn || s[0] == USART1_IRQn)) {
            order.push_back(s);
        }
    }
    ASSERT_EQ(order.size(), 2U);
    EXPECT_EQ(order[0], std::vector<int>{USART1_IRQn});
    EXPECT_EQ(order[1], std::vector<int>{EXTI4_IRQn});
    EXPECT_EQ(g_radio_hook_calls, 1);
}

// The driver's lock binding: inside it a received byte is taken at once, the
// radio line and the tick wait for the unlock; PRIMASK (cpu_lock) inside it
// holds the UART as well. Pairs nest through the key.
TEST_F(Priorities, RadioLockHoldsTheRadioLineAndTheTickButNotTheUart) {
    const std::uint64_t uart0 = mcu.irq_entries(USART1_IRQn);
    const std::uint64_t ticks0 = mcu.irq_entries(TIM2_IRQn);
    const std::uint32_t outer = radio_cpu_lock();
    const std::uint32_t inner = radio_cpu_lock();
    EXPECT_EQ(outer, 0U);
    EXPECT_NE(inner, 0U);
    start_handler(EXTI4_IRQn);
    start_handler(USART1_IRQn);
    mcu.run_for(200 * kUs);
    EXPECT_EQ(mcu.irq_entries(USART1_IRQn), uart0 + 1) << "the byte is taken inside the lock";
    EXPECT_EQ(g_radio_hook_calls, 0);
    EXPECT_EQ(mcu.irq_entries(TIM2_IRQn), ticks0);

    const std::uint32_t key = cpu_lock();
    mcu.usart1().inject({0xA5});
    mcu.run_for(200 * kUs);
    EXPECT_EQ(mcu.irq_entries(USART1_IRQn), uart0 + 1) << "PRIMASK holds the UART too";
    cpu_unlock(key);
    EXPECT_EQ(mcu.irq_entries(USART1_IRQn), uart0 + 2);

    radio_cpu_unlock(inner);
    mcu.run_for(5 * kUs);
    EXPECT_EQ(g_radio_hook_calls, 0) << "the outer lock still holds";
    radio_cpu_unlock(outer);
    mcu.run_for(5 * kUs);
    EXPECT_EQ(g_radio_hook_calls, 1);
    EXPECT_GT(mcu.irq_entries(TIM2_IRQn), ticks0);
    EXPECT_EQ(mcu.basepri(), 0U);
}

}  // namespace
}  // namespace board_test
