// Hand measurement of the interrupt-point fast path: 10 virtual ms of the
// board's 1 µs tick (TIM2 at 100 MHz, PSC 49, ARR 1, down) with a handler
// like the firmware's, while thread code spins on a NOP as delay_us does.
// Prints wall-clock figures; not a test.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "sim/mcu.h"

namespace {
sim::Mcu *g_mcu = nullptr;
volatile std::uint16_t g_nus = 0;

std::uint32_t rd(std::uint32_t a) {
    const wexra_host_bus *b = g_mcu->bus();
    return b->read(b->ctx, a, 4);
}
void wr(std::uint32_t a, std::uint32_t v) {
    const wexra_host_bus *b = g_mcu->bus();
    b->write(b->ctx, a, v, 4);
}
void nop() {
    const wexra_host_bus *b = g_mcu->bus();
    b->core(b->ctx, WEXRA_CORE_NOP, 0);
}

void tim2_handler() {
    if ((rd(0x40000010) & 1U) != 0 && (rd(0x4000000C) & 1U) != 0) {
        g_nus = static_cast<std::uint16_t>(g_nus + 1);
    }
    wr(0x40000010, ~1U);
}
}  // namespace

int main() {
    sim::Kernel k;
    sim::Mcu m{k};
    g_mcu = &m;
    m.set_vector_lookup([](unsigned exc) { return exc == 16 + 28 ? &tim2_handler : nullptr; });
    // 100 MHz from HSI through the PLL, APB1 /2.
    wr(0x40023808, 4U << 10);
    wr(0x40023804, 0x07016410U);
    wr(0x40023800, rd(0x40023800) | (1U << 24));
    while ((rd(0x40023800) & (1U << 25)) == 0) {
    }
    wr(0x40023808, rd(0x40023808) | 2U);
    // TIM2 as the board's time base.
    wr(0x40023840, rd(0x40023840) | 1U);
    wr(0x40000000, 1U << 4);
    wr(0x4000002C, 1);
    wr(0x40000028, 49);
    wr(0x40000014, 1);
    wr(0x40000010, ~1U);
    wr(0xE000ED0C, 0x05FA0500U);
    const wexra_host_bus *b = m.bus();
    b->write(b->ctx, 0xE000E400 + 28, 0xA0, 1);
    wr(0xE000E100, 1U << 28);
    wr(0x4000000C, 1);
    wr(0x40000000, rd(0x40000000) | 1U);

    const sim::Time span = 10 * sim::kMs;
    const sim::Time end = k.now() + span;
    std::uint64_t spins = 0;
    const auto w0 = std::chrono::steady_clock::now();
    while (k.now() < end) {
        nop();  // delay_us's wait loop
        ++spins;
    }
    const auto w1 = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(w1 - w0).count();
    const std::uint64_t points = spins + 3 * m.irq_entries(28);
    std::printf(
        "10 virtual ms: %llu ticks, %llu interrupt points, %.3f ms wall, %.1f ns/point, "
        "%.2f x real time\n",
        static_cast<unsigned long long>(m.irq_entries(28)), static_cast<unsigned long long>(points),
        wall * 1e3, wall * 1e9 / points, static_cast<double>(span) * 1e-9 / wall);
    return 0;
}
