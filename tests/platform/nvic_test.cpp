// Priority grouping and channel set-up against the MCU's interrupt controller.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board_fixture.h"
#include "stm32f4xx.h"
#include "stm32f4xx_nvic.h"

namespace board_test {
namespace {

// Runs the library's priority grouping and channel set-up against the simulated interrupt
// controller, then checks the priority byte and the enable bits. The table rows pair a grouping
// and two priorities with the expected encoding; the grouping is selected before NVIC_Init because
// it decides how the byte is split. Interrupts stay masked while channels are enabled, so no
// handler can run in the middle of a check.
struct GroupCase {
    const char *name;
    std::uint32_t group;
    unsigned prigroup;  ///< the AIRCR field the core uses
    std::uint8_t preempt, sub;
    std::uint8_t ip;  ///< priority byte: pre-emption bits above sub-priority bits, top nibble
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const GroupCase &c, std::ostream *os) {
    *os << c.name;
}

class Grouping : public VirtualMcu, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(Grouping, ChannelPriorityIsEncodedUnderTheSelectedGrouping) {
    const GroupCase c = GetParam();
    NVIC_PriorityGroupConfig(c.group);
    EXPECT_EQ(mcu.priority_group(), c.prigroup) << "AIRCR written with its key";

    NVIC_InitTypeDef init{};
    init.NVIC_IRQChannel = USART1_IRQn;
    init.NVIC_IRQChannelPreemptionPriority = c.preempt;
    init.NVIC_IRQChannelSubPriority = c.sub;
    init.NVIC_IRQChannelCmd = ENABLE;
    __disable_irq();  // the channel has no pending source, but keep the test thread in thread mode
    NVIC_Init(&init);
    EXPECT_EQ(NVIC->IP[USART1_IRQn].read(), c.ip);
    EXPECT_TRUE(mcu.irq_enabled(USART1_IRQn));

    init.NVIC_IRQChannelCmd = DISABLE;
    NVIC_Init(&init);
    EXPECT_FALSE(mcu.irq_enabled(USART1_IRQn));
    EXPECT_EQ(NVIC->IP[USART1_IRQn].read(), c.ip) << "disabling leaves the priority alone";
    __enable_irq();
}

// Only the top four bits hold a priority. Group 2 splits them two and two, so 1 and 2 become 01
// 10, or 0x60; group 1 splits them one and three, so 1 and 5 become 1 101, or 0xD0. In groups 0
// and 4 one field has no bits, and the value passed for it must vanish.
INSTANTIATE_TEST_SUITE_P(
    Groups, Grouping,
    ::testing::Values(GroupCase{"g2_uart", NVIC_PriorityGroup_2, 5, 1, 2, 0x60},
                      GroupCase{"g2_tick", NVIC_PriorityGroup_2, 5, 2, 2, 0xA0},
                      GroupCase{"g2_radio", NVIC_PriorityGroup_2, 5, 1, 0, 0x40},
                      GroupCase{"g0_all_sub", NVIC_PriorityGroup_0, 7, 3, 9, 0x90},
                      GroupCase{"g4_all_preempt", NVIC_PriorityGroup_4, 3, 11, 3, 0xB0},
                      GroupCase{"g1", NVIC_PriorityGroup_1, 6, 1, 5, 0xD0},
                      GroupCase{"g3", NVIC_PriorityGroup_3, 4, 5, 1, 0xB0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VirtualMcu, ChannelsAboveThirtyOneUseTheirOwnEnableWord) {
    NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);
    __disable_irq();
    // Each enable word covers 32 channels: EXTI4 (10) and TIM2 (28) are in the first, USART1 (37)
    // in the second and SPI5 (85) in the third. No two are neighbours, so the check of irq + 1 is
    // not upset by earlier rounds.
    for (const IRQn_Type irq : {EXTI4_IRQn, TIM2_IRQn, USART1_IRQn, SPI5_IRQn}) {
        NVIC_InitTypeDef init{};
        init.NVIC_IRQChannel = static_cast<std::uint8_t>(irq);
        init.NVIC_IRQChannelPreemptionPriority = 3;
        init.NVIC_IRQChannelSubPriority = 1;
        init.NVIC_IRQChannelCmd = ENABLE;
        NVIC_Init(&init);
        EXPECT_TRUE(mcu.irq_enabled(irq)) << irq;
        EXPECT_FALSE(mcu.irq_enabled(irq + 1)) << "only channel " << irq;
    }
    __enable_irq();
}

}  // namespace
}  // namespace board_test
