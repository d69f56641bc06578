/// Peripheral library: system configuration controller (EXTI line sources).
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

// Gives the port codes and line numbers that SYSCFG_EXTILineConfig takes to connect a pin to an
// EXTI line. Port codes are not contiguous: E is 4 but H is 7.
#define EXTI_PortSourceGPIOA ((std::uint8_t)0x00)
#define EXTI_PortSourceGPIOB ((std::uint8_t)0x01)
#define EXTI_PortSourceGPIOC ((std::uint8_t)0x02)
#define EXTI_PortSourceGPIOD ((std::uint8_t)0x03)
#define EXTI_PortSourceGPIOE ((std::uint8_t)0x04)
#define EXTI_PortSourceGPIOH ((std::uint8_t)0x07)

#define EXTI_PinSource0 ((std::uint8_t)0)
#define EXTI_PinSource1 ((std::uint8_t)1)
#define EXTI_PinSource2 ((std::uint8_t)2)
#define EXTI_PinSource3 ((std::uint8_t)3)
#define EXTI_PinSource4 ((std::uint8_t)4)
#define EXTI_PinSource5 ((std::uint8_t)5)
#define EXTI_PinSource6 ((std::uint8_t)6)
#define EXTI_PinSource7 ((std::uint8_t)7)
#define EXTI_PinSource8 ((std::uint8_t)8)
#define EXTI_PinSource9 ((std::uint8_t)9)
#define EXTI_PinSource10 ((std::uint8_t)10)
#define EXTI_PinSource11 ((std::uint8_t)11)
#define EXTI_PinSource12 ((std::uint8_t)12)
#define EXTI_PinSource13 ((std::uint8_t)13)
#define EXTI_PinSource14 ((std::uint8_t)14)
#define EXTI_PinSource15 ((std::uint8_t)15)

/// Feed EXTI line `EXTI_PinSourcex` from that pin of port `EXTI_PortSourceGPIOx`.
void SYSCFG_EXTILineConfig(std::uint8_t EXTI_PortSourceGPIOx, std::uint8_t EXTI_PinSourcex);
