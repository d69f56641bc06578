// External interrupt/event lines: mask, edge selection, pending bits.
#include "stm32f4xx_exti.h"

// Sets up masked EXTI lines as interrupt or event sources with their edges, and reads, clears or
// raises their pending bits. EXTI_Init chooses the mask register by mode, and EXTI_GetITStatus
// later consults the interrupt mask it wrote. Disabling clears just that one mask, leaving edge
// selection as it was.
void EXTI_Init(const EXTI_InitTypeDef *EXTI_InitStruct) {
    const std::uint32_t line = EXTI_InitStruct->EXTI_Line;
    Reg32 &mode_reg = EXTI_InitStruct->EXTI_Mode == EXTI_Mode_Event ? EXTI->EMR : EXTI->IMR;
    if (EXTI_InitStruct->EXTI_LineCmd == DISABLE) {
        mode_reg &= ~line;
        return;
    }
    // Both masks are cleared first, so a line switched from interrupt to event mode does not stay
    // enabled in the old one.
    EXTI->IMR &= ~line;
    EXTI->EMR &= ~line;
    mode_reg |= line;
    EXTI->RTSR &= ~line;
    EXTI->FTSR &= ~line;
    switch (EXTI_InitStruct->EXTI_Trigger) {
        case EXTI_Trigger_Rising:
            EXTI->RTSR |= line;
            break;
        case EXTI_Trigger_Falling:
            EXTI->FTSR |= line;
            break;
        case EXTI_Trigger_Rising_Falling:
            EXTI->RTSR |= line;
            EXTI->FTSR |= line;
            break;
    }
}

ITStatus EXTI_GetITStatus(std::uint32_t EXTI_Line) {
    const bool pending = (EXTI->PR & EXTI_Line) != 0U;
    const bool unmasked = (EXTI->IMR & EXTI_Line) != 0U;
    // A line unmasked for events alone reports RESET here even while pending; EXTI_GetFlagStatus
    // ignores the mask.
    return pending && unmasked ? SET : RESET;
}

void EXTI_ClearITPendingBit(std::uint32_t EXTI_Line) {
    EXTI->PR = EXTI_Line;  // write 1 to clear; zeros leave the other lines pending
}

void EXTI_GenerateSWInterrupt(std::uint32_t EXTI_Line) {
    EXTI->SWIER = EXTI->SWIER | EXTI_Line;
}

FlagStatus EXTI_GetFlagStatus(std::uint32_t EXTI_Line) {
    return (EXTI->PR & EXTI_Line) != 0U ? SET : RESET;
}
