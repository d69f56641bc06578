// The clock tree SystemInit leaves, read back from the virtual MCU's own clock
// model and from the registers.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"
#include "system_stm32f4xx.h"

namespace board_test {
namespace {

using ClockTree = VirtualMcu;

TEST_F(ClockTree, SystemInitRunsTheCoreAt100MHzFromTheHsiPll) {
    SystemInit();

    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 100e6);
    EXPECT_DOUBLE_EQ(mcu.hclk_hz(), 100e6);
    EXPECT_DOUBLE_EQ(mcu.pclk1_hz(), 50e6);
    EXPECT_DOUBLE_EQ(mcu.pclk2_hz(), 100e6);
    EXPECT_DOUBLE_EQ(mcu.tim_apb1_hz(), 100e6) << "APB1 divided, so its timers run at 2 x PCLK1";

    // Reserved bits keep their reset value; the fields hold the one store.
    constexpr std::uint32_t kFields = RCC_PLLCFGR_PLLM | RCC_PLLCFGR_PLLN | RCC_PLLCFGR_PLLP |
                                      RCC_PLLCFGR_PLLSRC | RCC_PLLCFGR_PLLQ;
    EXPECT_EQ(RCC->PLLCFGR & kFields, 0x07016410U);
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
    EXPECT_NE(RCC->CR & RCC_CR_PLLRDY, 0U);
    EXPECT_EQ(RCC->CR & (RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_HSEBYP), 0U);
    EXPECT_EQ(FLASH->ACR & 0x1FFFU, 0x703U) << "3 wait states, prefetch, I- and D-cache";
    EXPECT_EQ(PWR->CR & PWR_CR_VOS, PWR_CR_VOS) << "regulator scale 1";
    EXPECT_EQ(SCB->CPACR & (0xFU << 20), 0xFU << 20) << "CP10 and CP11 full access";
    EXPECT_EQ(SCB->VTOR.read(), FLASH_BASE);
}

TEST_F(ClockTree, SystemInitWaitsForThePllLockBeforeSwitching) {
    const Time t0 = now();
    SystemInit();
    EXPECT_GE(now() - t0, sim::Mcu::kPllLockTime) << "returned before the PLL could lock";
}

TEST_F(ClockTree, SystemInitRecoversFromAnyEarlierClockConfiguration) {
    // A boot loader (or a debugger reset) may leave HSE and other dividers on.
    RCC->CFGR = RCC_CFGR_HPRE_DIV4 | RCC_CFGR_PPRE1_DIV4 | RCC_CFGR_PPRE2_DIV2;
    SystemInit();
    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 100e6);
    EXPECT_DOUBLE_EQ(mcu.pclk1_hz(), 50e6);
    EXPECT_DOUBLE_EQ(mcu.pclk2_hz(), 100e6);
}

TEST_F(ClockTree, LibraryClockQueryAgreesWithTheModelAfterSystemInit) {
    RCC_ClocksTypeDef before{};
    RCC_GetClocksFreq(&before);
    EXPECT_EQ(before.SYSCLK_Frequency, 16000000U) << "reset: HSI";
    EXPECT_EQ(before.PCLK2_Frequency, 16000000U);

    SystemInit();
    RCC_ClocksTypeDef after{};
    RCC_GetClocksFreq(&after);
    EXPECT_EQ(after.SYSCLK_Frequency, 100000000U);
    EXPECT_EQ(after.HCLK_Frequency, 100000000U);
    EXPECT_EQ(after.PCLK1_Frequency, 50000000U);
    EXPECT_EQ(after.PCLK2_Frequency, 100000000U);
}

}  // namespace
}  // namespace board_test
