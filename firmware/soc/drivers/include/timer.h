/// 1 µs time base on TIM2 and the busy-wait delays built on it.
#pragma once

#include <cstdint>

/// Tick counter advanced by the TIM2 interrupt once per microsecond; wraps at
/// 65,535. Nothing resets it.
extern volatile std::uint16_t nus;
/// Microseconds since timer_init, advanced by the same interrupt and never
/// reset (it wraps after 71.6 minutes): time spans for thread code and the
/// delays, taken as differences from a start value.
extern volatile std::uint32_t tick_us;

void timer_init(void);
/// Busy-wait until `us` ticks have passed since the call (between `us` - 1 and
/// `us` µs, later only by what pre-empts it). Thread code, interrupts unmasked only.
void delay_us(std::uint16_t us);
/// `ms` waits of 1000 ticks.
void delay_ms(std::uint16_t ms);

extern "C" void TIM2_IRQHandler(void);
