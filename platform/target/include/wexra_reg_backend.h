/// Target back-end of the register type and the core intrinsics: plain
/// volatile accesses at the real addresses and the Cortex-M4 instructions.
#pragma once

#include <cstdint>

/// RAM that no start-up touches and a system reset keeps (garbage after
/// power-on).
#define WEXRA_BACKEND_NOINIT __attribute__((section(".noinit")))

namespace wexra::backend {

template <typename T>
inline T reg_read(const volatile T *p) {
    return *p;
}

template <typename T>
inline void reg_write(volatile T *p, T value) {
    *p = value;
}

template <typename Block>
inline Block *periph(std::uintptr_t base) {
    return reinterpret_cast<Block *>(base);  // NOLINT(performance-no-int-to-ptr)
}

inline void core_nop() {
    __asm volatile("nop");
}
inline void core_yield() {
    __asm volatile("yield");
}
inline void core_dsb() {
    __asm volatile("dsb 0xF" ::: "memory");
}
inline void core_isb() {
    __asm volatile("isb 0xF" ::: "memory");
}
inline void core_disable_irq() {
    __asm volatile("cpsid i" ::: "memory");
}
inline void core_enable_irq() {
    __asm volatile("cpsie i" ::: "memory");
}
inline std::uint32_t core_get_primask() {
    std::uint32_t r;
    __asm volatile("mrs %0, primask" : "=r"(r)::"memory");
    return r;
}
inline void core_set_primask(std::uint32_t v) {
    __asm volatile("msr primask, %0" ::"r"(v) : "memory");
}
inline std::uint32_t core_get_basepri() {
    std::uint32_t r;
    __asm volatile("mrs %0, basepri" : "=r"(r)::"memory");
    return r;
}
inline void core_set_basepri(std::uint32_t v) {
    __asm volatile("msr basepri, %0" ::"r"(v) : "memory");
}
inline void core_set_basepri_max(std::uint32_t v) {
    __asm volatile("msr basepri_max, %0" ::"r"(v) : "memory");
}
inline std::uint32_t core_get_ipsr() {
    std::uint32_t r;
    __asm volatile("mrs %0, ipsr" : "=r"(r));
    return r;
}

}  // namespace wexra::backend

// Naked: nothing may touch the faulting stack before SP has moved, not even
// a prologue's push. The frame the core stacked is on the stack the
// exception came from (EXC_RETURN bit 2: process or main); its address goes
// to `record` in r0 (null when it lies outside RAM: the stack that ran off
// it), EXC_RETURN in r1, on the reserved stack.
#define WEXRA_BACKEND_FAULT_HANDLER_STR2(x) #x
#define WEXRA_BACKEND_FAULT_HANDLER_STR(x) WEXRA_BACKEND_FAULT_HANDLER_STR2(x)
#define WEXRA_BACKEND_FAULT_HANDLER(name, stack, size, record)                          \
    extern "C" __attribute__((naked, noreturn)) void name(void) {                       \
        __asm volatile("  tst   lr, #4\n"                                             \
                       "  ite   eq\n"                                                 \
                       "  mrseq r0, msp\n"                                            \
                       "  mrsne r0, psp\n"                                            \
                       "  mov   r1, lr\n"                                             \
                       /* a frame outside RAM (the stack ran off it) is not read: */ \
                       "  sub   r2, r0, #0x20000000\n"                                \
                       "  ldr   r3, =0x1FFE0\n" /* 128 KiB less one frame */            \
                       "  cmp   r2, r3\n"                                             \
                       "  it    hs\n"                                                 \
                       "  movhs r0, #0\n"                                             \
                       "  ldr   r2, =" WEXRA_BACKEND_FAULT_HANDLER_STR(stack) "+"      \
                       WEXRA_BACKEND_FAULT_HANDLER_STR(size) "\n"                      \
                       "  mov   sp, r2\n"                                             \
                       "  b     " WEXRA_BACKEND_FAULT_HANDLER_STR(record) "\n"          \
                       "  .ltorg\n"); \
    }
