// The virtual MCU's reset sources and what a reset leaves: the independent
// watchdog (key sequence, prescaler and reload on the LSI, the reset at 0,
// DBGMCU's freeze), SYSRESETREQ, RCC_CSR's reset flags, and a fault or a
// hang the core is made to take.
#include <gtest/gtest.h>

#include "mcu_fixture.h"

namespace mcu_test {
namespace {

using sim::kMs;
using sim::kUs;
using sim::ResetCause;

constexpr std::uint32_t IWDG_KR = 0x40003000;
constexpr std::uint32_t IWDG_PR = 0x40003004;
constexpr std::uint32_t IWDG_RLR = 0x40003008;
constexpr std::uint32_t IWDG_SR = 0x4000300C;
constexpr std::uint32_t RCC_CSR = 0x40023874;
constexpr std::uint32_t DBGMCU_APB1_FZ = 0xE0042008;
constexpr std::uint32_t SCB_AIRCR = 0xE000ED0C;

constexpr std::uint32_t kPor = 1U << 27, kPin = 1U << 26, kBor = 1U << 25, kSft = 1U << 28,
                        kIwdg = 1U << 29;

class ResetTest : public McuTest {
  protected:
    /// Idles until a reset takes effect; its cause (none: kPowerOn and false).
    bool reset_within(sim::Time limit, ResetCause &cause) {
        try {
            mcu.run_for(limit);
        } catch (const sim::SystemReset &r) {
            cause = r.cause;
            return true;
        }
        return false;
    }
    void start_watchdog(std::uint32_t pr, std::uint32_t rlr) {
        wr(IWDG_KR, 0xCCCC);
        wr(IWDG_KR, 0x5555);
        wr(IWDG_PR, pr);
        wr(IWDG_RLR, rlr);
        while (rd(IWDG_SR) != 0) {
            mcu.run_for(10 * kUs);
        }
        wr(IWDG_KR, 0xAAAA);
    }
};

// Timeout = 4 x 2^PR x (RLR + 1) / f_LSI, from the last reload.
TEST_F(ResetTest, TheWatchdogResetsAfterItsPeriodUnlessKicked) {
    struct Case {
        std::uint32_t pr, rlr;
        double lsi_hz;
        double period_ms;
    };
    for (const Case &c : {Case{0, 0xFFF, 32000, 512.0}, Case{3, 735, 32000, 736.0},
                          Case{3, 735, 47000, 501.106}, Case{6, 0, 17000, 15.0588}}) {
        SCOPED_TRACE(c.pr * 10000 + c.rlr);
        sim::Kernel k;
        sim::Mcu m{k};
        m.set_lsi_hz(c.lsi_hz);
        const wexra_host_bus *b = m.bus();
        auto w = [&](std::uint32_t a, std::uint32_t v) { b->write(b->ctx, a, v, 4); };
        w(IWDG_KR, 0xCCCC);
        w(IWDG_KR, 0x5555);
        w(IWDG_PR, c.pr);
        w(IWDG_RLR, c.rlr);
        m.run_for(1 * kMs);  // the update has crossed (PVU, RVU clear)
        EXPECT_EQ(b->read(b->ctx, IWDG_SR, 4), 0U);
        w(IWDG_KR, 0xAAAA);
        const sim::Time t0 = k.now();
        const sim::Time period = m.iwdg().period();
        EXPECT_NEAR(static_cast<double>(period) / 1e6, c.period_ms, 0.001);
        // Kicked at 90 % of the period: no reset.
        m.run_for(period * 9 / 10);
        w(IWDG_KR, 0xAAAA);
        const sim::Time kick = k.now();
        try {
            m.run_for(2 * period);
            ADD_FAILURE() << "no reset";
        } catch (const sim::SystemReset &r) {
            EXPECT_EQ(r.cause, ResetCause::kWatchdog);
            EXPECT_NEAR(static_cast<double>(k.now() - kick), static_cast<double>(period), 100.0);
        }
        EXPECT_GT(kick, t0);
    }
}

TEST_F(ResetTest, PrAndRlrNeedTheAccessKeyAndTakeFiveLsiPeriods) {
    wr(IWDG_PR, 5);
    wr(IWDG_RLR, 7);
    EXPECT_EQ(rd(IWDG_PR), 0U) << "locked";
    EXPECT_EQ(rd(IWDG_RLR), 0xFFFU);
    wr(IWDG_KR, 0x5555);
    wr(IWDG_PR, 5);
    EXPECT_EQ(rd(IWDG_SR), 1U) << "PVU while the value crosses into the LSI's domain";
    mcu.run_for(5 * 1000000 / 32 * sim::kNs + 1 * kUs);
    EXPECT_EQ(rd(IWDG_SR), 0U);
    wr(IWDG_KR, 0x1234);  // any other key locks again
    wr(IWDG_RLR, 7);
    EXPECT_EQ(rd(IWDG_RLR), 0xFFFU);
    EXPECT_FALSE(mcu.iwdg().running()) << "only 0xCCCC starts it";
    wr(IWDG_KR, 0xAAAA);
    ResetCause cause{};
    EXPECT_FALSE(reset_within(2 * sim::kSec, cause)) << "a reload does not start it";
}

TEST_F(ResetTest, StartingTheWatchdogForcesTheLsiOn) {
    EXPECT_EQ(rd(RCC_CSR) & 3U, 0U);
    wr(IWDG_KR, 0xCCCC);
    EXPECT_EQ(rd(RCC_CSR) & 2U, 2U) << "LSIRDY";
}

TEST_F(ResetTest, DbgIwdgStopFreezesTheWatchdogOnlyWithADebuggerAttached) {
    start_watchdog(0, 0xFFF);  // 512 ms
    wr(DBGMCU_APB1_FZ, 1U << 12);
    EXPECT_EQ(rd(DBGMCU_APB1_FZ), 1U << 12);
    mcu.run_for(300 * kMs);
    mcu.set_debugger_attached(true);  // frozen with 212 ms left
    ResetCause cause{};
    EXPECT_FALSE(reset_within(2 * sim::kSec, cause));
    mcu.set_debugger_attached(false);
    ASSERT_TRUE(reset_within(213 * kMs, cause));
    EXPECT_EQ(cause, ResetCause::kWatchdog);
}

TEST_F(ResetTest, SysresetreqIsASystemResetTakenAtTheWritesInterruptPoint) {
    EXPECT_NO_THROW(wr(SCB_AIRCR, 1U << 2)) << "without the key: ignored";
    try {
        wr(SCB_AIRCR, 0x05FA0000U | (1U << 2));
        ADD_FAILURE() << "no reset";
    } catch (const sim::SystemReset &r) {
        EXPECT_EQ(r.cause, ResetCause::kSoftware);
    }
}

// RCC_CSR: power-on PORRSTF, PINRSTF, BORRSTF; each later reset adds its
// own flag and PINRSTF (an internal reset drives NRST too); RMVF clears.
TEST_F(ResetTest, ResetFlagsRecordEachCauseUntilRmvf) {
    EXPECT_EQ(rd(RCC_CSR) & 0xFE000000U, kPor | kPin | kBor);
    wr(RCC_CSR, 1U << 24);
    EXPECT_EQ(rd(RCC_CSR) & 0xFE000000U, 0U);
    mcu.reset(ResetCause::kSoftware);
    EXPECT_EQ(rd(RCC_CSR) & 0xFE000000U, kSft | kPin);
    mcu.reset(ResetCause::kWatchdog);
    EXPECT_EQ(rd(RCC_CSR) & 0xFE000000U, kSft | kIwdg | kPin) << "kept until RMVF";
    mcu.reset(ResetCause::kPowerOn);
    EXPECT_EQ(rd(RCC_CSR) & 0xFE000000U, kPor | kPin | kBor);
    EXPECT_EQ(mcu.resets(), 3U);
}

// A system reset puts the core and every peripheral back; DBGMCU's bits
// survive it (only a power-on clears them).
TEST_F(ResetTest, ASystemResetResetsThePeripheralsButNotDbgmcu) {
    clock_100mhz();
    wr(DBGMCU_APB1_FZ, 1U << 12);
    core(WEXRA_CORE_DISABLE_IRQ);
    start_watchdog(0, 0xFFF);
    mcu.reset(ResetCause::kSoftware);
    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 16e6);
    EXPECT_FALSE(mcu.primask());
    EXPECT_FALSE(mcu.iwdg().running()) << "a reset stops the watchdog";
    EXPECT_EQ(rd(DBGMCU_APB1_FZ), 1U << 12);
    EXPECT_EQ(rd(0xE0042000), 0x10006431U) << "DBGMCU_IDCODE: STM32F411, revision A";
    mcu.reset(ResetCause::kPowerOn);
    EXPECT_EQ(rd(DBGMCU_APB1_FZ), 0U);
}

// A fault injected runs the handler bound to its exception number as an
// exception: IPSR gives its number, no interrupt pre-empts it, the status
// registers and the stacked frame are the fault's.
TEST_F(ResetTest, AnInjectedFaultRunsItsHandlerAtPriorityMinusOne) {
    static const wexra_host_bus *bus = nullptr;
    static HandlerLog *entries = nullptr;
    bus = mcu.bus();
    entries = &log;
    static std::vector<std::uint32_t> seen;
    seen.clear();
    mcu.set_vector_lookup([](unsigned exc) -> wexra_handler_t {
        if (exc != 3) {
            return exc == 16U + kTim2Irq ? kHandlers[kTim2Irq] : nullptr;
        }
        return [] {
            const auto rd = [](std::uint32_t a) { return bus->read(bus->ctx, a, 4); };
            const auto core = [](int op, std::uint32_t arg) {
                return bus->core(bus->ctx, op, arg);
            };
            seen.push_back(core(WEXRA_CORE_GET_IPSR, 0));
            seen.push_back(rd(0xE000ED28));  // CFSR
            seen.push_back(rd(0xE000ED2C));  // HFSR
            seen.push_back(core(WEXRA_CORE_GET_STACKED, 6));
            seen.push_back(core(WEXRA_CORE_GET_STACKED, 8));
            bus->write(bus->ctx, 0xE000E200, 1U << kTim2Irq, 4);  // TIM2 pending: held off
            seen.push_back(static_cast<std::uint32_t>(entries->entries.size()));
        };
    });
    bind(kTim2Irq);
    enable_irq(kTim2Irq, 0, 0);
    sim::CoreFault f;
    f.frame[6] = 0x08000ABCU;
    mcu.inject_fault(f);
    (void)rd(RCC_CSR);  // the next interrupt point takes it
    ASSERT_EQ(seen.size(), 6U);
    EXPECT_EQ(seen[0], 3U);
    EXPECT_EQ(seen[1], 0x00010000U);
    EXPECT_EQ(seen[2], 0x40000000U);
    EXPECT_EQ(seen[3], 0x08000ABCU);
    EXPECT_EQ(seen[4], 0xFFFFFFF9U);
    EXPECT_EQ(seen[5], 0U) << "TIM2 did not pre-empt the fault's handler";
    EXPECT_EQ(log.entries, std::vector<int>{kTim2Irq}) << "taken once the handler returned";
    EXPECT_EQ(core(WEXRA_CORE_GET_IPSR), 0U) << "thread mode again";
}

}  // namespace
}  // namespace mcu_test
