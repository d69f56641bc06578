// Host back-end of the register layer: the shadow register space and the
// forwarding of every access and intrinsic to the attached virtual MCU.
#include <cstdio>
#include <cstdlib>

#include "wexra_reg_backend.h"

namespace {

// The parts of the STM32F411 address space that hold registers the firmware
// uses: the peripheral buses, the core's system control space and the device
// signature (unique ID) in system memory.
struct Region {
    std::uint32_t base;
    std::uint32_t size;
};
constexpr Region kPeriph{0x40000000U, 0x00080000U};
constexpr Region kSystem{0xE000E000U, 0x00001000U};
constexpr Region kSignature{0x1FFF7A00U, 0x00000100U};
constexpr Region kDebug{0xE0042000U, 0x00000100U};  // DBGMCU

alignas(8) unsigned char g_system_shadow[kSystem.size];
alignas(8) unsigned char g_signature_shadow[kSignature.size];
alignas(8) unsigned char g_debug_shadow[kDebug.size];

[[noreturn]] void fail(const char *what, std::uintptr_t value) {
    std::fprintf(stderr, "wexra host: %s (0x%lx)\n", what, static_cast<unsigned long>(value));
    std::abort();
}

// The bus while no virtual MCU is attached: any access stops the run.
[[noreturn]] void unattached() {
    fail("firmware touched the hardware with no virtual MCU attached", 0);
}
std::uint32_t unattached_read(void *, std::uint32_t, unsigned) {
    unattached();
}
void unattached_write(void *, std::uint32_t, std::uint32_t, unsigned) {
    unattached();
}
std::uint32_t unattached_core(void *, int, std::uint32_t) {
    unattached();
}
const wexra_host_bus kUnattached{nullptr, &unattached_read, &unattached_write, &unattached_core};

// The fast path while no MCU offers one: every interrupt point calls the bus.
std::uint64_t g_no_clock = 0;
wexra_host_fast g_no_fast = wexra::backend::unattached_fast(&g_no_clock);

const wexra_host_bus &bus() {
    return *wexra_host_attached_bus;
}

std::uint32_t phys_or_fail(const volatile void *p) {
    const std::uint32_t a = wexra_host_phys(p);
    if (a == 0) {
        fail("register access outside the register space", reinterpret_cast<std::uintptr_t>(p));
    }
    return a;
}

}  // namespace

extern "C" {

alignas(8) unsigned char wexra_host_periph_shadow[kPeriph.size];
const wexra_host_bus *wexra_host_attached_bus = &kUnattached;
wexra_host_fast *wexra_host_attached_fast = &g_no_fast;

void wexra_host_attach(const wexra_host_bus *b) {
    wexra_host_attached_bus = b != nullptr ? b : &kUnattached;
    wexra_host_attached_fast = &g_no_fast;
}

void wexra_host_attach_fast(wexra_host_fast *fast) {
    if (fast == nullptr) {
        wexra_host_attached_fast = &g_no_fast;
        return;
    }
    // Values kept in another image's shadow, or in this one's by another
    // MCU, are no longer good.
    fast->shadow = wexra_host_periph_shadow;
    ++fast->epoch;
    wexra_host_attached_fast = fast;
}

uint32_t wexra_host_read_point(const volatile void *p, unsigned size) {
    switch (size) {
        case 1:
            return wexra::backend::detail::read_point(static_cast<const volatile uint8_t *>(p));
        case 2:
            return wexra::backend::detail::read_point(static_cast<const volatile uint16_t *>(p));
        default:
            return wexra::backend::detail::read_point(static_cast<const volatile uint32_t *>(p));
    }
}

uint32_t wexra_host_core_point(int op, uint32_t arg) {
    return wexra::backend::detail::core_point(op, arg);
}

void wexra_host_quiet_read(wexra_host_fast *fast, uint32_t word) {
    wexra_host_quiet_count(fast, word);  // out of line: not at every read site
}

uint32_t wexra_host_phys(const volatile void *p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto pb = reinterpret_cast<std::uintptr_t>(wexra_host_periph_shadow);
    const auto sb = reinterpret_cast<std::uintptr_t>(g_system_shadow);
    const auto gb = reinterpret_cast<std::uintptr_t>(g_signature_shadow);
    const auto db = reinterpret_cast<std::uintptr_t>(g_debug_shadow);
    if (a >= pb && a < pb + kPeriph.size) {
        return static_cast<std::uint32_t>(kPeriph.base + (a - pb));
    }
    if (a >= sb && a < sb + kSystem.size) {
        return static_cast<std::uint32_t>(kSystem.base + (a - sb));
    }
    if (a >= gb && a < gb + kSignature.size) {
        return static_cast<std::uint32_t>(kSignature.base + (a - gb));
    }
    if (a >= db && a < db + kDebug.size) {
        return static_cast<std::uint32_t>(kDebug.base + (a - db));
    }
    return 0;
}

void *wexra_host_periph(uintptr_t base) {
    if (base >= kPeriph.base && base < kPeriph.base + kPeriph.size) {
        return wexra_host_periph_shadow + (base - kPeriph.base);
    }
    if (base >= kSystem.base && base < kSystem.base + kSystem.size) {
        return g_system_shadow + (base - kSystem.base);
    }
    if (base >= kSignature.base && base < kSignature.base + kSignature.size) {
        return g_signature_shadow + (base - kSignature.base);
    }
    if (base >= kDebug.base && base < kDebug.base + kDebug.size) {
        return g_debug_shadow + (base - kDebug.base);
    }
    fail("register block outside the register space", base);
}

uint32_t wexra_host_reg_read(const volatile void *p, unsigned size) {
    const wexra_host_bus &b = bus();
    return b.read(b.ctx, phys_or_fail(p), size);
}

void wexra_host_reg_write(volatile void *p, uint32_t value, unsigned size) {
    const wexra_host_bus &b = bus();
    b.write(b.ctx, phys_or_fail(p), value, size);
}

uint32_t wexra_host_core(int op, uint32_t arg) {
    const wexra_host_bus &b = bus();
    return b.core(b.ctx, op, arg);
}

}  // extern "C"

// The image's no-init section (the linker's bounds of "wexra_noinit"): the
// board carries its bytes over a system reset and fills it with garbage at
// power-on.
extern "C" {
extern unsigned char __start_wexra_noinit[] __attribute__((weak));
extern unsigned char __stop_wexra_noinit[] __attribute__((weak));

void *wexra_host_noinit(uint32_t *size) {
    if (__start_wexra_noinit == nullptr || __stop_wexra_noinit == nullptr) {
        *size = 0;
        return nullptr;
    }
    *size = static_cast<uint32_t>(__stop_wexra_noinit - __start_wexra_noinit);
    return __start_wexra_noinit;
}
}
