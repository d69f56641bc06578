/// Peripheral library: reset and clock control (bus clock gates, clock query).
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

/// Frequencies of the clock tree as the RCC registers configure it, in Hz.
typedef struct {
    std::uint32_t SYSCLK_Frequency;
    std::uint32_t HCLK_Frequency;
    std::uint32_t PCLK1_Frequency;
    std::uint32_t PCLK2_Frequency;
} RCC_ClocksTypeDef;

#define RCC_AHB1Periph_GPIOA RCC_AHB1ENR_GPIOAEN
#define RCC_AHB1Periph_GPIOB RCC_AHB1ENR_GPIOBEN
#define RCC_AHB1Periph_GPIOC RCC_AHB1ENR_GPIOCEN
#define RCC_AHB1Periph_GPIOD RCC_AHB1ENR_GPIODEN
#define RCC_AHB1Periph_GPIOE RCC_AHB1ENR_GPIOEEN
#define RCC_AHB1Periph_GPIOH RCC_AHB1ENR_GPIOHEN
#define RCC_AHB1Periph_CRC RCC_AHB1ENR_CRCEN
#define RCC_AHB1Periph_DMA1 RCC_AHB1ENR_DMA1EN
#define RCC_AHB1Periph_DMA2 RCC_AHB1ENR_DMA2EN

#define RCC_APB1Periph_TIM2 RCC_APB1ENR_TIM2EN
#define RCC_APB1Periph_TIM3 RCC_APB1ENR_TIM3EN
#define RCC_APB1Periph_TIM4 RCC_APB1ENR_TIM4EN
#define RCC_APB1Periph_TIM5 RCC_APB1ENR_TIM5EN
#define RCC_APB1Periph_WWDG RCC_APB1ENR_WWDGEN
#define RCC_APB1Periph_SPI2 RCC_APB1ENR_SPI2EN
#define RCC_APB1Periph_SPI3 RCC_APB1ENR_SPI3EN
#define RCC_APB1Periph_USART2 RCC_APB1ENR_USART2EN
#define RCC_APB1Periph_I2C1 RCC_APB1ENR_I2C1EN
#define RCC_APB1Periph_I2C2 RCC_APB1ENR_I2C2EN
#define RCC_APB1Periph_I2C3 RCC_APB1ENR_I2C3EN
#define RCC_APB1Periph_PWR RCC_APB1ENR_PWREN

#define RCC_APB2Periph_TIM1 RCC_APB2ENR_TIM1EN
#define RCC_APB2Periph_USART1 RCC_APB2ENR_USART1EN
#define RCC_APB2Periph_USART6 RCC_APB2ENR_USART6EN
#define RCC_APB2Periph_ADC1 RCC_APB2ENR_ADC1EN
#define RCC_APB2Periph_SDIO RCC_APB2ENR_SDIOEN
#define RCC_APB2Periph_SPI1 RCC_APB2ENR_SPI1EN
#define RCC_APB2Periph_SPI4 RCC_APB2ENR_SPI4EN
#define RCC_APB2Periph_SYSCFG RCC_APB2ENR_SYSCFGEN
#define RCC_APB2Periph_TIM9 RCC_APB2ENR_TIM9EN
#define RCC_APB2Periph_TIM10 RCC_APB2ENR_TIM10EN
#define RCC_APB2Periph_TIM11 RCC_APB2ENR_TIM11EN
#define RCC_APB2Periph_SPI5 RCC_APB2ENR_SPI5EN

/// Gate the clocks of the masked peripherals on (ENABLE) or off; clocked on return.
void RCC_AHB1PeriphClockCmd(std::uint32_t RCC_AHB1Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(std::uint32_t RCC_APB1Periph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(std::uint32_t RCC_APB2Periph, FunctionalState NewState);

/// Read the clock tree from the RCC registers (HSI 16 MHz, HSE assumed HSE_VALUE).
void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks);
