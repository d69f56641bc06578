// Hand measurement of the interrupt-point fast path: 10 virtual ms of the
// board's 1 µs tick (TIM2 at 100 MHz, PSC 49, ARR 1, down) with a handler
// like the firmware's, while thread code spins on a NOP, then on the
// spin-wait hint as delay_us does.
// Prints wall-clock figures; not a test.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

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
void hint() {
    const wexra_host_bus *b = g_mcu->bus();
    b->core(b->ctx, WEXRA_CORE_YIELD, 0);
}

void tim2_handler() {
    if ((rd(0x40000010) & 1U) != 0 && (rd(0x4000000C) & 1U) != 0) {
        g_nus = static_cast<std::uint16_t>(g_nus + 1);
    }
    wr(0x40000010, ~1U);
}
}  // namespace

int main(int argc, char **argv) {
    // "yield": only the spin-wait hint part (for instruction counts).
    const bool only_yield = argc > 1 && std::string(argv[1]) == "yield";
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

    // A spin of NOPs (every interrupt point executed), then one of spin-wait
    // hints (only the tick and the hint that jumps to it: the floor).
    for (const bool jumps : {false, true}) {
        if (only_yield && !jumps) {
            continue;
        }
        const sim::Time span = (jumps ? 200 : 10) * sim::kMs;
        const sim::Time end = k.now() + span;
        const std::uint64_t ticks0 = m.irq_entries(28);
        std::uint64_t spins = 0;
        const auto w0 = std::chrono::steady_clock::now();
        while (k.now() < end) {
            if (jumps) {
                hint();  // delay_us's wait loop
            } else {
                nop();
            }
            ++spins;
        }
        const auto w1 = std::chrono::steady_clock::now();
        const double wall = std::chrono::duration<double>(w1 - w0).count();
        const std::uint64_t ticks = m.irq_entries(28) - ticks0;
        std::printf(
            "%s: %llu virtual ms, %llu ticks, %llu spins, %.3f ms wall, %.1f ns per virtual us, "
            "%.2f x real time\n",
            jumps ? "YIELD" : "NOP", static_cast<unsigned long long>(span / sim::kMs),
            static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(spins),
            wall * 1e3, wall * 1e9 / (static_cast<double>(span) / 1e3),
            static_cast<double>(span) * 1e-9 / wall);
    }
    return 0;
}
