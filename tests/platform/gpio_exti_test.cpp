// GPIO configuration, alternate functions, set/reset and input; EXTI edge
// selection, pending bits and the line source.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board_fixture.h"
#include "stm32f4xx.h"
#include "stm32f4xx_exti.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_syscfg.h"

namespace board_test {
namespace {

class Gpio : public VirtualMcu {
  protected:
    Gpio() {
        RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA | RCC_AHB1Periph_GPIOB | RCC_AHB1Periph_GPIOC,
                               ENABLE);
    }

    /// PC4 an input held high, routed to EXTI line 4 as an interrupt on
    /// `trigger`; returns the line's set-up for the test to change.
    EXTI_InitTypeDef pc4_on_line4(EXTITrigger_TypeDef trigger) {
        // SYSCFG holds the port selection for the EXTI lines, so its clock must run before
        // SYSCFG_EXTILineConfig or the routing write is lost.
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_SYSCFG, ENABLE);
        GPIO_InitTypeDef in{};
        in.GPIO_Pin = GPIO_Pin_4;
        in.GPIO_Mode = GPIO_Mode_IN;
        GPIO_Init(GPIOC, &in);
        // Driven high before the line is set up, so the level change itself is not latched and the
        // test's first drive to low is a real falling edge.
        mcu.gpio('C').drive(4, true);
        SYSCFG_EXTILineConfig(EXTI_PortSourceGPIOC, EXTI_PinSource4);
        EXTI_InitTypeDef exti{};
        exti.EXTI_Line = EXTI_Line4;
        exti.EXTI_Mode = EXTI_Mode_Interrupt;
        exti.EXTI_Trigger = trigger;
        exti.EXTI_LineCmd = ENABLE;
        EXTI_Init(&exti);
        return exti;
    }
};

TEST_F(Gpio, InitSetsModeAndPullOfEachMaskedPinSpeedAndTypeOnlyWhereTheyApply) {
    // Compared with the earlier value rather than with zero, since port B comes out of reset with
    // a non-zero speed register.
    const std::uint32_t speed_before = GPIOB->OSPEEDR;
    GPIO_InitTypeDef in{};
    // The lowest and highest pins sit at the two ends of the registers: in a two-bit field
    // register pin 0 is bits 1:0 and pin 15 is bits 31:30. Pull-down is code 2, hence 0x80000002
    // under the mask 0xC0000003.
    in.GPIO_Pin = GPIO_Pin_0 | GPIO_Pin_15;
    in.GPIO_Mode = GPIO_Mode_IN;
    in.GPIO_Speed = GPIO_High_Speed;
    in.GPIO_OType = GPIO_OType_OD;
    in.GPIO_PuPd = GPIO_PuPd_DOWN;
    GPIO_Init(GPIOB, &in);
    EXPECT_EQ(mcu.gpio('B').mode(0), sim::PinMode::Input);
    EXPECT_EQ(mcu.gpio('B').mode(15), sim::PinMode::Input);
    EXPECT_EQ(GPIOB->PUPDR & 0xC0000003U, 0x80000002U) << "pull-down on both";
    EXPECT_EQ(GPIOB->OSPEEDR.read(), speed_before) << "inputs take no speed";
    EXPECT_EQ(GPIOB->OTYPER & 0x8001U, 0U) << "inputs take no output type";

    GPIO_InitTypeDef out{};
    out.GPIO_Pin = GPIO_Pin_7;
    out.GPIO_Mode = GPIO_Mode_OUT;
    out.GPIO_Speed = GPIO_Fast_Speed;
    out.GPIO_OType = GPIO_OType_OD;
    out.GPIO_PuPd = GPIO_PuPd_UP;
    GPIO_Init(GPIOB, &out);
    EXPECT_EQ(mcu.gpio('B').mode(7), sim::PinMode::Output);
    // Pin 7's two-bit fields start at bit 14, while OTYPER has one bit per pin, so there the shift
    // is 7. Fast speed reads back as code 2 and pull-up as code 1.
    EXPECT_EQ((GPIOB->OSPEEDR >> 14) & 3U, 2U);
    EXPECT_EQ((GPIOB->OTYPER >> 7) & 1U, 1U);
    EXPECT_EQ((GPIOB->PUPDR >> 14) & 3U, 1U);
    EXPECT_EQ(mcu.gpio('B').mode(0), sim::PinMode::Input) << "unmasked pins untouched";
}

TEST_F(Gpio, EveryPinCanBeRoutedToEveryFunction) {
    for (std::uint8_t pin = 0; pin < 16; ++pin) {
        // As 7 is odd, pin * 7 + 3 takes sixteen different values modulo 16 (pin 0 gives 3, pin 1
        // gives 10, pin 2 gives 1), so a function written to the wrong pin's field shows up.
        const auto af = static_cast<std::uint8_t>((pin * 7 + 3) & 0x0F);
        GPIO_PinAFConfig(GPIOC, pin, af);
    }
    // Read back only after all sixteen writes, so a later write that spoils an earlier pin's field
    // is caught too.
    for (int pin = 0; pin < 16; ++pin) {
        EXPECT_EQ(mcu.gpio('C').af(pin), (pin * 7 + 3) & 0x0F) << "PC" << pin;
    }
}

TEST_F(Gpio, WriteBitSetsOrClearsOnlyTheMaskedPins) {
    GPIO_InitTypeDef out{};
    out.GPIO_Pin = GPIO_Pin_All;
    out.GPIO_Mode = GPIO_Mode_OUT;
    GPIO_Init(GPIOA, &out);
    // Bits 1, 8 and 15 make 0x0002 + 0x0100 + 0x8000 = 0x8102; clearing bit 8 must leave 0x8002.
    GPIO_WriteBit(GPIOA, GPIO_Pin_1 | GPIO_Pin_8 | GPIO_Pin_15, Bit_SET);
    EXPECT_EQ(GPIOA->ODR & 0xFFFFU, 0x8102U);
    GPIO_WriteBit(GPIOA, GPIO_Pin_8, Bit_RESET);
    EXPECT_EQ(GPIOA->ODR & 0xFFFFU, 0x8002U);
    EXPECT_EQ(GPIO_ReadOutputDataBit(GPIOA, GPIO_Pin_15), 1);
    EXPECT_EQ(GPIO_ReadOutputDataBit(GPIOA, GPIO_Pin_8), 0);
}

TEST_F(Gpio, ReadInputBitIsExactlyOneOrZero) {
    GPIO_InitTypeDef in{};
    in.GPIO_Pin = GPIO_Pin_13;
    in.GPIO_Mode = GPIO_Mode_IN;
    GPIO_Init(GPIOC, &in);
    for (const bool high : {true, false, true}) {
        mcu.gpio('C').drive(13, high);
        EXPECT_EQ(GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_13), high ? 1 : 0);
        // The whole-port read keeps the pin in its place, so a high PC13 is 0x2000 here but
        // exactly 1 from the single-bit read.
        EXPECT_EQ(GPIO_ReadInputData(GPIOC) & GPIO_Pin_13, high ? GPIO_Pin_13 : 0);
    }
}

// One trigger setting with the result expected for each direction of the edge.
struct EdgeCase {
    const char *name;
    EXTITrigger_TypeDef trigger;
    bool on_rise, on_fall;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const EdgeCase &c, std::ostream *os) {
    *os << c.name;
}

class ExtiEdges : public Gpio, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ExtiEdges, OnlyTheSelectedEdgesSetTheLinePending) {
    const EdgeCase c = GetParam();
    EXTI_InitTypeDef exti = pc4_on_line4(c.trigger);

    // The pin starts high from pc4_on_line4, so the fall has to come first; the clear after it
    // keeps its pending bit out of the rising check.
    mcu.gpio('C').drive(4, false);
    EXPECT_EQ(EXTI_GetITStatus(EXTI_Line4), c.on_fall ? SET : RESET) << "falling";
    EXTI_ClearITPendingBit(EXTI_Line4);
    EXPECT_EQ(EXTI_GetFlagStatus(EXTI_Line4), RESET) << "cleared";
    mcu.gpio('C').drive(4, true);
    EXPECT_EQ(EXTI_GetITStatus(EXTI_Line4), c.on_rise ? SET : RESET) << "rising";
    EXTI_ClearITPendingBit(EXTI_Line4);

    // Masked again: an edge may still be latched but is no interrupt.
    exti.EXTI_LineCmd = DISABLE;
    // Only the line command has changed in the struct. Both edges are driven afterwards, so the
    // selected one occurs whichever trigger the case uses.
    EXTI_Init(&exti);
    mcu.gpio('C').drive(4, false);
    mcu.gpio('C').drive(4, true);
    EXPECT_EQ(EXTI_GetITStatus(EXTI_Line4), RESET);
}

INSTANTIATE_TEST_SUITE_P(Triggers, ExtiEdges,
                         ::testing::Values(EdgeCase{"falling", EXTI_Trigger_Falling, false, true},
                                           EdgeCase{"rising", EXTI_Trigger_Rising, true, false},
                                           EdgeCase{"both", EXTI_Trigger_Rising_Falling, true,
                                                    true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Gpio, TheLineFollowsOnlyThePortItIsConnectedTo) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_SYSCFG, ENABLE);
    // Both candidate pins start high, so each can later give a falling edge, and switching the
    // line's source from port A, the reset choice, to port C makes no edge by itself.
    for (const char port : {'A', 'C'}) {
        mcu.gpio(port).drive(4, true);
    }
    EXTI_InitTypeDef exti{};
    exti.EXTI_Line = EXTI_Line4;
    exti.EXTI_Mode = EXTI_Mode_Interrupt;
    exti.EXTI_Trigger = EXTI_Trigger_Falling;
    exti.EXTI_LineCmd = ENABLE;
    EXTI_Init(&exti);
    SYSCFG_EXTILineConfig(EXTI_PortSourceGPIOC, EXTI_PinSource4);
    EXPECT_EQ((SYSCFG->EXTICR[1] & 0xFU), 2U);

    mcu.gpio('A').drive(4, false);
    EXPECT_EQ(EXTI_GetFlagStatus(EXTI_Line4), RESET) << "PA4 is not the source";
    mcu.gpio('C').drive(4, false);
    EXPECT_EQ(EXTI_GetFlagStatus(EXTI_Line4), SET) << "PC4 is";
    EXTI_ClearITPendingBit(EXTI_Line4);
}

// The missed-edge fault: the next falling edge on the line is not latched
// while the pin still goes low; the edge after it is latched again.
TEST_F(Gpio, MissedEdgeLeavesThePinLowAndTheLineQuietOnce) {
    // Both edges are selected so that the rise between the two falls is latched as well, which
    // shows that the fault leaves it alone.
    pc4_on_line4(EXTI_Trigger_Rising_Falling);

    mcu.miss_next_edge(4);
    mcu.gpio('C').drive(4, false);
    EXPECT_EQ(GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_4), Bit_RESET) << "the pin follows";
    EXPECT_EQ(EXTI_GetFlagStatus(EXTI_Line4), RESET) << "the edge is lost";
    mcu.gpio('C').drive(4, true);
    EXPECT_EQ(EXTI_GetFlagStatus(EXTI_Line4), SET) << "a rising edge is not the fault's";
    EXTI_ClearITPendingBit(EXTI_Line4);
    mcu.gpio('C').drive(4, false);
    EXPECT_EQ(EXTI_GetFlagStatus(EXTI_Line4), SET) << "one edge only";
    EXTI_ClearITPendingBit(EXTI_Line4);
}

}  // namespace
}  // namespace board_test
