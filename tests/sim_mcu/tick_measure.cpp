// Hand measurement of the interrupt-point fast path: 10 virtual ms of the
// board's 1 µs tick (TIM2 at 100 MHz, PSC 49, ARR 1, down) with a handler
// like the firmware's, while thread code spins on a NOP, then on the
// spin-wait hint as delay_us does.
// Prints wall-clock figures; not a test.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../support/tick_floor.h"
#include "sim/mcu.h"

int main(int argc, char **argv) {
    // "yield": only the spin-wait hint part (for instruction counts).
    const bool only_yield = argc > 1 && std::string(argv[1]) == "yield";
    sim::Kernel k;
    sim::Mcu m{k};
    const testsupport::TickFloor floor{m};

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
                testsupport::TickFloor::hint();  // delay_us's wait loop
            } else {
                testsupport::TickFloor::nop();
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
