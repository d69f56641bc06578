/// Peripheral library: external interrupt/event lines.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

typedef enum { EXTI_Mode_Interrupt = 0x00, EXTI_Mode_Event = 0x04 } EXTIMode_TypeDef;

typedef enum {
    EXTI_Trigger_Rising = 0x08,
    EXTI_Trigger_Falling = 0x0C,
    EXTI_Trigger_Rising_Falling = 0x10,
} EXTITrigger_TypeDef;

typedef struct {
    std::uint32_t EXTI_Line;  ///< mask of EXTI_LineN
    EXTIMode_TypeDef EXTI_Mode;
    EXTITrigger_TypeDef EXTI_Trigger;
    FunctionalState EXTI_LineCmd;
} EXTI_InitTypeDef;

#define EXTI_Line0 (1U << 0)
#define EXTI_Line1 (1U << 1)
#define EXTI_Line2 (1U << 2)
#define EXTI_Line3 (1U << 3)
#define EXTI_Line4 (1U << 4)
#define EXTI_Line5 (1U << 5)
#define EXTI_Line6 (1U << 6)
#define EXTI_Line7 (1U << 7)
#define EXTI_Line8 (1U << 8)
#define EXTI_Line9 (1U << 9)
#define EXTI_Line10 (1U << 10)
#define EXTI_Line11 (1U << 11)
#define EXTI_Line12 (1U << 12)
#define EXTI_Line13 (1U << 13)
#define EXTI_Line14 (1U << 14)
#define EXTI_Line15 (1U << 15)
#define EXTI_Line16 (1U << 16)  ///< PVD output
#define EXTI_Line17 (1U << 17)  ///< RTC alarm
#define EXTI_Line18 (1U << 18)  ///< USB OTG FS wake-up
#define EXTI_Line21 (1U << 21)  ///< RTC tamper and time stamp
#define EXTI_Line22 (1U << 22)  ///< RTC wake-up

/// ENABLE: the lines are unmasked in the mode's register with only the given
/// edge(s) selected. DISABLE: the lines are masked in the mode's register.
void EXTI_Init(const EXTI_InitTypeDef *EXTI_InitStruct);
/// SET if the line is pending and unmasked for interrupts.
ITStatus EXTI_GetITStatus(std::uint32_t EXTI_Line);
/// Clear the pending bit(s) (write 1 to clear).
void EXTI_ClearITPendingBit(std::uint32_t EXTI_Line);
FlagStatus EXTI_GetFlagStatus(std::uint32_t EXTI_Line);
/// Set the line(s) pending from software, as if their edge had come.
void EXTI_GenerateSWInterrupt(std::uint32_t EXTI_Line);
