// Timer time base and its flags; SPI configuration.
#include <gtest/gtest.h>

#include <cstdint>

#include "board_fixture.h"
#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_spi.h"
#include "stm32f4xx_tim.h"

namespace board_test {
namespace {

// Exercises the timer and SPI configuration calls on the simulated part and checks flags, counts
// and registers. Loading a time base raises the update flag by itself, so the timing test clears
// it before starting the counter and measuring from one update to the next. The expected times
// rest on the 16 MHz reset clock, which no test here changes. The SPI test starts from registers
// with stale bits to show what the set-up call overwrites and what it keeps.
class Timer : public VirtualMcu {
  protected:
    Timer() { RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE); }

    /// Busy-poll the update flag and return the time it rises.
    Time next_update(Time timeout) {
        EXPECT_TRUE(
            mcu.run_until([] { return TIM_GetFlagStatus(TIM2, TIM_FLAG_Update) == SET; }, timeout));
        // The time is taken before the flag is cleared, so the clearing access does not count.
        // Without the clear, the next call would return at once with the same update.
        const Time t = now();
        TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
        return t;
    }
};

TEST_F(Timer, TimeBaseIsLoadedAtOnceSoTheFirstPeriodIsAlreadyRight) {
    TIM_TimeBaseInitTypeDef tb{};
    tb.TIM_Prescaler = 9;  // 16 MHz / 10
    tb.TIM_CounterMode = TIM_CounterMode_Up;
    tb.TIM_Period = 99;  // 100 counts: an update every 62.5 us
    tb.TIM_ClockDivision = TIM_CKD_DIV1;
    TIM_TimeBaseInit(TIM2, &tb);
    EXPECT_EQ(TIM_GetFlagStatus(TIM2, TIM_FLAG_Update), SET) << "the update event that loaded them";
    // Left set, this flag would end the first next_update immediately, and the first period would
    // measure close to zero.
    TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
    EXPECT_EQ(TIM_GetFlagStatus(TIM2, TIM_FLAG_Update), RESET);

    const Time start = now();
    TIM_Cmd(TIM2, ENABLE);
    const Time first = next_update(1 * kMs);
    const Time second = next_update(1 * kMs);
    // Less the accesses after `start`: two 16 MHz cycles (125 ns) each.
    EXPECT_NEAR(static_cast<double>(first - start), 62500.0, 700.0);
    EXPECT_NEAR(static_cast<double>(second - first), 62500.0, 100.0);
}

TEST_F(Timer, UpdateSourceIsSetOnlyWithFlagAndEnableTogether) {
    TIM_TimeBaseInitTypeDef tb{};
    tb.TIM_Period = 1000;
    TIM_TimeBaseInit(TIM2, &tb);  // flag set by the loading update event
    EXPECT_EQ(TIM_GetITStatus(TIM2, TIM_IT_Update), RESET) << "flag without enable";
    __disable_irq();  // no handler here: keep the source from being taken
    TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);
    EXPECT_EQ(TIM_GetITStatus(TIM2, TIM_IT_Update), SET);
    EXPECT_TRUE(mcu.irq_pending(TIM2_IRQn) || !mcu.irq_enabled(TIM2_IRQn));
    TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
    EXPECT_EQ(TIM_GetITStatus(TIM2, TIM_IT_Update), RESET) << "enable without flag";
    TIM_ITConfig(TIM2, TIM_IT_Update, DISABLE);
    EXPECT_EQ(TIM2->DIER & 1U, 0U);
    __enable_irq();
}

TEST_F(Timer, CmdStartsAndStopsTheCounter) {
    TIM_TimeBaseInitTypeDef tb{};
    // The full 32-bit range of TIM2 keeps the counter from wrapping during the run; with the
    // prescaler at 0 it counts each 16 MHz cycle.
    tb.TIM_Period = 0xFFFFFFFFU;
    TIM_TimeBaseInit(TIM2, &tb);
    TIM_Cmd(TIM2, ENABLE);
    mcu.run_for(10 * kUs);
    TIM_Cmd(TIM2, DISABLE);
    const std::uint32_t stopped = TIM2->CNT;
    EXPECT_NEAR(stopped, 160.0, 6.0) << "16 MHz for 10 us and the accesses (125 ns each)";
    mcu.run_for(10 * kUs);
    EXPECT_EQ(TIM2->CNT.read(), stopped);
}

TEST_F(VirtualMcu, SpiInitKeepsCrcOffAndTheEnableBitAsItWas) {
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_SPI2, ENABLE);
    SPI2->CR1 = SPI_CR1_CRCEN | SPI_CR1_BIDIMODE;  // left over from an earlier user
    SPI2->I2SCFGR = SPI_I2SCFGR_I2SMOD;
    SPI_InitTypeDef init{};
    init.SPI_Mode = SPI_Mode_Master;
    init.SPI_NSS = SPI_NSS_Soft;
    init.SPI_BaudRatePrescaler = SPI_BaudRatePrescaler_8;
    init.SPI_FirstBit = SPI_FirstBit_LSB;
    init.SPI_CPOL = SPI_CPOL_High;
    init.SPI_CPHA = SPI_CPHA_2Edge;
    init.SPI_CRCPolynomial = 0x31;
    SPI_Init(SPI2, &init);
    // The comparison is exact, so it also proves that the stale CRC and one-line bits are gone. 2
    // in the baud field selects division by 8. SSI goes with MSTR and SSM because a master that
    // sees its select input low drops out of master mode.
    EXPECT_EQ(SPI2->CR1 & 0xFFFFU, SPI_CR1_MSTR | SPI_CR1_SSI | SPI_CR1_SSM | (2U << 3) |
                                       SPI_CR1_LSBFIRST | SPI_CR1_CPOL | SPI_CR1_CPHA);
    EXPECT_EQ(SPI2->I2SCFGR & SPI_I2SCFGR_I2SMOD, 0U) << "SPI mode, not I2S";
    EXPECT_EQ(SPI2->CRCPR.read(), 0x31U);

    SPI_Cmd(SPI2, ENABLE);
    // Run again with the port enabled: SPE must survive although the init struct has no field for
    // it.
    SPI_Init(SPI2, &init);
    EXPECT_NE(SPI2->CR1 & SPI_CR1_SPE, 0U) << "re-configuring does not switch the port off";
    EXPECT_EQ(SPI2->CR1 & SPI_CR1_CRCEN, 0U);
}

}  // namespace
}  // namespace board_test
