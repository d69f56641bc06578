// Timer time base, enable and update interrupt.
#include "stm32f4xx_tim.h"

void TIM_TimeBaseInit(TIM_TypeDef *TIMx, const TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct) {
    std::uint32_t cr1 = TIMx->CR1;
    cr1 &= ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD);
    cr1 |= TIM_TimeBaseInitStruct->TIM_CounterMode | TIM_TimeBaseInitStruct->TIM_ClockDivision;
    TIMx->CR1 = cr1;
    TIMx->ARR = TIM_TimeBaseInitStruct->TIM_Period;
    TIMx->PSC = TIM_TimeBaseInitStruct->TIM_Prescaler;
    // PSC and ARR are preloaded; an update event moves them into the counter
    // logic now instead of at the next overflow.
    TIMx->EGR = TIM_EGR_UG;
}

void TIM_ITConfig(TIM_TypeDef *TIMx, std::uint16_t TIM_IT, FunctionalState NewState) {
    if (NewState != DISABLE) {
        TIMx->DIER |= TIM_IT;
    } else {
        TIMx->DIER &= ~std::uint32_t{TIM_IT};
    }
}

void TIM_Cmd(TIM_TypeDef *TIMx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        TIMx->CR1 |= TIM_CR1_CEN;
    } else {
        TIMx->CR1 &= ~TIM_CR1_CEN;
    }
}

ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, std::uint16_t TIM_IT) {
    const bool flag = (TIMx->SR & TIM_IT) != 0U;
    const bool enabled = (TIMx->DIER & TIM_IT) != 0U;
    return flag && enabled ? SET : RESET;
}

void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, std::uint16_t TIM_IT) {
    // The status flags clear on writing 0; writing 1 leaves the others alone.
    TIMx->SR = static_cast<std::uint16_t>(~TIM_IT);
}

FlagStatus TIM_GetFlagStatus(TIM_TypeDef *TIMx, std::uint16_t TIM_FLAG) {
    return (TIMx->SR & TIM_FLAG) != 0U ? SET : RESET;
}
