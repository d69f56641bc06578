// A board that recovers by itself: a fault the core takes, or a thread that
// stops making progress, ends in a system reset (the fault handler's
// SYSRESETREQ, the watchdog); the board prints its banner again (after a
// fault, one line with the fault's record), and the bridge carries bursts
// both ways again. The record survives a system reset, not a power cycle,
// and is given once. The watchdog stays quiet while the bridge runs, and
// holds still while a debugger is attached.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "system_fixture.h"

namespace systest {
namespace {

using sim::ResetCause;
using sim::board::ScheduleItem;

/// The bytes of `b`'s UART output from `from` on, as text.
std::string text_from(const Board &b, std::size_t from) {
    const Bytes out = b.uart_out_bytes(from);
    return {out.begin(), out.end()};
}

/// A burst each way arrives byte-exact.
void bursts_carry(World &w, unsigned seed) {
    for (unsigned k = 0; k < 2; ++k) {
        SCOPED_TRACE("direction " + std::to_string(k));
        Board &from = w.board(k);
        Board &to = w.board(1 - k);
        const Bytes burst = pattern(40, seed + k);
        const std::size_t before = to.uart_out().size();
        from.uart_send(burst, w.now());
        ASSERT_TRUE(wait_output(w, to, before, burst.size(), 300 * kMs));
        w.run_for(20 * kMs);
        EXPECT_EQ(to.uart_out_bytes(before), burst);
    }
}

struct RecoveryCase {
    const char *name;
    ScheduleItem::Kind kind;
    ResetCause cause;
    /// What follows the banner (the fault record's line, or nothing).
    const char *after_banner;
    /// Longest time from the fault to the reset.
    Time within;
};

void PrintTo(const RecoveryCase &c, std::ostream *os) {
    *os << c.name;
}

class Recovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(Recovery, TheBoardResetsByItselfAndCarriesBurstsAgain) {
    const RecoveryCase &c = GetParam();
    auto w = boot();
    Board &b = w->board(1);
    w->run_for(20 * kMs);
    bursts_carry(*w, 10);
    const std::size_t mark = b.uart_out().size();
    ASSERT_EQ(b.boots(), 1U);

    ScheduleItem fault;
    fault.t = w->now() + 5 * kMs;
    fault.kind = c.kind;
    fault.board = "B";
    w->apply(fault);
    ASSERT_TRUE(w->run_until([&] { return b.boots() == 2; }, fault.t + c.within));
    EXPECT_EQ(b.mcu().last_reset(), c.cause);
    EXPECT_EQ(w->board(0).boots(), 1U) << "A runs on";
    const Time reset_at = w->now();
    EXPECT_GE(reset_at, fault.t);

    ASSERT_TRUE(w->run_until([&] { return bridge_up(b); }, w->now() + 3 * kSec));
    w->run_for(20 * kMs);
    EXPECT_EQ(text_from(b, mark), kBanner + c.after_banner);
    bursts_carry(*w, 20);

    // The log tells when and why.
    bool logged = false;
    for (const auto &e : w->log().events()) {
        if (e.event == "reset" && e.board == "B") {
            logged = true;
            EXPECT_EQ(e.extra.at("cause"),
                      c.cause == ResetCause::kWatchdog ? "watchdog" : "software");
        }
    }
    EXPECT_TRUE(logged);
}

// The native engine's HardFault has no instruction behind it: its stacked
// pc and lr are 0, CFSR UNDEFINSTR escalated (HFSR FORCED); RCC_CSR shows
// how the run began: power-on (PORRSTF, PINRSTF, BORRSTF).
const RecoveryCase kRecoveries[] = {
    {"HardFault", ScheduleItem::Kind::HardFault, ResetCause::kSoftware,
     "fault: exception 3 pc 0x00000000 lr 0x00000000 cfsr 0x00010000 hfsr 0x40000000 mmfar "
     "0x00000000 bfar 0x00000000 csr 0x0e000000\r\n",
     1 * kMs},
    // The watchdog's period at the LSI's typical 32 kHz: 32 x 736 / 32 kHz.
    {"Hang", ScheduleItem::Kind::Hang, ResetCause::kWatchdog, "", 740 * kMs},
};

INSTANTIATE_TEST_SUITE_P(Faults, Recovery, ::testing::ValuesIn(kRecoveries),
                         [](const auto &info) { return std::string(info.param.name); });

/// Two boards from reset, B on the ARM engine (the target image).
std::unique_ptr<World> boot_with_b_on_arm() {
    WorldOptions o;
    o.engine_overrides = {{1, sim::board::Engine::kArm}};
    return boot(o);
}

// The same on the ARM engine: the target image's own HardFault handler,
// entered by the engine's exception model, records the fault from its
// reserved stack and resets the board through SYSRESETREQ.
TEST(RecoveryArm, AHardFaultOnTheTargetImageResetsTheBoardWithItsRecord) {
    if (!std::filesystem::exists(sim::board::default_target_image())) {
        GTEST_SKIP() << "no target image (cmake --preset target && cmake --build --preset target)";
    }
    auto w = boot_with_b_on_arm();
    Board &b = w->board(1);
    ASSERT_NE(b.arm(), nullptr);
    bursts_carry(*w, 50);
    const std::size_t mark = b.uart_out().size();
    ScheduleItem fault;
    fault.t = w->now() + 5 * kMs;
    fault.kind = ScheduleItem::Kind::HardFault;
    fault.board = "B";
    w->apply(fault);
    ASSERT_TRUE(w->run_until([&] { return b.boots() == 2; }, fault.t + 1 * kMs));
    ASSERT_TRUE(w->run_until([&] { return bridge_up(b); }, w->now() + 3 * kSec));
    w->run_for(20 * kMs);
    const std::string out = text_from(b, mark);
    EXPECT_EQ(out.rfind(kBanner + "fault: exception 3 pc 0x080", 0), 0U) << out;
    EXPECT_NE(out.find(" csr 0x0e000000\r\n"), std::string::npos) << out;
    bursts_carry(*w, 60);
}

// A hung thread on the ARM engine (it spins in a branch to itself, the
// handlers still run): the image's watchdog, no longer kicked by the bridge
// loop, resets the board at its period, and the bridge carries bursts again.
TEST(RecoveryArm, AHungThreadOnTheTargetImageIsEndedByTheWatchdog) {
    if (!std::filesystem::exists(sim::board::default_target_image())) {
        GTEST_SKIP() << "no target image (cmake --preset target && cmake --build --preset target)";
    }
    auto w = boot_with_b_on_arm();
    Board &b = w->board(1);
    bursts_carry(*w, 40);
    ScheduleItem hang;
    hang.t = w->now() + 5 * kMs;
    hang.kind = ScheduleItem::Kind::Hang;
    hang.board = "B";
    w->apply(hang);
    ASSERT_TRUE(w->run_until([&] { return b.boots() == 2; }, hang.t + 2 * kSec));
    const double took = static_cast<double>(w->now() - hang.t);
    EXPECT_NEAR(took, 740e6, 60e6) << "the watchdog's period at 32 kHz";
    EXPECT_EQ(b.mcu().last_reset(), ResetCause::kWatchdog);
    ASSERT_TRUE(w->run_until([&] { return bridge_up(b); }, w->now() + 3 * kSec));
    bursts_carry(*w, 45);
}

// The record survives the reset the fault handler asks for, is given once,
// then cleared: a later reset with no fault prints the banner alone. A power
// cycle leaves garbage in its place, which its check value refuses.
TEST(FaultRecord, OneLineAfterTheNextBannerOnlyThenGone) {
    auto w = boot();
    Board &b = w->board(1);
    std::size_t mark = b.uart_out().size();
    sim::CoreFault f;
    f.exception = 5;       // a BusFault
    f.cfsr = 0x00008200U;  // BFARVALID, PRECISERR
    f.hfsr = 0;
    f.bfar = 0x40007FFCU;
    f.frame[5] = 0x08001235U;  // lr
    f.frame[6] = 0x08002468U;  // pc
    b.mcu().inject_fault(f);
    ASSERT_TRUE(w->run_until([&] { return b.boots() == 2 && bridge_up(b); }, w->now() + 3 * kSec));
    w->run_for(10 * kMs);
    EXPECT_EQ(text_from(b, mark),
              kBanner +
                  "fault: exception 5 pc 0x08002468 lr 0x08001235 cfsr 0x00008200 hfsr "
                  "0x00000000 mmfar 0x00000000 bfar 0x40007ffc csr 0x0e000000\r\n");
    EXPECT_NE(b.mcu().last_msp_write(), 0U) << "the handler moved to its own stack";

    mark = b.uart_out().size();
    b.system_reset();  // the NRST pin: no fault
    ASSERT_TRUE(w->run_until([&] { return bridge_up(b); }, w->now() + 3 * kSec));
    w->run_for(10 * kMs);
    EXPECT_EQ(text_from(b, mark), kBanner) << "the record was given once";

    // Power cycle: a record left before it is lost with the RAM.
    b.mcu().inject_fault(sim::CoreFault{});
    ASSERT_TRUE(w->run_until([&] { return b.boots() == 4; }, w->now() + 10 * kMs));
    b.power_off();
    EXPECT_FALSE(b.powered());
    w->run_for(50 * kMs);
    mark = b.uart_out().size();
    b.power_on();
    ASSERT_TRUE(w->run_until([&] { return bridge_up(b); }, w->now() + 3 * kSec));
    w->run_for(10 * kMs);
    EXPECT_EQ(text_from(b, mark), kBanner);
    bursts_carry(*w, 30);
}

// RCC_CSR after each kind of reset, as the record's csr field gives it for
// the run that faulted: power-on POR, PIN and BOR; the NRST pin PIN; a
// system reset request SFTRST and PIN; the watchdog IWDG and PIN.
TEST(FaultRecord, ResetFlagsTellHowTheRunBegan) {
    auto w = boot();
    Board &b = w->board(0);
    struct Step {
        const char *name;
        std::function<void()> reset;
        std::uint32_t csr;
    };
    const Step steps[] = {
        {"pin", [&] { b.system_reset(); }, 0x04000000U},
        {"software", [&] { b.mcu().inject_fault(sim::CoreFault{}); }, 0x14000000U},
        {"watchdog", [&] { b.mcu().hang(); }, 0x24000000U},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        const unsigned boots = b.boots();
        s.reset();
        ASSERT_TRUE(w->run_until([&] { return b.boots() == boots + 1 && bridge_up(b); },
                                 w->now() + 3 * kSec));
        // RCC_CSR as the new run found it, before the banner cleared it.
        const std::size_t mark = b.uart_out().size();
        b.mcu().inject_fault(sim::CoreFault{});
        ASSERT_TRUE(w->run_until([&] { return b.boots() == boots + 2 && bridge_up(b); },
                                 w->now() + 3 * kSec));
        w->run_for(10 * kMs);
        char tail[32];
        std::snprintf(tail, sizeof tail, " csr 0x%08x\r\n", s.csr);
        const std::string out = text_from(b, mark);
        EXPECT_NE(out.find(tail), std::string::npos) << out;
        EXPECT_EQ(out.rfind(kBanner, 0), 0U);
    }
}

// Kicked by the bridge loop, the watchdog never bites a running bridge;
// started, it counts from the LSI: at the fastest part's 47 kHz a hang
// ends after 0.50 s.
TEST(Watchdog, QuietWhileTheBridgeRunsAndBitesAfterItsPeriod) {
    auto w = boot();
    Board &b = w->board(1);
    ASSERT_TRUE(b.mcu().iwdg().running());
    const std::uint64_t kicks = b.mcu().iwdg().reloads();
    w->run_for(1 * kSec);  // longer than its period at the LSI's typical 32 kHz
    bursts_carry(*w, 40);
    EXPECT_EQ(b.boots(), 1U);
    EXPECT_GT(b.mcu().iwdg().reloads() - kicks, 100U);

    b.mcu().set_lsi_hz(47000.0);
    w->run_for(5 * kMs);  // a kick, counting at the new rate from there
    const Time hang_at = w->now();
    b.mcu().hang();
    ASSERT_TRUE(w->run_until([&] { return b.boots() == 2; }, hang_at + 1 * kSec));
    const Time took = w->now() - hang_at;
    EXPECT_GE(took, 495 * kMs);
    EXPECT_LE(took, 503 * kMs);
}

// With a debugger attached the firmware's DBG_IWDG_STOP holds the watchdog
// still: a board stopped at a breakpoint is not reset under the debugger's
// hands. Detached, it counts on from where it stood.
TEST(Watchdog, FrozenWhileADebuggerIsAttached) {
    auto w = boot();
    Board &b = w->board(1);
    b.mcu().set_debugger_attached(true);
    b.mcu().hang();
    w->run_for(1 * kSec);  // longer than its period at 32 kHz
    EXPECT_EQ(b.boots(), 1U);
    EXPECT_TRUE(b.mcu().hung());
    b.mcu().set_debugger_attached(false);
    ASSERT_TRUE(w->run_until([&] { return b.boots() == 2; }, w->now() + 1 * kSec));
    EXPECT_EQ(b.mcu().last_reset(), ResetCause::kWatchdog);
}

}  // namespace
}  // namespace systest
