// The floor under an ARM engine on Unicorn: wall time per virtual microsecond when the core
// takes the 1 us tick (one exception, TIM2's two reads and one write) and nothing else runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <span>
#include <vector>

#include "floor.h"

namespace {

using namespace arm_floor;

// Ticks per uc_emu_start: leaving the emulation costs microseconds, an engine leaves it only
// at events.
constexpr std::uint64_t kTicksPerRun = 10000;

void tick_floor(benchmark::State &state, Core::Tim2 tim2, std::uint32_t handler,
                std::uint64_t mmio_per_tick) {
    Floor floor(tim2, handler);
    floor.run(100);  // translate the blocks once
    const std::uint64_t ticks0 = floor.ticks();
    const std::uint64_t reads0 = floor.core().mmio_reads + floor.core().mmio_writes;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        floor.run(kTicksPerRun);
    }
    const std::chrono::duration<double, std::nano> wall = std::chrono::steady_clock::now() - t0;
    const std::uint64_t ticks = floor.ticks() - ticks0;
    // The handler really ran once a tick and made its accesses.
    if (handler != kHandlerNone && floor.core().word(kNus) != floor.ticks()) {
        state.SkipWithError("the handler did not count every tick");
        return;
    }
    const std::uint64_t accesses = floor.core().mmio_reads + floor.core().mmio_writes - reads0;
    if (accesses != mmio_per_tick * ticks) {
        state.SkipWithError("the MMIO callbacks did not see three accesses a tick");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(ticks));
    // Wall time per virtual microsecond, on this thread (averaged over threads).
    state.counters["ns_per_tick"] = benchmark::Counter(wall.count() / static_cast<double>(ticks),
                                                       benchmark::Counter::kAvgThreads);
    // Share of the core cycles in the handler, entry and exit included.
    state.counters["handler_share"] = benchmark::Counter(
        static_cast<double>(floor.handler_cycles()) / static_cast<double>(floor.cycles()),
        benchmark::Counter::kAvgThreads);
}

void BM_UnicornTickFloor(benchmark::State &state) {
    tick_floor(state, Core::Tim2::kMmio, kHandlerTim2, 3);
}
BENCHMARK(BM_UnicornTickFloor)->Unit(benchmark::kMillisecond);
// Two instances on two threads: each should keep its single-thread figure.
BENCHMARK(BM_UnicornTickFloor)->Unit(benchmark::kMillisecond)->Threads(2)->UseRealTime();

void BM_UnicornTickFloorTim2AsRam(benchmark::State &state) {
    tick_floor(state, Core::Tim2::kRam, kHandlerTim2, 0);
}
BENCHMARK(BM_UnicornTickFloorTim2AsRam)->Unit(benchmark::kMillisecond);

// The same five accesses within one page (TIM2's registers moved beside the count): what the
// second page costs.
void BM_UnicornTickFloorOnePage(benchmark::State &state) {
    tick_floor(state, Core::Tim2::kRam, kHandlerOnePage, 0);
}
BENCHMARK(BM_UnicornTickFloorOnePage)->Unit(benchmark::kMillisecond);

void BM_UnicornTickFloorNoAccesses(benchmark::State &state) {
    tick_floor(state, Core::Tim2::kMmio, kHandlerNone, 0);
}
BENCHMARK(BM_UnicornTickFloorNoAccesses)->Unit(benchmark::kMillisecond);

// Decoding and costing a translated block once (the TIM2 handler's 12 instructions): what the
// engine pays per new block, next to Unicorn's own translation.
void BM_DecodeTickHandlerBlock(benchmark::State &state) {
    const sim::cm4::Decoder decoder;
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t h : kImage) {
        bytes.push_back(static_cast<std::uint8_t>(h & 0xFFU));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
    }
    const std::span<const std::uint8_t> handler(bytes.data() + (kHandlerTim2 - kFlash), 32);
    std::size_t insns = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        const sim::cm4::Block b = decoder.decode(kHandlerTim2, handler);
        insns += b.insns.size();
        benchmark::DoNotOptimize(b.cycles);
    }
    state.counters["time_per_insn"] = benchmark::Counter(
        static_cast<double>(insns), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeTickHandlerBlock);

// The ART's wait states for a block run again and again (the image's hot code fits the
// instruction cache): what the engine pays per executed block on top of the decoded cost.
void BM_ArtFetchWarm(benchmark::State &state) {
    sim::cm4::Art art;
    art.set_acr(0x703);  // LATENCY 3, PRFTEN, ICEN, DCEN
    // Sixteen 24-byte blocks spread over a 4 KiB loop body, all in the cache after one pass.
    std::uint32_t wait = 0;
    for (std::uint32_t k = 0; k < 16; ++k) {
        wait += art.fetch(kFlash + k * 256, 24);
    }
    std::uint32_t k = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        wait += art.fetch(kFlash + (k & 15U) * 256, 24);
        ++k;
    }
    benchmark::DoNotOptimize(wait);
}
BENCHMARK(BM_ArtFetchWarm);

// One register read from outside the translated code (what a hook pays per register).
void BM_UcRegRead(benchmark::State &state) {
    Core core;
    std::uint32_t v = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        uc_reg_read(core.uc(), UC_ARM_REG_R0, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_UcRegRead);

void BM_UcRegReadSpecial(benchmark::State &state, int reg) {
    Core core;
    std::uint32_t v = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        uc_reg_read(core.uc(), reg, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK_CAPTURE(BM_UcRegReadSpecial, xpsr, UC_ARM_REG_XPSR);
BENCHMARK_CAPTURE(BM_UcRegReadSpecial, primask, UC_ARM_REG_PRIMASK);
BENCHMARK_CAPTURE(BM_UcRegReadSpecial, basepri, UC_ARM_REG_BASEPRI);
BENCHMARK_CAPTURE(BM_UcRegReadSpecial, control, UC_ARM_REG_CONTROL);

// The eight registers of an exception frame in one batch.
void BM_UcRegReadBatch8(benchmark::State &state) {
    Core core;
    std::array<int, 8> regs = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                               UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
    std::array<std::uint32_t, 8> vals{};
    std::array<void *, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = &vals[i];
    }
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        uc_reg_read_batch(core.uc(), regs.data(), out.data(), 8);
        benchmark::DoNotOptimize(vals);
    }
}
BENCHMARK(BM_UcRegReadBatch8);

}  // namespace

BENCHMARK_MAIN();
