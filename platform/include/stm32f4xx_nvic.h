/// Peripheral library: interrupt controller (priority grouping, channel set-up).
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

typedef struct {
    std::uint8_t NVIC_IRQChannel;  ///< an IRQn_Type of a peripheral line
    std::uint8_t NVIC_IRQChannelPreemptionPriority;
    std::uint8_t NVIC_IRQChannelSubPriority;
    FunctionalState NVIC_IRQChannelCmd;
} NVIC_InitTypeDef;

/// Priority groupings: the AIRCR PRIGROUP field, as its value in the register.
/// Of the 4 implemented priority bits, group N gives N bits of pre-emption.
#define NVIC_PriorityGroup_0 ((std::uint32_t)0x700)  ///< 0 pre-emption bits, 4 sub-priority bits
#define NVIC_PriorityGroup_1 ((std::uint32_t)0x600)  ///< 1 pre-emption bit, 3 sub-priority bits
#define NVIC_PriorityGroup_2 ((std::uint32_t)0x500)  ///< 2 pre-emption bits, 2 sub-priority bits
#define NVIC_PriorityGroup_3 ((std::uint32_t)0x400)  ///< 3 pre-emption bits, 1 sub-priority bit
#define NVIC_PriorityGroup_4 ((std::uint32_t)0x300)  ///< 4 pre-emption bits, 0 sub-priority bits

/// Select the priority grouping for every interrupt (AIRCR, with its write key).
void NVIC_PriorityGroupConfig(std::uint32_t NVIC_PriorityGroup);
/// ENABLE: priority encoded under the present grouping, then the channel enabled.
/// DISABLE: the channel disabled.
void NVIC_Init(const NVIC_InitTypeDef *NVIC_InitStruct);
