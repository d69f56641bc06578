/// 1 µs time base on TIM2 and the busy-wait delays built on it.
#pragma once

#include <cstdint>

/// Tick counter advanced by the TIM2 interrupt once per microsecond; wraps at
/// 65,535. Every delay_us starts it from 0 again: not a clock.
extern volatile std::uint16_t nus;
/// Microseconds since timer_init, advanced by the same interrupt and never
/// reset (it wraps after 71.6 minutes): time spans for thread code, taken as
/// differences, whatever delays ran meanwhile.
extern volatile std::uint32_t tick_us;

void timer_init(void);
/// Busy-wait `us` ticks (between `us` - 1 and `us` µs). Thread code, interrupts unmasked only.
void delay_us(std::uint16_t us);
/// `ms` waits of 1000 ticks.
void delay_ms(std::uint16_t ms);

extern "C" void TIM2_IRQHandler(void);
