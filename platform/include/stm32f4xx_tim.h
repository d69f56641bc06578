/// Peripheral library: timer time base and update interrupt.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

typedef struct {
    std::uint16_t TIM_Prescaler;
    std::uint16_t TIM_CounterMode;
    std::uint32_t TIM_Period;
    std::uint16_t TIM_ClockDivision;
    std::uint8_t TIM_RepetitionCounter;  ///< advanced timers only (TIM2 has no repetition counter)
} TIM_TimeBaseInitTypeDef;

// TIMx_CR1 bits
#define TIM_CR1_CEN (1U << 0)
#define TIM_CR1_UDIS (1U << 1)
#define TIM_CR1_URS (1U << 2)
#define TIM_CR1_OPM (1U << 3)
#define TIM_CR1_DIR (1U << 4)
#define TIM_CR1_CMS (0x3U << 5)
#define TIM_CR1_ARPE (1U << 7)
#define TIM_CR1_CKD (0x3U << 8)
#define TIM_EGR_UG (1U << 0)

#define TIM_CounterMode_Up ((std::uint16_t)0x0000)
#define TIM_CounterMode_Down ((std::uint16_t)TIM_CR1_DIR)
#define TIM_CounterMode_CenterAligned1 ((std::uint16_t)(1U << 5))
#define TIM_CounterMode_CenterAligned2 ((std::uint16_t)(2U << 5))
#define TIM_CounterMode_CenterAligned3 ((std::uint16_t)(3U << 5))

#define TIM_CKD_DIV1 ((std::uint16_t)0x0000)
#define TIM_CKD_DIV2 ((std::uint16_t)0x0100)
#define TIM_CKD_DIV4 ((std::uint16_t)0x0200)

// Interrupt sources: the same bit in DIER (enable) and SR (flag).
#define TIM_IT_Update ((std::uint16_t)0x0001)
#define TIM_IT_CC1 ((std::uint16_t)0x0002)
#define TIM_IT_CC2 ((std::uint16_t)0x0004)
#define TIM_IT_CC3 ((std::uint16_t)0x0008)
#define TIM_IT_CC4 ((std::uint16_t)0x0010)
#define TIM_IT_Trigger ((std::uint16_t)0x0040)
#define TIM_FLAG_Update TIM_IT_Update

/// Counter mode, clock division, period and prescaler, loaded at once by an
/// update event (which also sets the update flag, as on the part).
void TIM_TimeBaseInit(TIM_TypeDef *TIMx, const TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct);
void TIM_ITConfig(TIM_TypeDef *TIMx, std::uint16_t TIM_IT, FunctionalState NewState);
/// Start (ENABLE) or stop the counter.
void TIM_Cmd(TIM_TypeDef *TIMx, FunctionalState NewState);
/// SET if the source's flag and its enable are both set.
ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, std::uint16_t TIM_IT);
void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, std::uint16_t TIM_IT);
FlagStatus TIM_GetFlagStatus(TIM_TypeDef *TIMx, std::uint16_t TIM_FLAG);
