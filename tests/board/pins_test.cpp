// The module's control lines, the radio interrupt line and the critical section.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "board_fixture.h"
#include "int.h"
#include "stm32f4xx.h"
#include "stm32f4xx_exti.h"
#include "stm32f4xx_nvic.h"
#include "stm32f4xx_syscfg.h"
#include "wexra_gpio.h"

namespace board_test {
namespace {

constexpr int kSel = 6;    // PA6, NSEL
constexpr int kSdn = 7;    // PA7, SDN
constexpr int kSpare = 5;  // PA5
constexpr int kIrq = 4;    // PC4, nIRQ

class ModulePins : public VirtualMcu {
  protected:
    ModulePins() { start_clock_and_tick(); }
};

TEST_F(ModulePins, InitLeavesTheChipDeselectedAndInShutdown) {
    EXPECT_EQ(wexra_pin_init(), 0);
    sim::GpioPort &a = mcu.gpio('A');
    for (const int pin : {kSpare, kSel, kSdn}) {
        EXPECT_EQ(a.mode(pin), sim::PinMode::Output) << "PA" << pin;
    }
    EXPECT_TRUE(a.pin_level(kSel));
    EXPECT_TRUE(a.pin_level(kSdn));
    EXPECT_FALSE(a.pin_level(kSpare));
}

using Setter = void (*)(std::uint8_t);
struct SetterCase {
    const char *name;
    Setter set;
    int pin;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const SetterCase &c, std::ostream *os) {
    *os << c.name;
}

class PinSetter : public ModulePins, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(PinSetter, OneDrivesHighZeroLowAnythingElseChangesNothing) {
    const SetterCase c = GetParam();
    ASSERT_EQ(wexra_pin_init(), 0);
    sim::GpioPort &a = mcu.gpio('A');
    const bool others_before[2] = {a.pin_level(kSpare), a.pin_level(c.pin == kSel ? kSdn : kSel)};

    c.set(0);
    EXPECT_FALSE(a.pin_level(c.pin));
    for (const std::uint8_t v : {2, 255, 7}) {
        c.set(v);
        EXPECT_FALSE(a.pin_level(c.pin)) << "value " << int{v} << " changed the low line";
    }
    c.set(1);
    EXPECT_TRUE(a.pin_level(c.pin));
    for (const std::uint8_t v : {2, 255, 128}) {
        c.set(v);
        EXPECT_TRUE(a.pin_level(c.pin)) << "value " << int{v} << " changed the high line";
    }
    EXPECT_EQ(a.pin_level(kSpare), others_before[0]) << "other pins of port A untouched";
    EXPECT_EQ(a.pin_level(c.pin == kSel ? kSdn : kSel), others_before[1]);
}

INSTANTIATE_TEST_SUITE_P(Lines, PinSetter,
                         ::testing::Values(SetterCase{"sel", wexra_sel_pin_set, kSel},
                                           SetterCase{"sdn", wexra_sdn_pin_set, kSdn}),
                         [](const auto &info) { return std::string(info.param.name); });

// The hook the radio interrupt calls; counts its calls and where it ran.
int g_hook_calls;
int g_other_hook_calls;
void count_hook() {
    ++g_hook_calls;
}
void other_hook() {
    ++g_other_hook_calls;
}

class RadioLine : public ModulePins {
  protected:
    RadioLine() {
        g_hook_calls = 0;
        g_other_hook_calls = 0;
        mcu.gpio('C').drive(kIrq, true);  // the chip holds nIRQ high while it has nothing
        EXPECT_EQ(wexra_pin_init(), 0);
        radio_int_init(nullptr, count_hook);
        mcu.run_for(1 * kUs);
    }
};

TEST_F(RadioLine, IrqPinReadsExactlyZeroOrOne) {
    for (const bool high : {false, true, false, true}) {
        mcu.gpio('C').drive(kIrq, high);
        EXPECT_EQ(wexra_irq_pin_get(), high ? 1 : 0);
    }
}

TEST_F(RadioLine, AFallingEdgeRunsTheHookOnceARisingEdgeNever) {
    mcu.gpio('C').drive(kIrq, false);
    mcu.run_for(2 * kUs);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_FALSE(mcu.irq_pending(EXTI4_IRQn));
    EXPECT_EQ(EXTI->PR & EXTI_Line4, 0U) << "pending bit cleared after the hook";

    mcu.gpio('C').drive(kIrq, true);
    mcu.run_for(2 * kUs);
    EXPECT_EQ(g_hook_calls, 1) << "low to high raises nothing";

    mcu.gpio('C').drive(kIrq, false);
    mcu.run_for(2 * kUs);
    EXPECT_EQ(g_hook_calls, 2);
}

TEST_F(RadioLine, AnEdgePendingWhenTheChannelIsEnabledRunsTheHookJustStored) {
    // Channel off; an edge comes and waits in the EXTI pending bit.
    NVIC->ICER[EXTI4_IRQn / 32] = 1U << (EXTI4_IRQn % 32);
    mcu.gpio('C').drive(kIrq, false);
    mcu.run_for(2 * kUs);
    ASSERT_EQ(g_hook_calls, 0);
    ASSERT_NE(EXTI->PR & EXTI_Line4, 0U);

    radio_int_init(nullptr, other_hook);
    mcu.run_for(2 * kUs);
    EXPECT_EQ(g_other_hook_calls, 1);
    EXPECT_EQ(g_hook_calls, 0) << "the old hook must not be called";
}

// The chip may raise its request before the line is watched (a packet heard
// between the receiver being armed and the hook being installed). Its edge
// is gone and the line stays low, so the hook must still run for it, once;
// a line that is high at enable runs nothing.
TEST_F(ModulePins, ALineAlreadyLowWhenTheHookIsInstalledRunsItOnce) {
    for (const bool low : {true, false}) {
        SCOPED_TRACE(low ? "line low at enable" : "line high at enable");
        g_hook_calls = 0;
        mcu.gpio('C').drive(kIrq, !low);
        radio_int_init(nullptr, count_hook);
        mcu.run_for(20 * kUs);
        EXPECT_EQ(g_hook_calls, low ? 1 : 0);
        EXPECT_EQ(EXTI->PR & EXTI_Line4, 0U);
        mcu.gpio('C').drive(kIrq, true);
        mcu.run_for(2 * kUs);
    }
}

// A hook during which the chip pulls nIRQ up and down again (a second
// request, e.g. a packet that ended meanwhile): the pending bit was cleared
// before the hook, so that edge is latched and runs the hook once more.
sim::Mcu *g_mcu_for_hook;
void hook_with_second_edge() {
    if (++g_hook_calls == 1) {
        g_mcu_for_hook->gpio('C').drive(kIrq, true);
        g_mcu_for_hook->gpio('C').drive(kIrq, false);
    }
}

TEST_F(RadioLine, AnEdgeWhileTheHookRunsRunsItAgain) {
    g_mcu_for_hook = &mcu;
    radio_int_init(nullptr, hook_with_second_edge);
    mcu.gpio('C').drive(kIrq, false);
    mcu.run_for(20 * kUs);
    EXPECT_EQ(g_hook_calls, 2);
    EXPECT_EQ(EXTI->PR & EXTI_Line4, 0U);
}

// A line held low whose edge the EXTI missed: nothing runs until the loop's
// poll pends it; a line that is high, or a request already latched, is left
// alone.
TEST_F(RadioLine, PollPendsALowLineWhoseEdgeWasMissedOnce) {
    mcu.miss_next_edge(4);
    mcu.gpio('C').drive(kIrq, false);
    mcu.run_for(20 * kUs);
    ASSERT_EQ(g_hook_calls, 0) << "the edge is lost";
    radio_int_poll();
    mcu.run_for(20 * kUs);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(EXTI->PR & EXTI_Line4, 0U);

    // Latched but not yet taken (interrupts masked): the poll adds nothing.
    mcu.gpio('C').drive(kIrq, true);
    const std::uint32_t key = cpu_lock();
    mcu.gpio('C').drive(kIrq, false);
    radio_int_poll();
    cpu_unlock(key);
    mcu.run_for(20 * kUs);
    EXPECT_EQ(g_hook_calls, 2);

    // High: nothing.
    mcu.gpio('C').drive(kIrq, true);
    radio_int_poll();
    mcu.run_for(20 * kUs);
    EXPECT_EQ(g_hook_calls, 2);
}

// EXTI lines 5 and 7 reach the radio's DIO hooks through the interface.
std::vector<int> g_dio_calls;
void record_dio1(void *) {
    g_dio_calls.push_back(1);
}
void record_dio2(void *) {
    g_dio_calls.push_back(2);
}

TEST_F(RadioLine, LinesFiveAndSevenServeOneLinePerEntryLineFiveFirst) {
    radio_drv_funcs funcs{};
    funcs.pfn_radio_dio1_irq_func = record_dio1;
    funcs.pfn_radio_dio2_irq_func = record_dio2;
    radio_dev_t dev{&funcs, nullptr};
    radio_int_init(&dev, count_hook);
    g_dio_calls.clear();

    // Nothing in the system sets these lines up; the test does, on PC5 and PC7.
    for (const int pin : {5, 7}) {
        mcu.gpio('C').drive(pin, true);
        SYSCFG_EXTILineConfig(EXTI_PortSourceGPIOC, static_cast<std::uint8_t>(pin));
    }
    EXTI_InitTypeDef exti{};
    exti.EXTI_Line = EXTI_Line5 | EXTI_Line7;
    exti.EXTI_Mode = EXTI_Mode_Interrupt;
    exti.EXTI_Trigger = EXTI_Trigger_Falling;
    exti.EXTI_LineCmd = ENABLE;
    EXTI_Init(&exti);

    const std::uint32_t key = cpu_lock();
    mcu.gpio('C').drive(5, false);
    mcu.gpio('C').drive(7, false);
    NVIC_InitTypeDef nvic{};
    nvic.NVIC_IRQChannel = EXTI9_5_IRQn;
    nvic.NVIC_IRQChannelPreemptionPriority = 1;
    nvic.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&nvic);
    const std::uint64_t e0 = mcu.irq_entries(EXTI9_5_IRQn);
    cpu_unlock(key);
    mcu.run_for(5 * kUs);

    EXPECT_EQ(g_dio_calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(mcu.irq_entries(EXTI9_5_IRQn) - e0, 2U) << "one line per entry";
    EXPECT_EQ(EXTI->PR & (EXTI_Line5 | EXTI_Line7), 0U);
    EXPECT_EQ(g_hook_calls, 0) << "line 4's hook is not involved";
}

TEST_F(ModulePins, NestedLocksReturnZeroThenOneAndOnlyTheOuterUnlockUnmasks) {
    ASSERT_FALSE(mcu.primask());
    const std::uint32_t outer = cpu_lock();
    EXPECT_EQ(outer, 0U);
    EXPECT_TRUE(mcu.primask());
    const std::uint32_t inner = cpu_lock();
    EXPECT_EQ(inner, 1U);
    cpu_unlock(inner);
    EXPECT_TRUE(mcu.primask()) << "the inner unlock keeps interrupts masked";
    cpu_unlock(outer);
    EXPECT_FALSE(mcu.primask());
}

TEST_F(ModulePins, TheLockHoldsOffEveryInterruptUntilUnlocked) {
    const std::uint64_t ticks = mcu.irq_entries(TIM2_IRQn);
    const std::uint32_t key = cpu_lock();
    mcu.run_for(20 * kUs);
    EXPECT_EQ(mcu.irq_entries(TIM2_IRQn), ticks);
    cpu_unlock(key);
    EXPECT_EQ(mcu.irq_entries(TIM2_IRQn), ticks + 1) << "the collapsed update is taken at once";
}

}  // namespace
}  // namespace board_test
