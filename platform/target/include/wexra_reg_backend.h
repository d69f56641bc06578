/// Target back-end of the register type and the core intrinsics: plain
/// volatile accesses at the real addresses and the Cortex-M4 instructions.
#pragma once

#include <cstdint>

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

}  // namespace wexra::backend
