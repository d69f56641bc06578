/// Host back-end of the register type and the core intrinsics: every access
/// reaches the virtual MCU through the attached bus (wexra_host_bus.h). The
/// register blocks live in a shadow of the device's register space, so the
/// physical address of a register is recovered from its host address.
#pragma once

#include <cstdint>

#include "wexra_host_bus.h"

extern "C" {
uint32_t wexra_host_reg_read(const volatile void *p, unsigned size);
void wexra_host_reg_write(volatile void *p, uint32_t value, unsigned size);
uint32_t wexra_host_core(int op, uint32_t arg);
/// The interrupt points out of line (WEXRA_HOST_POINTS_OUT_OF_LINE): the
/// inline code, in the back-end.
uint32_t wexra_host_read_point(const volatile void *p, unsigned size);
uint32_t wexra_host_core_point(int op, uint32_t arg);
void *wexra_host_periph(uintptr_t base);

/// The shadow of the peripheral region (0x40000000, 512 KiB) and the bus the
/// accesses go to (never null: with no MCU attached, one that stops the run
/// with a message). Defined by the back-end; the accesses to the peripheral
/// region reach the bus inline, the rest through the functions above.
extern unsigned char wexra_host_periph_shadow[];
extern const wexra_host_bus *wexra_host_attached_bus;
/// The attached MCU's inline state (never null: with none, one whose limit
/// sends every intrinsic to the bus).
extern wexra_host_fast *wexra_host_attached_fast;
}

/// RAM that no start-up touches and a system reset keeps (garbage after
/// power-on).
#define WEXRA_BACKEND_NOINIT __attribute__((section("wexra_noinit"), used))

namespace wexra::backend {

/// An inline state with no MCU behind it, on `clock`: its limit 0 sends
/// every interrupt point to the bus.
constexpr wexra_host_fast unattached_fast(std::uint64_t *clock) {
    wexra_host_fast f{};
    f.now = clock;
    f.waiting = 1;
    return f;
}

namespace detail {
constexpr std::uint32_t kPeriphBase = 0x40000000U;
constexpr std::uint32_t kPeriphSize = 0x00080000U;
/// Offset of `p` into the peripheral region's shadow (kPeriphSize or more:
/// elsewhere).
inline std::uintptr_t periph_offset(const volatile void *p) {
    return reinterpret_cast<std::uintptr_t>(p) -
           reinterpret_cast<std::uintptr_t>(wexra_host_periph_shadow);
}
}  // namespace detail

namespace detail {
template <typename T>
inline T read_point(const volatile T *p) {
    const std::uintptr_t off = detail::periph_offset(p);
    if (off < detail::kPeriphSize) [[likely]] {
        // Inline: a value the MCU has marked good for now, while the access
        // ends before anything is due. A word marked odd keeps a pure spin
        // turn pure and is counted for the hint; any other ends its purity.
        // The limit test comes first: with no MCU it is 0 and nothing else
        // is looked at.
        wexra_host_fast *f = wexra_host_attached_fast;
        const std::uint64_t frac = f->frac + f->access_cost;
        const std::uint64_t t = *f->now + (frac >> 32);
        const std::uintptr_t w = off >> 2;
        if (t < f->limit) [[likely]] {
            const std::uint64_t mark = f->marks[w] ^ (f->epoch << 1);
            if (mark <= 1U) [[likely]] {
                *f->now = t;
                f->frac = frac & 0xFFFFFFFFU;
                ++f->counts[w];
                if ((mark & f->pure) != 0) [[unlikely]] {
                    wexra_host_quiet_read(f, detail::kPeriphBase + static_cast<std::uint32_t>(
                                                                       off & ~std::uintptr_t{3}));
                } else {
                    f->pure = 0;
                }
                return *p;
            }
        }
        const wexra_host_bus *b = wexra_host_attached_bus;
        return static_cast<T>(
            b->read(b->ctx, detail::kPeriphBase + static_cast<std::uint32_t>(off), sizeof(T)));
    }
    return static_cast<T>(wexra_host_reg_read(p, sizeof(T)));
}
}  // namespace detail

template <typename T>
inline void reg_write(volatile T *p, T value) {
    const std::uintptr_t off = detail::periph_offset(p);
    if (off < detail::kPeriphSize) [[likely]] {
        const wexra_host_bus *b = wexra_host_attached_bus;
        b->write(b->ctx, detail::kPeriphBase + static_cast<std::uint32_t>(off),
                 static_cast<std::uint32_t>(value), sizeof(T));
        return;
    }
    wexra_host_reg_write(p, static_cast<std::uint32_t>(value), sizeof(T));
}

template <typename Block>
inline Block *periph(std::uintptr_t base) {
    if (base - detail::kPeriphBase < detail::kPeriphSize) [[likely]] {
        return reinterpret_cast<Block *>(wexra_host_periph_shadow + (base - detail::kPeriphBase));
    }
    return static_cast<Block *>(wexra_host_periph(base));
}

namespace detail {
/// The fast path of an intrinsic: its cost passes here when it ends before
/// anything can happen (no event, no horizon, no interrupt waiting); then the
/// intrinsic only acts on the registers in `f`. False: call the bus.
inline bool fast_point(wexra_host_fast *f) {
    const std::uint64_t frac = f->frac + f->intrinsic_cost;
    const std::uint64_t t = *f->now + (frac >> 32);
    if (t >= f->limit) [[unlikely]] {
        return false;
    }
    *f->now = t;
    f->frac = frac & 0xFFFFFFFFU;
    ++f->ops;
    return true;
}
/// The same for an intrinsic that may lower the masking: inline only while
/// no interrupt waits, so that nothing is let in.
inline bool fast_point_unmasking(wexra_host_fast *f) {
    return f->waiting == 0 && fast_point(f);
}
}  // namespace detail

namespace detail {
/// An intrinsic (`wexra_core_op`) inline when nothing is due, else on the
/// bus. Inline, a change of PRIMASK or BASEPRI is only the register's new
/// value: one that may let a waiting interrupt in goes to the MCU. (The
/// spin-wait hint has its own, core_yield.) With a constant `op` only its own
/// case stays.
inline std::uint32_t core_point(int op, std::uint32_t arg) {
    wexra_host_fast *f = wexra_host_attached_fast;
    bool inline_ok = false;
    switch (op) {
        case WEXRA_CORE_YIELD:
        case WEXRA_CORE_GET_IPSR:
        case WEXRA_CORE_SET_MSP:
        case WEXRA_CORE_GET_STACKED:
            break;  // the MCU's: it knows the exception and its frame
        case WEXRA_CORE_ENABLE_IRQ:
        case WEXRA_CORE_SET_BASEPRI:
            inline_ok = fast_point_unmasking(f);
            break;
        case WEXRA_CORE_SET_PRIMASK:
            inline_ok = (arg & 1U) != 0 ? fast_point(f) : fast_point_unmasking(f);
            break;
        default:
            inline_ok = fast_point(f);
            break;
    }
    if (!inline_ok) [[unlikely]] {
        return wexra_host_core(op, arg);
    }
    return wexra_host_core_act(f, op, arg);
}
}  // namespace detail

// The interrupt points: inline in the firmware, or (a build that must keep
// its own instrumentation out of them, such as the fuzz targets' coverage)
// the same code out of line in the back-end.
#ifndef WEXRA_HOST_POINTS_OUT_OF_LINE
template <typename T>
inline T reg_read(const volatile T *p) {
    return detail::read_point(p);
}
inline std::uint32_t core_op(int op, std::uint32_t arg) {
    return detail::core_point(op, arg);
}
#else
template <typename T>
inline T reg_read(const volatile T *p) {
    return static_cast<T>(wexra_host_read_point(p, sizeof(T)));
}
inline std::uint32_t core_op(int op, std::uint32_t arg) {
    return wexra_host_core_point(op, arg);
}
#endif

inline void core_nop() {
    core_op(WEXRA_CORE_NOP, 0);
}
inline void core_yield() {
#ifndef WEXRA_HOST_POINTS_OUT_OF_LINE
    // After a turn that was not pure there is nothing to jump over: the hint
    // is one NOP's time, and the next turn starts.
    wexra_host_fast *f = wexra_host_attached_fast;
    if (f->pure == 0 && detail::fast_point(f)) {
        wexra_host_turn_begin(f, *f->now);
        return;
    }
#endif
    wexra_host_core(WEXRA_CORE_YIELD, 0);
}
inline void core_dsb() {
    core_op(WEXRA_CORE_DSB, 0);
}
inline void core_isb() {
    core_op(WEXRA_CORE_ISB, 0);
}
inline void core_disable_irq() {
    core_op(WEXRA_CORE_DISABLE_IRQ, 0);
}
inline void core_enable_irq() {
    core_op(WEXRA_CORE_ENABLE_IRQ, 0);
}
inline std::uint32_t core_get_primask() {
    return core_op(WEXRA_CORE_GET_PRIMASK, 0);
}
inline void core_set_primask(std::uint32_t v) {
    core_op(WEXRA_CORE_SET_PRIMASK, v);
}
inline std::uint32_t core_get_basepri() {
    return core_op(WEXRA_CORE_GET_BASEPRI, 0);
}
inline void core_set_basepri(std::uint32_t v) {
    core_op(WEXRA_CORE_SET_BASEPRI, v);
}
inline void core_set_basepri_max(std::uint32_t v) {
    core_op(WEXRA_CORE_SET_BASEPRI_MAX, v);
}
inline std::uint32_t core_get_ipsr() {
    return core_op(WEXRA_CORE_GET_IPSR, 0);
}

/// What a fault handler's entry does on host: the stack pointer's move to
/// the reserved area is told to the MCU (the host's stack cannot move), and
/// the stacked frame and EXC_RETURN come from the MCU, which made them when
/// it entered the exception.
inline void fault_entry(const void *stack_top, const std::uint32_t **frame,
                        std::uint32_t *exc_return) {
    core_op(WEXRA_CORE_SET_MSP,
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(stack_top)));
    static std::uint32_t stacked[8];
    for (std::uint32_t i = 0; i < 8; ++i) {
        stacked[i] = core_op(WEXRA_CORE_GET_STACKED, i);
    }
    *frame = stacked;
    *exc_return = core_op(WEXRA_CORE_GET_STACKED, 8);
}

}  // namespace wexra::backend

/// A fault handler `name` whose first act is to move the stack pointer to
/// the top of `stack` (the faulting stack may be what failed), and which then
/// calls `record(frame, exc_return)` there; `record` never returns.
#define WEXRA_BACKEND_FAULT_HANDLER(name, stack, size, record)                \
    extern "C" void name(void) {                                              \
        const std::uint32_t *frame_ = nullptr;                                \
        std::uint32_t exc_return_ = 0;                                        \
        ::wexra::backend::fault_entry(&(stack)[size], &frame_, &exc_return_); \
        record(frame_, exc_return_);                                          \
    }
