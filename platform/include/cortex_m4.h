/// Cortex-M4 core interface: the intrinsics the firmware uses. On target they
/// are the instructions themselves; on host each one is an interrupt point of
/// the virtual MCU (time passes, pending interrupts are taken).
#pragma once

#include <cstdint>

#include "wexra_reg_backend.h"

inline void __NOP() {
    wexra::backend::core_nop();
}
/// The spin-wait hint, for a loop that waits for an interrupt-driven change:
/// executed as a NOP by the Cortex-M4; on host the virtual core may let time
/// jump to the next event that can change anything.
inline void __YIELD() {
    wexra::backend::core_yield();
}
inline void __DSB() {
    wexra::backend::core_dsb();
}
inline void __ISB() {
    wexra::backend::core_isb();
}
inline void __disable_irq() {
    wexra::backend::core_disable_irq();
}
inline void __enable_irq() {
    wexra::backend::core_enable_irq();
}
inline std::uint32_t __get_PRIMASK() {
    return wexra::backend::core_get_primask();
}
inline void __set_PRIMASK(std::uint32_t primask) {
    wexra::backend::core_set_primask(primask);
}
/// BASEPRI: 0 masks nothing; any other value masks every exception whose group
/// priority is not more urgent than the value's group priority (only the
/// implemented upper bits count).
inline std::uint32_t __get_BASEPRI() {
    return wexra::backend::core_get_basepri();
}
inline void __set_BASEPRI(std::uint32_t basepri) {
    wexra::backend::core_set_basepri(basepri);
}
/// Writes BASEPRI only when that raises the masking: `basepri` is not 0 and
/// BASEPRI is 0 or less urgent (a higher number).
inline void __set_BASEPRI_MAX(std::uint32_t basepri) {
    wexra::backend::core_set_basepri_max(basepri);
}
/// IPSR: the number of the exception being handled; 0 in thread mode.
inline std::uint32_t __get_IPSR() {
    return wexra::backend::core_get_ipsr();
}

/// Defines the fault handler `name` (an extern "C" vector): it first moves
/// the stack pointer to the top of the array `stack` of `size` bytes (a
/// reserved area: the stack the fault came from may be the very thing that
/// failed; `size` a plain number, for the instruction that loads it), then
/// calls `record(const std::uint32_t *frame, std::uint32_t exc_return)` on
/// it with the frame the core stacked (r0-r3, r12, lr, pc, xPSR; null when
/// the stack it was stacked on lies outside RAM) and EXC_RETURN. `stack` and `record` must be
/// extern "C" names; `record` never returns.
#define WEXRA_FAULT_HANDLER(name, stack, size, record) \
    WEXRA_BACKEND_FAULT_HANDLER(name, stack, size, record)

/// A static in no-init RAM: no start-up fills or zeroes it and a system reset
/// keeps it; after power-on it holds garbage.
#define WEXRA_NOINIT WEXRA_BACKEND_NOINIT
