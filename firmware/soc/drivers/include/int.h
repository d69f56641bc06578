/// Radio interrupt, key and LED hooks, and the critical sections.
#pragma once

#include <cstdint>

#include "radio.h"

typedef void (*pfnvoid_t)(void);

/// Store the handle and hook, then route falling edges of nIRQ (PC4) to EXTI line 4.
void radio_int_init(radio_handle_t handle, pfnvoid_t radio_int_cb);
/// The bridge loop's look at nIRQ: a line held low with no request latched
/// (its edge lost) is pended, so the hook runs for it. Nothing before
/// radio_int_init.
void radio_int_poll(void);
void key2_int_init(pfnvoid_t key2_int_cb);
void key3_int_init(pfnvoid_t key3_int_cb);
void led_display(std::uint8_t val);

/// Mask all maskable interrupts; the key is PRIMASK as it was (0 enabled, 1 already masked).
std::uint32_t cpu_lock(void);
/// Restore PRIMASK from the key of the matching cpu_lock; pairs nest.
void cpu_unlock(std::uint32_t cpu_key);

/// The radio driver's critical section (its lock binding): masks the radio
/// line's pre-emption level and every less urgent one (BASEPRI_MAX), so no
/// handler that uses the driver runs inside it, while the UART receive
/// interrupt, which never touches the driver, still does. The tick is masked
/// too: no delay is used inside. The key is BASEPRI as it was.
std::uint32_t radio_cpu_lock(void);
/// Restore BASEPRI from the key of the matching radio_cpu_lock; pairs nest.
void radio_cpu_unlock(std::uint32_t cpu_key);

/// The independent watchdog from the LSI: started once, frozen while a
/// debugger halts the core (DBGMCU). Its period, 32 x 736 LSI periods, is
/// 0.50 s with the LSI at its fastest (47 kHz), 0.74 s at the typical
/// 32 kHz and 1.39 s at the slowest 17 kHz: above the longest path that
/// blocks between two kicks.
void board_watchdog_start(void);
/// Reload the watchdog's counter (the kick); nothing while it has not started.
void board_watchdog_kick(void);

extern "C" void EXTI4_IRQHandler(void);
extern "C" void EXTI9_5_IRQHandler(void);
