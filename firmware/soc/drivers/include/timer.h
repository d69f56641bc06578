/// 1 µs time base on TIM2 and the busy-wait delays built on it.
#pragma once

#include <cstdint>

/// Tick counter advanced by the TIM2 interrupt once per microsecond; wraps at 65,535.
extern volatile std::uint16_t nus;

void timer_init(void);
/// Busy-wait `us` ticks (between `us` - 1 and `us` µs). Thread code, interrupts unmasked only.
void delay_us(std::uint16_t us);
/// `ms` waits of 1000 ticks.
void delay_ms(std::uint16_t ms);

extern "C" void TIM2_IRQHandler(void);
