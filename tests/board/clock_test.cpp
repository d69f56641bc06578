// The clock tree SystemInit leaves, read back from the virtual MCU's own clock
// model and from the registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"
#include "system_stm32f4xx.h"
#include "wexra_host_bus.h"

namespace board_test {
namespace {

using ClockTree = VirtualMcu;

TEST_F(ClockTree, SystemInitRunsTheCoreAt100MHzFromTheHsiPll) {
    SystemInit();

    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 100e6);
    EXPECT_DOUBLE_EQ(mcu.hclk_hz(), 100e6);
    EXPECT_DOUBLE_EQ(mcu.pclk1_hz(), 50e6);
    EXPECT_DOUBLE_EQ(mcu.pclk2_hz(), 100e6);
    EXPECT_DOUBLE_EQ(mcu.tim_apb1_hz(), 100e6) << "APB1 divided, so its timers run at 2 x PCLK1";

    // Reserved bits keep their reset value; the fields hold the one store.
    constexpr std::uint32_t kFields = RCC_PLLCFGR_PLLM | RCC_PLLCFGR_PLLN | RCC_PLLCFGR_PLLP |
                                      RCC_PLLCFGR_PLLSRC | RCC_PLLCFGR_PLLQ;
    EXPECT_EQ(RCC->PLLCFGR & kFields, 0x07016410U);
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
    EXPECT_NE(RCC->CR & RCC_CR_PLLRDY, 0U);
    EXPECT_EQ(RCC->CR & (RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_HSEBYP), 0U);
    EXPECT_EQ(FLASH->ACR & 0x1FFFU, 0x703U) << "3 wait states, prefetch, I- and D-cache";
    EXPECT_EQ(PWR->CR & PWR_CR_VOS, PWR_CR_VOS) << "regulator scale 1";
    EXPECT_EQ(SCB->CPACR & (0xFU << 20), 0xFU << 20) << "CP10 and CP11 full access";
    EXPECT_EQ(SCB->VTOR.read(), FLASH_BASE);
}

TEST_F(ClockTree, SystemInitWaitsForThePllLockBeforeSwitching) {
    const Time t0 = now();
    SystemInit();
    EXPECT_GE(now() - t0, sim::Mcu::kPllLockTime) << "returned before the PLL could lock";
}

TEST_F(ClockTree, SystemInitRecoversFromAnyEarlierClockConfiguration) {
    // A boot loader (or a debugger reset) may leave HSE and other dividers on.
    RCC->CFGR = RCC_CFGR_HPRE_DIV4 | RCC_CFGR_PPRE1_DIV4 | RCC_CFGR_PPRE2_DIV2;
    SystemInit();
    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 100e6);
    EXPECT_DOUBLE_EQ(mcu.pclk1_hz(), 50e6);
    EXPECT_DOUBLE_EQ(mcu.pclk2_hz(), 100e6);
}

TEST_F(ClockTree, LibraryClockQueryAgreesWithTheModelAfterSystemInit) {
    RCC_ClocksTypeDef before{};
    RCC_GetClocksFreq(&before);
    EXPECT_EQ(before.SYSCLK_Frequency, 16000000U) << "reset: HSI";
    EXPECT_EQ(before.PCLK2_Frequency, 16000000U);

    SystemInit();
    RCC_ClocksTypeDef after{};
    RCC_GetClocksFreq(&after);
    EXPECT_EQ(after.SYSCLK_Frequency, 100000000U);
    EXPECT_EQ(after.HCLK_Frequency, 100000000U);
    EXPECT_EQ(after.PCLK1_Frequency, 50000000U);
    EXPECT_EQ(after.PCLK2_Frequency, 100000000U);
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

/// The MCU's bus, recording the start-up's accesses to the registers that
/// order the raise of the clock: RCC_CR, PWR_CSR, FLASH_ACR, RCC_CFGR.
struct RaiseTranscript {
    const wexra_host_bus *inner = nullptr;
    std::vector<std::string> log;
    wexra_host_bus bus{this, &read, &write, &core};

    static RaiseTranscript &of(void *ctx) { return *static_cast<RaiseTranscript *>(ctx); }
    static const char *name(std::uint32_t a) {
        switch (a) {
            case 0x40023800U:
                return "RCC_CR";
            case 0x40007004U:
                return "PWR_CSR";
            case 0x40023C00U:
                return "FLASH_ACR";
            case 0x40023808U:
                return "RCC_CFGR";
            default:
                return nullptr;
        }
    }
    static void note(RaiseTranscript &t, const char *what, std::uint32_t a) {
        const char *n = name(a);
        // Runs of the same access (a poll) count as one.
        if (n != nullptr && (t.log.empty() || t.log.back() != std::string(what) + " " + n)) {
            t.log.push_back(std::string(what) + " " + n);
        }
    }
    static std::uint32_t read(void *ctx, std::uint32_t a, unsigned n) {
        RaiseTranscript &t = of(ctx);
        note(t, "read", a);
        return t.inner->read(t.inner->ctx, a, n);
    }
    static void write(void *ctx, std::uint32_t a, std::uint32_t v, unsigned n) {
        RaiseTranscript &t = of(ctx);
        note(t, "write", a);
        t.inner->write(t.inner->ctx, a, v, n);
    }
    static std::uint32_t core(void *ctx, int op, std::uint32_t arg) {
        RaiseTranscript &t = of(ctx);
        return t.inner->core(t.inner->ctx, op, arg);
    }
};

// RM0383's order for raising the clock: the PLL locked, the regulator at its
// scale (VOSRDY), the wait states written and read back, and only then the
// switch.
TEST_F(ClockTree, SystemInitWaitsForVosrdyAndReadsTheLatencyBackBeforeTheSwitch) {
    RaiseTranscript tr;
    tr.inner = mcu.bus();
    wexra_host_attach(&tr.bus);
    SystemInit();
    const auto at = [&](const std::string &what) {
        const auto it = std::find(tr.log.begin(), tr.log.end(), what);
        EXPECT_NE(it, tr.log.end()) << what;
        return it - tr.log.begin();
    };
    const auto pll_polled = at("read RCC_CR");
    const auto vos_polled = at("read PWR_CSR");
    const auto acr_written = at("write FLASH_ACR");
    const auto acr_read = at("read FLASH_ACR");
    const auto cfgr =
        tr.log.size() - 1 -
        (std::find(tr.log.rbegin(), tr.log.rend(), "write RCC_CFGR") - tr.log.rbegin());
    EXPECT_LT(pll_polled, vos_polled);
    EXPECT_LT(vos_polled, acr_written);
    EXPECT_LT(acr_written, acr_read);
    EXPECT_LT(acr_read, static_cast<std::ptrdiff_t>(cfgr)) << "the switch comes last";
    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 100e6);
}

// The same raise with one step left out: the virtual MCU refuses the switch
// as the silicon would misbehave (an MCU fault, like the clock limits).
struct RaiseCase {
    const char *name;
    bool wait_vosrdy;
    bool read_back;
    const char *fault;  ///< part of the McuFault's message; nullptr: accepted
};

void PrintTo(const RaiseCase &c, std::ostream *os) {
    *os << c.name;
}

class ClockRaise : public VirtualMcu, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(ClockRaise, TheSwitchNeedsVosrdyAndTheLatencyReadBack) {
    const RaiseCase &c = GetParam();
    RCC->APB1ENR |= RCC_APB1ENR_PWREN;
    PWR->CR |= PWR_CR_VOS;
    RCC->CFGR |= RCC_CFGR_PPRE1_DIV2;
    RCC->PLLCFGR = 0x07016410U;
    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0U) {
    }
    if (c.wait_vosrdy) {
        while ((PWR->CSR & PWR_CSR_VOSRDY) == 0U) {
        }
    } else {
        EXPECT_EQ(PWR->CSR & PWR_CSR_VOSRDY, 0U) << "the regulator settles after the PLL locks";
    }
    FLASH->ACR = FLASH_ACR_PRFTEN | FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_LATENCY_3WS;
    if (c.read_back) {
        while ((FLASH->ACR & FLASH_ACR_LATENCY) != FLASH_ACR_LATENCY_3WS) {
        }
    }
    const auto do_switch = [] { RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL; };
    if (c.fault == nullptr) {
        EXPECT_NO_THROW(do_switch());
        EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 100e6);
        return;
    }
    try {
        do_switch();
        ADD_FAILURE() << "accepted";
    } catch (const sim::McuFault &e) {
        EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ClockRaise,
    ::testing::Values(RaiseCase{"InOrder", true, true, nullptr},
                      RaiseCase{"BeforeVosrdy", false, true, "before PWR_CSR VOSRDY"},
                      RaiseCase{"LatencyNotReadBack", true, false,
                                "FLASH_ACR LATENCY not read back at the 3 wait states"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace board_test
