// The target image itself on the ARM engine: the same board, air and
// schedule as the native engine, every instruction costed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "sim/arm/core.h"
#include "system_fixture.h"

namespace sim::board {
// Test names and failure messages show the engine by name.
void PrintTo(Engine e, std::ostream *os) {
    *os << (e == Engine::kArm ? "arm" : "native");
}
}  // namespace sim::board

namespace {

using namespace systest;
using sim::board::Engine;

constexpr int kTim2Exc = 16 + 28;
constexpr int kExti4Exc = 16 + 10;

bool have_target_image() {
    return std::filesystem::exists(sim::board::default_target_image());
}

#define REQUIRE_TARGET_IMAGE()                                                       \
    if (!have_target_image()) {                                                      \
        GTEST_SKIP() << "no target image at " << sim::board::default_target_image(); \
    }

WorldOptions arm_options(std::vector<Engine> engines) {
    WorldOptions o;
    o.boards = static_cast<unsigned>(engines.size());
    for (unsigned i = 0; i < engines.size(); ++i) {
        o.engine_overrides.emplace_back(i, engines[i]);
    }
    return o;
}

std::string names(const std::vector<Engine> &e) {
    std::string s;
    for (const Engine x : e) {
        s += x == Engine::kArm ? "arm " : "native ";
    }
    return s;
}

/// Bursts both ways between A and B: what each writes out is byte for byte
/// what the other was given, whichever engine each board runs on.
class ArmBursts : public ::testing::TestWithParam<std::vector<Engine>> {};

TEST_P(ArmBursts, CarriedBothWays) {
    REQUIRE_TARGET_IMAGE();
    auto w = boot(arm_options(GetParam()));
    Board &a = w->board(0);
    Board &b = w->board(1);
    EXPECT_NE(a.uart_out_text().find(kBanner), std::string::npos);
    EXPECT_NE(b.uart_out_text().find(kBanner), std::string::npos);
    for (unsigned round = 0; round < 2; ++round) {
        const Bytes ab = pattern(40 + round * 23, round);
        const Bytes ba = pattern(17 + round * 40, round + 7);
        const std::size_t bfrom = b.uart_out().size();
        a.uart_send(ab, w->now());
        ASSERT_TRUE(wait_output(*w, b, bfrom, ab.size(), 500 * kMs)) << names(GetParam());
        EXPECT_EQ(b.uart_out_bytes(bfrom), ab);
        const std::size_t afrom = a.uart_out().size();
        b.uart_send(ba, w->now());
        ASSERT_TRUE(wait_output(*w, a, afrom, ba.size(), 500 * kMs)) << names(GetParam());
        EXPECT_EQ(a.uart_out_bytes(afrom), ba);
    }
    for (std::size_t i = 0; i < w->size(); ++i) {
        if (auto *core = w->board(i).arm()) {
            EXPECT_EQ(core->stats().faults, 0U);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ArmBursts,
                         ::testing::Values(std::vector<Engine>{Engine::kArm, Engine::kArm},
                                           std::vector<Engine>{Engine::kArm, Engine::kNative},
                                           std::vector<Engine>{Engine::kNative, Engine::kArm}),
                         [](const auto &info) {
                             std::string n;
                             for (const Engine e : info.param) {
                                 n += e == Engine::kArm ? "Arm" : "Native";
                             }
                             return n;
                         });

TEST(ArmEngine, TickTakesItsShareOfTheCoreOncePerUpdate) {
    // Counted by hand from the image's disassembly at 100 MHz and three
    // wait states: the 1 us tick (entry, handler, exit) takes 69-77 of every
    // 100 core cycles. Stores reach TIM2 at once here: the late clear's
    // second entry is the next test's.
    REQUIRE_TARGET_IMAGE();
    auto w = boot(arm_options({Engine::kArm}));
    // Past the link's hellos of boot (three in the first 0.3 s), whose
    // sends hold the tick off through their SPI frames.
    w->run_for(500 * kMs);
    sim::arm::ArmCore &core = *w->board(0).arm();
    core.set_apb_write_latency(0);
    const auto before = core.stats();
    const Time t0 = w->now();
    w->run_for(20 * kMs);
    const auto &after = core.stats();
    const double updates = static_cast<double>(w->now() - t0) / 1000.0;
    const double entries = static_cast<double>(after.entries[kTim2Exc] - before.entries[kTim2Exc]);
    const double cycles =
        static_cast<double>(after.handler_cycles[kTim2Exc] - before.handler_cycles[kTim2Exc]);
    const double total = static_cast<double>(after.cycles - before.cycles);
    EXPECT_NEAR(entries / updates, 1.0, 0.01);
    const double share = cycles / total;
    std::printf("tick: %.1f cycles per entry, %.1f %% of the core\n", cycles / entries,
                100.0 * share);
    EXPECT_GE(share, 0.69 * 0.9);
    EXPECT_LE(share, 0.77 * 1.1);
}

TEST(ArmEngine, LateFlagClearReadBackEntersTheTickOnce) {
    // A clear of TIM2's flag reaches TIM2 through the APB bridge some cycles
    // after the store: a handler whose last store it is returns with the
    // request still asserted and runs again. The tick handler clears first
    // and reads SR back (the read completes after the write has landed), so
    // it enters once per update.
    REQUIRE_TARGET_IMAGE();
    auto w = boot(arm_options({Engine::kArm}));
    // Past the link's hellos of boot, whose sends hold the tick off through
    // their SPI frames.
    w->run_for(500 * kMs);
    sim::arm::ArmCore &core = *w->board(0).arm();
    core.set_apb_write_latency(2);
    const auto before = core.stats();
    const Time t0 = w->now();
    w->run_for(5 * kMs);
    const double updates = static_cast<double>(w->now() - t0) / 1000.0;
    const double entries =
        static_cast<double>(core.stats().entries[kTim2Exc] - before.entries[kTim2Exc]);
    std::printf("tick entries per update with the late clear: %.2f\n", entries / updates);
    EXPECT_NEAR(entries / updates, 1.0, 0.01);
}

TEST(ArmEngine, StackHighWaterWithinTheStack) {
    REQUIRE_TARGET_IMAGE();
    auto w = boot(arm_options({Engine::kArm, Engine::kArm}));
    Board &a = w->board(0);
    a.uart_send(pattern(63, 3), w->now());
    wait_output(*w, w->board(1), w->board(1).uart_out().size(), 63, 500 * kMs);
    const sim::arm::ArmCore &core = *a.arm();
    const std::uint32_t low = core.stack_low_water();
    ASSERT_GE(low, core.stack_bottom());
    const std::uint32_t used = core.stack_top() - low;
    std::printf("stack: %u of %u bytes used\n", used, core.stack_top() - core.stack_bottom());
    EXPECT_GT(used, 64U);  // the bridge, the driver and an exception frame at least
}

/// Deliberate faults only the target image can show: each one is noticed on
/// the ARM engine (a fault event, or the board visibly stopped).
struct ArmFault {
    const char *name;
    /// Before reset (the image in flash) or, for `at_banner`, once the
    /// banner is out (the start-up done).
    void (*inject)(World &w, sim::arm::ArmCore &core);
    bool expect_fault_event;
    bool at_banner = false;
};
void PrintTo(const ArmFault &f, std::ostream *os) {
    *os << f.name;
}

void write_word(sim::arm::ArmCore &core, std::uint32_t addr, std::uint32_t v) {
    void *p = core.host_pointer(addr);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, &v, 4);
}

std::optional<std::uint32_t> find_literal(sim::arm::ArmCore &core, const char *function,
                                          std::uint32_t value) {
    for (const auto &s : core.image().symbols()) {
        if (s.name == function) {
            const std::uint32_t start = s.value & ~1U;
            for (std::uint32_t a = start; a + 4 <= start + s.size + 64; a += 2) {
                std::uint32_t v = 0;
                std::memcpy(&v, core.host_pointer(a), 4);
                if (v == value) {
                    return a;
                }
            }
        }
    }
    return std::nullopt;
}

const ArmFault kFaults[] = {
    {"fpu_left_disabled",
     [](World &w, sim::arm::ArmCore &core) {
         // As if the start-up had not given the FPU full access. The bridge's
         // own paths run no floating-point code; an interrupt whose vector
         // leads to some (the image's first FP instruction) shows what any
         // of it would do then.
         sim::Mcu &m = w.board(0).mcu();
         m.engine_write(0xE000ED88U, 0, 4);  // CPACR
         ASSERT_FALSE(core.fp_instructions().empty());
         write_word(core, sim::arm::ArmCore::kFlashBase + 4 * 16, core.fp_instructions()[0] | 1U);
         m.engine_write(0xE000E100U, 1, 4);  // ISER0: IRQ 0
         m.engine_write(0xE000E200U, 1, 4);  // ISPR0: pending
     },
     true, true},
    {"tick_outruns_its_period",
     [](World &w, sim::arm::ArmCore &) {
         // TIM2's prescaler set for a 0.4 us period (40 cycles): the
         // handler's 72 no longer fit between two updates.
         sim::Mcu &m = w.board(0).mcu();
         const std::uint32_t psc = m.engine_read(0x40000028U, 4);
         m.engine_write(0x40000028U, (psc + 1) * 2 / 5 - 1, 4);
         m.engine_write(0x40000014U, 1, 4);  // EGR.UG: the new prescaler at once
     },
     false, true},
    {"exti4_vector_to_default_handler",
     [](World &, sim::arm::ArmCore &core) {
         write_word(core, sim::arm::ArmCore::kFlashBase + 4 * kExti4Exc,
                    *core.image().symbol("Default_Handler"));
     },
     false},
    {"write_to_flash",
     [](World &, sim::arm::ArmCore &core) {
         // The tick handler's counter pointed at flash.
         const auto lit = find_literal(core, "TIM2_IRQHandler", *core.image().symbol("nus"));
         ASSERT_TRUE(lit.has_value());
         write_word(core, *lit, sim::arm::ArmCore::kFlashBase + 0x100);
     },
     true},
    {"data_not_copied",
     [](World &, sim::arm::ArmCore &core) {
         const auto lit = find_literal(core, "Reset_Handler", *core.image().symbol("_edata"));
         ASSERT_TRUE(lit.has_value());
         write_word(core, *lit, *core.image().symbol("_sdata"));
     },
     false},
};

class ArmFaults : public ::testing::TestWithParam<ArmFault> {};

TEST_P(ArmFaults, Noticed) {
    REQUIRE_TARGET_IMAGE();
    const ArmFault &f = GetParam();
    World w(arm_options({Engine::kArm, Engine::kNative}));
    sim::arm::ArmCore &core = *w.board(0).arm();
    if (!f.at_banner) {
        f.inject(w, core);
    }
    std::vector<sim::arm::FaultRecord> seen;
    core.on_fault([&seen](const sim::arm::FaultRecord &r) { seen.push_back(r); });
    if (f.at_banner) {
        w.run_until([&] { return !w.board(0).uart_out_text().empty(); }, 100 * kMs);
        f.inject(w, core);
    }
    const auto before = core.stats();
    const Time t_before = w.now();
    w.run_for(400 * kMs);
    // A tick that keeps up enters once per TIM2 update.
    sim::Mcu &m = w.board(0).mcu();
    const double period = static_cast<double>((m.engine_read(0x40000028U, 4) + 1) *
                                              (m.engine_read(0x4000002CU, 4) + 1)) /
                          m.tim_apb1_hz();
    const double updates = static_cast<double>(w.now() - t_before) / 1e9 / period;
    const double ticks =
        static_cast<double>(core.stats().entries[kTim2Exc] - before.entries[kTim2Exc]);
    const bool missed_updates = ticks < 0.95 * updates;
    Board &a = w.board(0);
    Board &b = w.board(1);
    // A burst each way: the faulty board must send and receive to pass.
    const Bytes burst = pattern(30, 9);
    const std::size_t from = b.uart_out().size();
    a.uart_send(burst, w.now());
    bool carried = wait_output(w, b, from, burst.size(), 300 * kMs);
    const std::size_t back = a.uart_out().size();
    b.uart_send(burst, w.now());
    carried = wait_output(w, a, back, burst.size(), 300 * kMs) && carried;
    if (f.expect_fault_event) {
        ASSERT_FALSE(seen.empty()) << f.name;
        EXPECT_TRUE(seen[0].exception == 3 || seen[0].exception == 6 || seen[0].exception == 5)
            << seen[0].cause;
        std::printf("%s: %s at 0x%08X (%s), CFSR 0x%08X HFSR 0x%08X BFAR 0x%08X\n", f.name,
                    seen[0].cause.c_str(), seen[0].pc, seen[0].function.c_str(), seen[0].cfsr,
                    seen[0].hfsr, seen[0].bfar);
    }
    // A starved thread shows in the cycles: almost none left for it.
    const auto &st = core.stats();
    const double thread = static_cast<double>(st.thread_cycles + st.spin_cycles -
                                              before.thread_cycles - before.spin_cycles) /
                          static_cast<double>(st.cycles - before.cycles);
    std::printf("%s: thread and spin %.1f %% of the core\n", f.name, 100.0 * thread);
    const bool starved = thread < 0.02;
    std::printf("%s: %.2f tick entries per TIM2 update\n", f.name, ticks / updates);
    // Or the board resetting itself (the fault and default handlers'
    // record and reset).
    EXPECT_FALSE(carried && seen.empty() && !starved && !missed_updates && a.boots() == 1)
        << f.name << ": nothing showed the fault";
}

INSTANTIATE_TEST_SUITE_P(Table, ArmFaults, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ArmEngine, FlashWriteIsAPreciseBusFault) {
    REQUIRE_TARGET_IMAGE();
    World w(arm_options({Engine::kArm}));
    sim::arm::ArmCore &core = *w.board(0).arm();
    const auto lit = find_literal(core, "TIM2_IRQHandler", *core.image().symbol("nus"));
    ASSERT_TRUE(lit.has_value());
    write_word(core, *lit, sim::arm::ArmCore::kFlashBase + 0x100);
    w.run_for(60 * kMs);
    ASSERT_FALSE(core.faults().empty());
    const auto &f = core.faults().front();
    // BusFault is not enabled: escalated to HardFault (FORCED), with the
    // precise bus error and its address.
    EXPECT_EQ(f.exception, 3U);
    EXPECT_NE(f.hfsr & (1U << 30), 0U);
    EXPECT_NE(f.cfsr & (1U << 9), 0U);   // PRECISERR
    EXPECT_NE(f.cfsr & (1U << 15), 0U);  // BFARVALID
    EXPECT_EQ(f.bfar, sim::arm::ArmCore::kFlashBase + 0x100);
    EXPECT_EQ(f.function, "TIM2_IRQHandler");
    // The HardFault handler recorded it and reset the board.
    EXPECT_GT(w.board(0).boots(), 1U);
}

}  // namespace

namespace {

struct Outcome {
    std::string log;
    std::vector<Bytes> out;
    std::vector<Time> last_out;
};

/// Three boards, bursts from each in turn, far enough apart that no two
/// meet on the air: what comes out of every UART follows from what went in,
/// whatever runs the firmware.
Outcome bursts_on(std::vector<Engine> engines, unsigned threads) {
    WorldOptions o = arm_options(std::move(engines));
    o.threads = threads;
    o.seed = 3;
    auto w = boot(o);
    const Time t0 = w->now();
    for (unsigned k = 0; k < 6; ++k) {
        w->board(k % w->size()).uart_send(pattern(10 + 9 * k, k), t0 + k * 80 * kMs);
    }
    w->run_for(6 * 80 * kMs + 200 * kMs);
    w->close_log_runs();
    Outcome r;
    r.log = w->log().jsonl();
    for (std::size_t i = 0; i < w->size(); ++i) {
        r.out.push_back(w->board(i).uart_out_bytes());
        r.last_out.push_back(w->board(i).uart_out().size() == 0 ? 0
                                                                : w->board(i).uart_out().back().t);
    }
    return r;
}

TEST(ArmEngine, MixedEnginesGiveTheSameRunOnAnyNumberOfThreads) {
    REQUIRE_TARGET_IMAGE();
    const std::vector<Engine> mix{Engine::kArm, Engine::kNative, Engine::kArm};
    const Outcome one = bursts_on(mix, 1);
    const Outcome three = bursts_on(mix, 3);
    EXPECT_EQ(three.log, one.log);
    EXPECT_EQ(three.out, one.out);
}

TEST(ArmEngine, EveryUartGivesTheSameBytesAsOnTheNativeEngine) {
    REQUIRE_TARGET_IMAGE();
    const Outcome native = bursts_on({Engine::kNative, Engine::kNative, Engine::kNative}, 1);
    const Outcome arm = bursts_on({Engine::kArm, Engine::kArm, Engine::kArm}, 1);
    ASSERT_EQ(arm.out.size(), native.out.size());
    for (std::size_t i = 0; i < arm.out.size(); ++i) {
        EXPECT_EQ(arm.out[i], native.out[i]) << "board " << i;
        const double d =
            static_cast<double>(arm.last_out[i]) - static_cast<double>(native.last_out[i]);
        std::printf("board %zu: last byte out %+.3f ms on the ARM engine\n", i, d / 1e6);
    }
}

}  // namespace

namespace {

TEST(ArmEngine, DelayUnderPreemptionIsStretchedOrOverrunsByAWrap) {
    // delay_ms timed on the ARM engine while USART1 takes a continuous
    // 115200-baud stream from reset on: the start-up's waits (the chip's
    // reset, its power-up) and the bridge's UART poll. Every wait lasts at
    // least what it asks for; pre-emption stretches it by the handlers'
    // time, and a wait that looks for an exact count of the 16-bit tick
    // counter can miss it and run a whole wrap more (65.5 ms).
    REQUIRE_TARGET_IMAGE();
    World w(arm_options({Engine::kArm, Engine::kNative}));
    sim::arm::ArmCore &core = *w.board(0).arm();
    // The bridge's UART poll no longer pauses: the waits are the driver's
    // (its listen before talk and the end of each send, in microseconds),
    // as the board sends the stream on.
    ASSERT_TRUE(core.watch_calls("_Z8delay_ust"));
    for (unsigned k = 0; k < 40; ++k) {
        w.board(0).uart_send(pattern(250, k), 0);  // back to back from the start
    }
    w.run_for(1200 * kMs);
    unsigned stretched = 0, overrun = 0, waits = 0;
    Time longest_stretch = 0;
    for (const auto &c : core.calls()) {
        if (c.exit == 0 || c.arg == 0) {
            continue;
        }
        ++waits;
        const Time want = c.arg * kUs;
        const Time d = c.exit - c.entry;
        ASSERT_GE(d, want - 5 * kUs) << "a wait ended early";
        if (d < want + 20 * kMs) {
            ++stretched;
            longest_stretch = std::max(longest_stretch, d - std::min(d, want));
        } else {
            ++overrun;
            // A whole number of wraps of the 16-bit count (a short wait
            // can miss its count more than once).
            const double wraps = static_cast<double>(d - want) / 65.536e6;
            EXPECT_NEAR(static_cast<double>(d - want), std::round(wraps) * 65.536e6, 20e6)
                << "neither stretched nor whole wraps";
        }
    }
    std::printf("delay_us: %u waits, %u stretched (at most %.1f us), %u overran by a wrap\n", waits,
                stretched, static_cast<double>(longest_stretch) / 1e3, overrun);
    EXPECT_GT(waits, 5U);
}

}  // namespace

namespace {

TEST(ArmEngine, AStackOverflowFaultsInsteadOfOverwritingTheStatics) {
    // The stack starts the RAM: a push past its bottom leaves the RAM and is
    // a bus error, which the image's fault handler records (from its own
    // reserved stack) before it resets the board; the statics above the
    // stack, the driver's binding tables among them, are never written.
    REQUIRE_TARGET_IMAGE();
    auto w = boot(arm_options({Engine::kArm, Engine::kNative}));
    sim::arm::ArmCore &core = *w->board(0).arm();
    ASSERT_EQ(core.stack_bottom(), sim::arm::ArmCore::kRamBase);
    std::vector<sim::arm::FaultRecord> seen;
    core.on_fault([&seen](const sim::arm::FaultRecord &r) { seen.push_back(r); });
    const std::uint32_t sdata = *core.image().symbol("_sdata");
    std::vector<std::uint8_t> statics(64);
    std::memcpy(statics.data(), core.host_pointer(sdata), statics.size());
    // As if everything before the bridge's pass had used all but 16 bytes
    // of the stack: the pass's frame (its locals, about 300 bytes) runs off.
    ASSERT_TRUE(core.at_next_entry("_Z19demo_wexra_int_passP9radio_dev", [](sim::arm::ArmCore &c) {
        c.set_debug_reg(13, c.stack_bottom() + 16);
    }));
    w->run_for(20 * kMs);
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen[0].cause.find("bus error on a data write at 0x1FFF"), std::string::npos)
        << seen[0].cause;
    EXPECT_NE(seen[0].cfsr & (1U << 9), 0U);  // PRECISERR
    std::vector<std::uint8_t> after(64);
    std::memcpy(after.data(), core.host_pointer(sdata), after.size());
    EXPECT_EQ(after, statics) << "the statics above the stack were written";
    // The fault handler resets the board, which bridges again.
    Board &a = w->board(0);
    ASSERT_TRUE(w->run_until([&] { return a.boots() == 2 && bridge_up(a); }, w->now() + 3 * kSec))
        << a.boots() << " boots; out: " << a.uart_out_text();
    w->run_for(100 * kMs);  // the link's hellos
    const Bytes burst = pattern(30, 77);
    const std::size_t from = w->board(1).uart_out().size();
    a.uart_send(burst, w->now());
    ASSERT_TRUE(wait_output(*w, w->board(1), from, burst.size(), 500 * kMs));
    EXPECT_EQ(w->board(1).uart_out_bytes(from), burst);
}

}  // namespace
