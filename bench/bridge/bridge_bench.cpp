// Benchmarks of the virtual bridge, one run printing every figure:
//  - virtual seconds per wall second and CPU time per virtual second: one
//    board idling in its bridge loop, the floor of that (one tick and one
//    spin-wait hint per virtual us), two boards streaming both ways (also
//    with every core busy with other work), eight boards streaming;
//  - resident memory of a continuous stream after 1 virtual minute and after
//    WEXRA_BENCH_STREAM_MIN (default 60) minutes, the log streamed out as
//    wexra-sim --log writes it;
//  - one-way latency of 63-byte bursts, A's USART1 input to B's USART1
//    output, in virtual time (p50, p99 over 120 bursts);
//  - a continuous 115200-baud stream into A for 60 s of virtual time (also
//    with 2 % of frames lost, and into A and B at once): the share each far
//    end writes out byte-exact and in order, what the sender dropped and
//    counted, its link's frames and retries; the plain build's 10 s stream;
//  - random two-way traffic (bursts of 1-63 bytes, 40 ms quiet after each,
//    then a random pause of 200 ms on average) among 2, 4 and 8 boards (and
//    2 boards with 2 % of frames lost): the bytes lost, each loss by its
//    cause from the air log, bytes duplicated, reordered and altered, the
//    links' frames, retries, give-ups and duplicates dropped, the deaf time
//    after a good packet and the blind window of the channel check.
// Each benchmark is one long simulation (one iteration); the figures are
// counters. Not run by CTest: build preset host-release, run the binary.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../tests/support/tick_floor.h"
#include "sim/board/image.h"
#include "sim/board/world.h"
#include "sim/traffic.h"

namespace {

using sim::kMs;
using sim::kSec;
using sim::kUs;
using sim::Time;
using sim::board::Board;
using sim::board::World;
using Bytes = std::vector<std::uint8_t>;

std::map<std::string, std::string> g_summary;

void note(const std::string &key, double value, const char *fmt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, value);
    g_summary[key] = buf;
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>((i * 13 + seed * 101 + (i >> 2)) & 0xFF);
    }
    return b;
}

std::unique_ptr<World> boot(unsigned boards, unsigned threads = 1, double loss = 0) {
    sim::board::WorldOptions o;
    o.boards = boards;
    o.threads = threads;
    o.link.loss = loss;
    auto w = std::make_unique<World>(o);
    w->run_until_bridges_up(3 * kSec);
    w->run_for(100 * kMs);  // banners out
    return w;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// CPU time of this thread (the world's; busy-load threads not counted).
double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// CPU time of the whole process (a world's threads together).
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// Resident set size now (not the peak), in MiB.
double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

/// Runs the world for `dt` and notes virtual s per wall s and CPU ms per
/// virtual s under `tag`.
double timed_run(World &w, Time dt, const std::string &tag, benchmark::State &state) {
    // One thread: the world's own (busy-load threads left out); several:
    // the process's, which is the world's threads then.
    const bool many = w.threads() > 1;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = many ? process_cpu_seconds() : cpu_seconds();
    w.run_for(dt);
    const double wall = seconds_since(t0);
    const double cpu = (many ? process_cpu_seconds() : cpu_seconds()) - c0;
    const double virt = static_cast<double>(dt) / 1e9;
    const double ratio = virt / wall;
    state.counters["virtual_s_per_wall_s"] = ratio;
    state.counters["cpu_ms_per_virtual_s"] = cpu * 1e3 / virt;
    note(tag + ": virtual s per wall s", ratio, "%.2f");
    note(tag + ": CPU ms per virtual s", cpu * 1e3 / virt, "%.1f");
    return ratio;
}

/// 60-byte bursts every 60 ms from every board, each board offset by
/// 60 ms / boards, for `span` from now.
void bursts_from_every_board(World &w, Time span) {
    const Time start = w.now();
    const auto n = static_cast<unsigned>(w.size());
    for (unsigned k = 0; k * 60 * kMs < span; ++k) {
        for (unsigned i = 0; i < n; ++i) {
            w.board(i).uart_send(pattern(60, k * 31 + i), start + k * 60 * kMs + i * 60 * kMs / n);
        }
    }
}

double g_idle_ratio = 0;

void BM_IdleOneBoard(benchmark::State &state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto w = boot(1);
        g_idle_ratio = timed_run(*w, 4 * kSec, "idle, 1 board", state);
    }
}
BENCHMARK(BM_IdleOneBoard)->Iterations(1)->Unit(benchmark::kMillisecond);

// One idle board on the ARM engine: the target image, every instruction
// costed, the 1 us tick an exception per virtual us (the engine's own floor
// is bench/arm_floor's bare Unicorn loop).
void BM_IdleOneArmBoard(benchmark::State &state) {
    if (!std::filesystem::exists(sim::board::default_target_image())) {
        state.SkipWithError("no target image (build the target preset)");
        return;
    }
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        sim::board::WorldOptions o;
        o.boards = 1;
        o.engine = sim::board::Engine::kArm;
        auto w = std::make_unique<World>(o);
        w->run_until_bridges_up(3 * kSec);
        w->run_for(100 * kMs);
        const double ratio = timed_run(*w, 1 * kSec, "idle, 1 ARM board", state);
        note("idle, 1 ARM board: wall ns per virtual us", 1e3 / ratio, "%.0f");
    }
}
BENCHMARK(BM_IdleOneArmBoard)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor of an idle board: each virtual us one tick (entry, the handler's
// three register accesses, exit) and one spin-wait hint that jumps to it,
// the handler a host function instead of the firmware's.
void BM_TickFloor(benchmark::State &state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        sim::Kernel k;
        sim::Mcu m{k};
        const testsupport::TickFloor floor{m};
        const Time span = 2 * kSec;
        const Time end = k.now() + span;
        const auto t0 = std::chrono::steady_clock::now();
        while (k.now() < end) {
            testsupport::TickFloor::hint();
        }
        const double wall = seconds_since(t0);
        const double ns_per_us = wall * 1e9 / (static_cast<double>(span) / 1e3);
        state.counters["ns_per_virtual_us"] = ns_per_us;
        note("floor: one tick + one hint per virtual us, wall ns per virtual us", ns_per_us,
             "%.1f");
        note("floor: virtual s per wall s", 1e3 / ns_per_us, "%.2f");
        if (g_idle_ratio > 0) {
            note("idle, 1 board: share of the floor's speed (%)",
                 100.0 * g_idle_ratio / (1e3 / ns_per_us), "%.0f");
        }
    }
}
BENCHMARK(BM_TickFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

double g_two_idle_machine = 0;

void BM_StreamTwoBoardsBothWays(benchmark::State &state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto w = boot(2);
        bursts_from_every_board(*w, 2 * kSec);
        const std::size_t ma = w->board(0).uart_out().size(), mb = w->board(1).uart_out().size();
        g_two_idle_machine = timed_run(*w, 2 * kSec, "streaming, 2 boards both ways", state);
        state.counters["bytes_delivered"] = static_cast<double>(w->board(0).uart_out().size() - ma +
                                                                w->board(1).uart_out().size() - mb);
    }
}
BENCHMARK(BM_StreamTwoBoardsBothWays)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StreamTwoBoardsEveryCoreBusy(benchmark::State &state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        // Every core busy with other work: one spinning thread per core.
        std::atomic<bool> stop{false};
        std::vector<std::thread> load;
        const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            load.emplace_back([&stop] {
                volatile std::uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    x = x + 1;
                }
            });
        }
        auto w = boot(2, threads);
        bursts_from_every_board(*w, 2 * kSec);
        if (threads == 1) {
            const double ratio =
                timed_run(*w, 2 * kSec, "streaming, 2 boards, every core busy", state);
            note("streaming, 2 boards, every core busy: busy threads", cores, "%.0f");
            if (g_two_idle_machine > 0) {
                note("streaming, 2 boards: slow-down with every core busy (x)",
                     g_two_idle_machine / ratio, "%.2f");
            }
        } else {
            // Wall time only: the process's CPU time holds the busy threads too.
            const std::string n = threads == sim::board::WorldOptions::kAutoThreads
                                      ? "auto"
                                      : std::to_string(threads);
            // Two threads for a shorter span: on a loaded machine they can
            // take a hundred times longer than one.
            const Time span = threads == 2 ? kSec / 2 : 2 * kSec;
            const auto t0 = std::chrono::steady_clock::now();
            w->run_for(span);
            const double ratio = static_cast<double>(span) / 1e9 / seconds_since(t0);
            state.counters["virtual_s_per_wall_s"] = ratio;
            note("streaming, 2 boards, " + n + " threads, every core busy: virtual s per wall s",
                 ratio, "%.2f");
        }
        stop = true;
        for (auto &t : load) {
            t.join();
        }
    }
}
BENCHMARK(BM_StreamTwoBoardsEveryCoreBusy)
    ->Arg(1)
    ->Arg(2)
    ->Arg(sim::board::WorldOptions::kAutoThreads)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_StreamEightBoards(benchmark::State &state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto w = boot(8);
        bursts_from_every_board(*w, 2 * kSec);
        timed_run(*w, 2 * kSec, "streaming, 8 boards", state);
    }
}
BENCHMARK(BM_StreamEightBoards)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same worlds with their boards' quanta side by side on several threads
// (the log is the same as on one).
void BM_StreamThreads(benchmark::State &state) {
    const auto boards = static_cast<unsigned>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto w = boot(boards, threads);
        bursts_from_every_board(*w, 2 * kSec);
        const std::string n = threads == sim::board::WorldOptions::kAutoThreads
                                  ? "auto (" + std::to_string(w->threads()) + ")"
                                  : std::to_string(threads);
        const std::uint64_t q0 = w->parallel_quanta();
        timed_run(*w, 2 * kSec,
                  "streaming, " + std::to_string(boards) + " boards, " + n + " threads", state);
        if (threads == sim::board::WorldOptions::kAutoThreads) {
            note("streaming, " + std::to_string(boards) +
                     " boards, auto threads: share of quanta on "
                     "several (%)",
                 100.0 * static_cast<double>(w->parallel_quanta() - q0) /
                     (static_cast<double>(2 * kSec) / static_cast<double>(World::kQuantum)),
                 "%.0f");
        }
    }
}
BENCHMARK(BM_StreamThreads)
    ->Args({2, 2})
    ->Args({8, 2})
    ->Args({8, 4})
    ->Args({8, 8})
    ->Args({8, sim::board::WorldOptions::kAutoThreads})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Resident memory of a continuous 115200-baud stream into A (B writes out
// what it receives), after one virtual minute and after WEXRA_BENCH_STREAM_MIN
// (default 60). The run's log streams out as it goes (to nowhere), as
// wexra-sim --log writes it: events older than two seconds each second.
void BM_StreamResidentMemory(benchmark::State &state) {
    const char *env = std::getenv("WEXRA_BENCH_STREAM_MIN");
    const int minutes = env != nullptr ? std::max(2, std::atoi(env)) : 60;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto w = boot(2);
        std::mt19937 rng(7);
        Board &a = w->board(0);
        std::ofstream sink("/dev/null");
        double at_one = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int second = 1; second <= minutes * 60; ++second) {
            Bytes chunk(11520);
            for (auto &c : chunk) {
                c = static_cast<std::uint8_t>(rng());
            }
            a.uart_send(chunk, w->now());
            w->run_for(1 * kSec);
            w->log().flush(sink, w->now() - 2 * kSec);
            if (second == 60) {
                at_one = rss_mib();
            }
        }
        note("continuous stream: wall s for the whole run", seconds_since(t0), "%.0f");
        note("continuous stream: air frames in all", static_cast<double>(w->air().log().size()),
             "%.0f");
        note("continuous stream: bytes out of B in all",
             static_cast<double>(w->board(1).uart_out().size()), "%.0f");
        const double at_end = rss_mib();
        note("continuous stream: resident MiB after 1 virtual min", at_one, "%.1f");
        note("continuous stream: resident MiB after " + std::to_string(minutes) + " virtual min",
             at_end, "%.1f");
        note("continuous stream: growth from 1 min to the end (%)",
             100.0 * (at_end - at_one) / at_one, "%.1f");
        state.counters["rss_mib"] = at_end;
    }
}
BENCHMARK(BM_StreamResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef WEXRA_SIM
// wexra-sim with a writer on stdin that never stops (/dev/zero) for a minute
// of virtual time (WEXRA_BENCH_WRITER_S seconds), no pacing: its peak
// resident memory, and what it took of the writer's bytes.
void BM_LiveInputWriterThatNeverStops(benchmark::State &state) {
    const char *env = std::getenv("WEXRA_BENCH_WRITER_S");
    const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 60;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        const auto t0 = std::chrono::steady_clock::now();
        const std::string args = " --uart B=echo --fast --duration " +
                                 std::to_string(seconds * 1000) + " --log /dev/null";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int zero = ::open("/dev/zero", O_RDONLY);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(zero, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string cmd = std::string("exec ") + WEXRA_SIM + args;
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage use{};
        ::wait4(pid, &status, 0, &use);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("wexra-sim failed");
            return;
        }
        const double peak = static_cast<double>(use.ru_maxrss) / 1024.0;
        note("writer that never stops: virtual s", seconds, "%.0f");
        note("writer that never stops: wall s", seconds_since(t0), "%.1f");
        note("writer that never stops: peak resident MiB", peak, "%.1f");
        state.counters["peak_rss_mib"] = peak;
    }
}
BENCHMARK(BM_LiveInputWriterThatNeverStops)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const std::size_t i =
        std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

void BM_Latency63ByteBursts(benchmark::State &state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto w = boot(2);
        Board &a = w->board(0);
        Board &b = w->board(1);
        std::vector<double> last_to_first, last_to_last, first_to_last;
        unsigned lost = 0;
        for (unsigned k = 0; k < 120; ++k) {
            const Bytes burst = pattern(63, k);
            const std::size_t in0 = a.uart_in().size();
            const std::size_t out0 = b.uart_out().size();
            // Bursts start at varying phases of the bridge loop's 5 ms polls.
            a.uart_send(burst, w->now() + (k * 373 * kUs) % (5 * kMs));
            const bool ok = w->run_until([&] { return b.uart_out().size() >= out0 + 63; },
                                         w->now() + 300 * kMs);
            if (!ok || b.uart_out_bytes(out0) != burst) {
                ++lost;
                continue;
            }
            const double fi = static_cast<double>(a.uart_in()[in0].t);
            const double li = static_cast<double>(a.uart_in().back().t);
            const double fo = static_cast<double>(b.uart_out()[out0].t);
            const double lo = static_cast<double>(b.uart_out().back().t);
            last_to_first.push_back((fo - li) / 1e6);
            last_to_last.push_back((lo - li) / 1e6);
            first_to_last.push_back((lo - fi) / 1e6);
            w->run_for(20 * kMs);
        }
        state.counters["bursts_lost"] = lost;
        state.counters["p50_last_in_to_last_out_ms"] = percentile(last_to_last, 50);
        state.counters["p99_last_in_to_last_out_ms"] = percentile(last_to_last, 99);
        note("63-byte burst latency, last byte in A -> first byte out B, p50 ms",
             percentile(last_to_first, 50), "%.3f");
        note("63-byte burst latency, last byte in A -> first byte out B, p99 ms",
             percentile(last_to_first, 99), "%.3f");
        note("63-byte burst latency, last byte in A -> last byte out B, p50 ms",
             percentile(last_to_last, 50), "%.3f");
        note("63-byte burst latency, last byte in A -> last byte out B, p99 ms",
             percentile(last_to_last, 99), "%.3f");
        note("63-byte burst latency, first byte in A -> last byte out B, p99 ms",
             percentile(first_to_last, 99), "%.3f");
        note("63-byte bursts measured", static_cast<double>(last_to_last.size()), "%.0f");
        note("63-byte bursts lost", lost, "%.0f");
    }
}
BENCHMARK(BM_Latency63ByteBursts)->Iterations(1)->Unit(benchmark::kMillisecond);

// The plain build (bare packets, no acknowledgements): its radio packets are
// read from the air log as they are.
void BM_ContinuousStream10sPlain(benchmark::State &state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        sim::board::WorldOptions o;
        o.boards = 2;
        o.image = sim::board::FirmwareImage::plain_path();
        auto w = std::make_unique<World>(o);
        w->run_until_bridges_up(3 * kSec);
        w->run_for(100 * kMs);
        Board &a = w->board(0);
        Board &b = w->board(1);
        // 10 s of back-to-back bytes at 115200 baud: 115,200 bytes, no gap.
        // Random bytes: a packet fits the stream only at its own place (a
        // nearly arithmetic sequence repeats itself within a few hundred
        // bytes, and a packet with overrun holes then seems to carry bytes
        // of an earlier stretch).
        const std::size_t n = 115200;
        Bytes stream(n);
        std::mt19937 rng(20261231U);
        for (auto &byte : stream) {
            byte = static_cast<std::uint8_t>(rng() & 0xFFU);
        }
        // B's output and the frames B received, followed as they come (more
        // than the boards' and the air's bounded records hold).
        Bytes got;
        const Board::HookId hook =
            b.on_uart_out([&got](const sim::board::TimedByte &tb) { got.push_back(tb.byte); });
        std::map<sim::Air::FrameId, Bytes> received_by_b;
        const sim::Air::ListenerId listener =
            w->air().add_log_listener([&received_by_b](const sim::AirLogEntry &e) {
                for (const auto &d : e.deliveries) {
                    if (d.receiver == "B" && d.fate == "received" && !d.bytes.empty()) {
                        received_by_b[e.id] = d.bytes;
                    }
                }
            });
        a.uart_send(stream, w->now());
        w->run_for(10 * kSec + 500 * kMs);
        b.remove_hook(hook);
        w->air().remove_log_listener(listener);

        // Every radio packet B received must be a run of the stream, in order;
        // B's output must be exactly those packets, back to back.
        // A packet that is not one run of the stream may still be the stream
        // with holes: bytes A's USART1 lost to overrun while its handler was
        // held off (the driver's SPI transactions run with interrupts masked),
        // a few at a time. It may begin anywhere after the packet before:
        // whole stretches are dropped between UART packets.
        auto subsequence_at = [&](std::size_t from, const Bytes &p, std::size_t &end) {
            constexpr std::size_t kMaxHole = 16;
            for (std::size_t s = from; s < stream.size(); ++s) {
                if (stream[s] != p[0]) {
                    continue;
                }
                std::size_t i = s + 1, j = 1;
                for (; j < p.size(); ++j) {
                    std::size_t k = 0;
                    while (k <= kMaxHole && i + k < stream.size() && stream[i + k] != p[j]) {
                        ++k;
                    }
                    if (k > kMaxHole || i + k >= stream.size()) {
                        break;
                    }
                    i += k + 1;
                }
                if (j == p.size()) {
                    end = i;
                    return true;
                }
            }
            return false;
        };
        std::size_t pos = 0, matched = 0, holed = 0, holed_bytes = 0, altered = 0, packets = 0;
        Bytes concat;
        for (const auto &[id, bytes] : received_by_b) {
            {
                const std::size_t len = bytes[0];
                const Bytes payload(bytes.begin() + 1, bytes.begin() + 1 + len);
                concat.insert(concat.end(), payload.begin(), payload.end());
                ++packets;
                const auto it = std::search(stream.begin() + static_cast<long>(pos), stream.end(),
                                            payload.begin(), payload.end());
                std::size_t end = 0;
                if (it == stream.end()) {
                    if (subsequence_at(pos, payload, end)) {
                        ++holed;
                        holed_bytes += payload.size();
                        pos = end;
                    } else {
                        ++altered;
                    }
                } else {
                    pos = static_cast<std::size_t>(it - stream.begin()) + payload.size();
                    matched += payload.size();
                }
            }
        }
        const double share = static_cast<double>(matched) / static_cast<double>(n);
        state.counters["share_byte_exact"] = share;
        state.counters["packets_altered"] = static_cast<double>(altered);
        note("plain build, continuous stream 10 s: share arriving byte-exact at B (%)", share * 100,
             "%.1f");
        note("plain build, continuous stream 10 s: radio packets received by B", packets, "%.0f");
        note(
            "plain build, continuous stream 10 s: packets that are the stream with bytes missing "
            "(overrun)",
            static_cast<double>(holed), "%.0f");
        note("plain build, continuous stream 10 s: bytes in such packets",
             static_cast<double>(holed_bytes), "%.0f");
        note(
            "plain build, continuous stream 10 s: packets with bytes not from the stream in order "
            "(altered)",
            static_cast<double>(altered), "%.0f");
        note(
            "plain build, continuous stream 10 s: B's output equals the received packets (1 = yes)",
            got == concat ? 1.0 : 0.0, "%.0f");
        note("plain build, continuous stream 10 s: bytes never delivered (dropped)",
             static_cast<double>(n - matched - holed_bytes), "%.0f");
        note("plain build, continuous stream 10 s: A's USART1 bytes lost to overrun",
             static_cast<double>(a.mcu().usart1().rx_lost()), "%.0f");
    }
}
BENCHMARK(BM_ContinuousStream10sPlain)->Iterations(1)->Unit(benchmark::kMillisecond);

/// What a board's reliable link counted (the image exports the record).
struct LinkCounters {
    std::uint32_t frames_sent, retries, give_ups, give_up_bytes, dups_dropped, busy_sent,
        busy_heard, acks_sent, answers_failed, peers_dropped;
};

LinkCounters link_counters(Board &b) {
    const auto *c = static_cast<const LinkCounters *>(b.firmware_symbol("__g_link_counters"));
    return c != nullptr ? *c : LinkCounters{};
}

std::uint32_t uart_dropped(Board &b) {
    const auto *d =
        static_cast<const volatile std::uint32_t *>(b.firmware_symbol("__g_uart_dropped"));
    return d != nullptr ? *d : 0U;
}

/// Bytes of `got` that are `sent` in order: the longest common prefix, then
/// every later run of `got` found further on in `sent` (a stretch the sender
/// dropped leaves a gap, never a byte out of place).
std::size_t in_order(const Bytes &sent, const Bytes &got, std::size_t &out_of_place) {
    std::size_t i = 0, j = 0, n = 0;
    out_of_place = 0;
    while (j < got.size() && i < sent.size()) {
        if (sent[i] == got[j]) {
            ++i, ++j, ++n;
            continue;
        }
        // Resynchronise on the next 8 bytes of `got`.
        const std::size_t k = std::min<std::size_t>(8, got.size() - j);
        const auto it =
            std::search(sent.begin() + static_cast<long>(i), sent.end(),
                        got.begin() + static_cast<long>(j), got.begin() + static_cast<long>(j + k));
        if (it == sent.end()) {
            ++out_of_place;
            ++j;
        } else {
            i = static_cast<std::size_t>(it - sent.begin());
        }
    }
    out_of_place += got.size() - j;
    return n;
}

// A continuous 115200-baud stream for `seconds` of virtual time into A, or
// into A and B at once: the share each far end writes out byte-exact and in
// order, and what became of the rest at its sender.
void continuous(benchmark::State &state, int seconds, double loss, bool both,
                const std::string &tag) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto w = boot(2, 1, loss);
        w->run_for(400 * kMs);  // the hellos of boot
        const std::size_t n = 11520U * static_cast<std::size_t>(seconds);
        Bytes in[2] = {Bytes(n), Bytes(n)};
        std::mt19937 rng(20261231U);
        for (auto &s : in) {
            for (auto &byte : s) {
                byte = static_cast<std::uint8_t>(rng() & 0xFFU);
            }
        }
        Bytes got[2];
        std::vector<Board::HookId> hooks;
        for (unsigned b = 0; b < 2; ++b) {
            hooks.push_back(w->board(b).on_uart_out(
                [&got, b](const sim::board::TimedByte &tb) { got[b].push_back(tb.byte); }));
        }
        const std::uint32_t d0[2] = {uart_dropped(w->board(0)), uart_dropped(w->board(1))};
        w->board(0).uart_send(in[0], w->now());
        if (both) {
            w->board(1).uart_send(in[1], w->now());
        }
        w->run_for(static_cast<Time>(seconds) * kSec + 1 * kSec);
        for (unsigned b = 0; b < 2; ++b) {
            w->board(b).remove_hook(hooks[b]);
        }
        for (unsigned from = 0; from < (both ? 2U : 1U); ++from) {
            const unsigned to = 1 - from;
            std::size_t misplaced = 0;
            const std::size_t ok = in_order(in[from], got[to], misplaced);
            std::string way = tag;
            way += from == 0 ? ", A -> B: " : ", B -> A: ";
            const double share = 100.0 * static_cast<double>(ok) / static_cast<double>(n);
            state.counters[from == 0 ? "share_ab_pct" : "share_ba_pct"] = share;
            note(way + "share written out byte-exact in order (%)", share, "%.2f");
            note(way + "bytes out of place (duplicated, reordered, altered)",
                 static_cast<double>(misplaced), "%.0f");
            const std::uint32_t dropped = uart_dropped(w->board(from)) - d0[from];
            const LinkCounters c = link_counters(w->board(from));
            note(way + "bytes the sender's UART dropped (uart_error dropped)", dropped, "%.0f");
            note(way + "bytes given up by the sender's link", c.give_up_bytes, "%.0f");
            note(way + "bytes not carried and not counted at the sender",
                 static_cast<double>(n) - static_cast<double>(ok) - dropped - c.give_up_bytes,
                 "%.0f");
            note(way + "sender's data frames sent", c.frames_sent, "%.0f");
            note(way + "sender's retries", c.retries, "%.0f");
            note(way + "receiver's duplicates dropped", link_counters(w->board(to)).dups_dropped,
                 "%.0f");
        }
    }
}

void BM_ContinuousStream60s(benchmark::State &state) {
    continuous(state, 60, 0, false, "continuous stream 60 s into A");
}
BENCHMARK(BM_ContinuousStream60s)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ContinuousStream60sLoss2(benchmark::State &state) {
    continuous(state, 60, 0.02, false, "continuous stream 60 s into A, 2% frames lost");
}
BENCHMARK(BM_ContinuousStream60sLoss2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ContinuousStream60sBothWays(benchmark::State &state) {
    continuous(state, 60, 0, true, "continuous stream 60 s into A and B at once");
}
BENCHMARK(BM_ContinuousStream60sBothWays)->Iterations(1)->Unit(benchmark::kMillisecond);

// Random two-way traffic among `boards` boards, `bursts` bursts in all.
void two_way(benchmark::State &state, unsigned boards, unsigned bursts, const char *run = "",
             double loss = 0) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto w = boot(boards, 1, loss);
        w->run_for(400 * kMs);  // the hellos of boot
        sim::traffic::Traffic t(*w);
        sim::traffic::RandomTraffic traffic;
        traffic.bursts_per_board = bursts / boards;
        traffic.seed = 20261231U + boards;
        t.add(sim::traffic::random_traffic(boards, w->now(), traffic));
        const auto t0 = std::chrono::steady_clock::now();
        t.run_until(t.last_input() + 300 * kMs);
        const double wall = seconds_since(t0);
        const sim::traffic::Report r = t.report();
        const std::string tag =
            "two-way random traffic, " + std::to_string(boards) + " boards" + run + ": ";
        state.counters["bursts"] = static_cast<double>(r.bursts);
        state.counters["lost_pct"] = 100.0 * r.loss_ratio();
        state.counters["altered_bytes"] = static_cast<double>(r.altered_bytes);
        state.counters["virtual_s_per_wall_s"] =
            static_cast<double>(w->now()) / 1e9 / std::max(wall, 1e-9);
        note(tag + "bursts", static_cast<double>(r.bursts), "%.0f");
        note(tag + "bytes expected (each burst at every other board)",
             static_cast<double>(r.expected_bytes), "%.0f");
        note(tag + "bytes lost (%)", 100.0 * r.loss_ratio(), "%.3f");
        note(tag + "bytes lost", static_cast<double>(r.lost_bytes), "%.0f");
        note(tag + "bytes duplicated", static_cast<double>(r.duplicated_bytes), "%.0f");
        note(tag + "bytes reordered", static_cast<double>(r.reordered_bytes), "%.0f");
        note(tag + "bytes altered", static_cast<double>(r.altered_bytes), "%.0f");
        {
            double frames = 0, retries = 0, give_ups = 0, dups = 0;
            for (unsigned b = 0; b < boards; ++b) {
                const LinkCounters c = link_counters(w->board(b));
                frames += c.frames_sent;
                retries += c.retries;
                give_ups += c.give_ups;
                dups += c.dups_dropped;
            }
            note(tag + "link: data frames sent, all boards", frames, "%.0f");
            note(tag + "link: retries, all boards", retries, "%.0f");
            note(tag + "link: give-ups, all boards", give_ups, "%.0f");
            note(tag + "link: duplicates dropped, all boards", dups, "%.0f");
        }
        note(tag + "bursts only partly out at a board", static_cast<double>(r.partial_bursts),
             "%.0f");
        for (const auto &[cause, n] : r.lost_by_cause) {
            std::string key = tag;
            key += "bytes lost to ";
            key += cause;
            note(key, static_cast<double>(n), "%.0f");
        }
        if (!r.deaf.empty()) {
            note(tag + "deaf time after a good packet, p50 ms",
                 static_cast<double>(sim::traffic::percentile(r.deaf, 50)) / 1e6, "%.3f");
            note(tag + "deaf time after a good packet, max ms",
                 static_cast<double>(sim::traffic::percentile(r.deaf, 100)) / 1e6, "%.3f");
        }
        if (!r.blind.empty()) {
            note(tag + "blind window (channel check -> first bit), max ms",
                 static_cast<double>(sim::traffic::percentile(r.blind, 100)) / 1e6, "%.3f");
        }
        note(tag + "USART1 bytes lost to overrun", static_cast<double>(r.uart_overruns), "%.0f");
        if (std::getenv("WEXRA_TRAFFIC_LOSSES") != nullptr) {  // every loss, for a closer look
            for (const auto &l : r.losses) {
                std::fprintf(stderr, "LOSS burst %zu rx %u bytes %zu %s at %.6f %s\n", l.burst,
                             l.receiver, l.bytes, l.cause.c_str(), static_cast<double>(l.at) / 1e6,
                             l.detail.c_str());
            }
        }
    }
}

void BM_TwoWayRandom2Boards(benchmark::State &state) {
    two_way(state, 2, 2000);
}
BENCHMARK(BM_TwoWayRandom2Boards)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same on runs several times as long: boards collide only a few times in
// the short runs, so those figures vary by tenths of a percent from one
// traffic schedule to another.
void BM_TwoWayRandom2BoardsLong(benchmark::State &state) {
    two_way(state, 2, 10000, " (10,000 bursts)");
}
BENCHMARK(BM_TwoWayRandom2BoardsLong)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TwoWayRandom4BoardsLong(benchmark::State &state) {
    two_way(state, 4, 4000, " (4,000 bursts)");
}
BENCHMARK(BM_TwoWayRandom4BoardsLong)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TwoWayRandom8BoardsLong(benchmark::State &state) {
    two_way(state, 8, 4000, " (4,000 bursts)");
}
BENCHMARK(BM_TwoWayRandom8BoardsLong)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TwoWayRandom2BoardsLoss2(benchmark::State &state) {
    two_way(state, 2, 2000, " (2% frames lost)", 0.02);
}
BENCHMARK(BM_TwoWayRandom2BoardsLoss2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TwoWayRandom4Boards(benchmark::State &state) {
    two_way(state, 4, 1000);
}
BENCHMARK(BM_TwoWayRandom4Boards)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TwoWayRandom8Boards(benchmark::State &state) {
    two_way(state, 8, 1000);
}
BENCHMARK(BM_TwoWayRandom8Boards)->Iterations(1)->Unit(benchmark::kMillisecond);

// Soak: two boards, both ways, for at least 10 MB in all, with bit errors and
// frame loss on the air, within the bridge's limits: 63-byte bursts, each
// followed by the quiet line the UART receiver needs (40 ms) before the
// board's next burst; B's bursts fall half-way between A's. Every byte is
// followed to the far end's UART: delivered byte-exact, lost (whole bursts or
// parts), or altered (must be none: a damaged frame fails its CRC).
void BM_Soak10MBBothWays(benchmark::State &state) {
    constexpr std::size_t kBurst = 63;
    constexpr Time kCycle = 46 * kMs;  // 5.5 ms of bytes, then 40 ms of quiet line
    constexpr double kBer = 5e-6;
    constexpr double kLoss = 0.01;
    std::size_t total = 10'000'000;
    if (const char *env = std::getenv("WEXRA_SOAK_BYTES")) {
        total = std::strtoull(env, nullptr, 10);  // a shorter soak, for trying it out
    }
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        sim::board::WorldOptions o;
        o.boards = 2;
        o.seed = 20261231U;
        o.link.ber = kBer;
        o.link.loss = kLoss;
        auto w = std::make_unique<World>(o);
        w->run_until_bridges_up(3 * kSec);
        w->run_for(400 * kMs);  // banners out, the hellos of boot
        const std::size_t per_board = (total + 2 * kBurst - 1) / (2 * kBurst);
        sim::traffic::Traffic t(*w);
        const Time start = w->now();
        std::vector<sim::traffic::Burst> bursts;
        bursts.reserve(2 * per_board);
        for (std::size_t k = 0; k < per_board; ++k) {
            for (unsigned b = 0; b < 2; ++b) {
                bursts.push_back({b, start + k * kCycle + b * (kCycle / 2),
                                  sim::traffic::random_bytes(kBurst, 2 * k + b + 1)});
            }
        }
        t.add(bursts);
        const std::size_t log0 = w->air().log().size();
        std::size_t crc_errors = 0, lost_on_air = 0;
        w->air().add_log_listener([&](const sim::AirLogEntry &e) {
            for (const auto &d : e.deliveries) {
                crc_errors += d.fate == "crc_error" ? 1 : 0;
                lost_on_air += d.fate == "lost" ? 1 : 0;
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        t.run_until(t.last_input() + 300 * kMs);
        const double wall = seconds_since(t0);
        const sim::traffic::Report r = t.report();
        const std::size_t frames = w->air().log().size() - log0;
        // A frame carries 8 x (1 + 63 + 2) bits after its sync word; one with
        // a bit error passes the 16-bit CRC with probability 2^-16.
        const double bits = 8.0 * (1 + kBurst + 2);
        const double damaged = static_cast<double>(frames) * (1.0 - std::pow(1.0 - kBer, bits));
        const double undetected = damaged / 65536.0;
        std::size_t lost_whole = 0;
        for (const auto &l : r.losses) {
            lost_whole += l.bytes == kBurst ? l.bytes : 0;
        }
        state.counters["bytes_sent"] = static_cast<double>(r.expected_bytes);
        state.counters["bytes_delivered"] = static_cast<double>(r.delivered_bytes);
        state.counters["bytes_altered"] = static_cast<double>(r.altered_bytes);
        const std::string tag = "soak, 2 boards both ways, BER 5e-6, loss 1%: ";
        note(tag + "bytes sent", static_cast<double>(r.expected_bytes), "%.0f");
        note(tag + "bytes delivered byte-exact", static_cast<double>(r.delivered_bytes), "%.0f");
        note(tag + "bytes lost in whole bursts", static_cast<double>(lost_whole), "%.0f");
        note(tag + "bytes lost in parts of bursts", static_cast<double>(r.lost_bytes - lost_whole),
             "%.0f");
        note(tag + "bytes duplicated", static_cast<double>(r.duplicated_bytes), "%.0f");
        note(tag + "bytes reordered", static_cast<double>(r.reordered_bytes), "%.0f");
        note(tag + "bytes altered", static_cast<double>(r.altered_bytes), "%.0f");
        note(tag + "frames on the air", static_cast<double>(frames), "%.0f");
        note(tag + "frames failing their CRC at the receiver", static_cast<double>(crc_errors),
             "%.0f");
        note(tag + "frames lost on the air", static_cast<double>(lost_on_air), "%.0f");
        note(tag + "expected damaged frames", damaged, "%.1f");
        note(tag + "expected damaged frames passing the CRC", undetected, "%.4f");
        note(tag + "virtual s", static_cast<double>(w->now() - start) / 1e9, "%.0f");
        note(tag + "wall s", wall, "%.0f");
        for (const auto &[cause, n] : r.lost_by_cause) {
            std::string key = tag;
            key += "bytes lost to ";
            key += cause;
            note(key, static_cast<double>(n), "%.0f");
        }
    }
}
BENCHMARK(BM_Soak10MBBothWays)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nwexra-bridge virtual bridge figures:\n");
    for (const auto &[k, v] : g_summary) {
        std::printf("  %-80s %s\n", k.c_str(), v.c_str());
    }
    return 0;
}
