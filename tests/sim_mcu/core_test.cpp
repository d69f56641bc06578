// Clock tree, clock gating, the interrupt controller and the interrupt points.
#include <stdexcept>

#include "mcu_fixture.h"

namespace mcu_test {
namespace {

using sim::kMs;
using sim::kNs;
using sim::kUs;

TEST_F(McuTest, RccResetsToHsiWithTheDocumentedValues) {
    EXPECT_EQ(rd(RCC_CR), 0x00000083U);
    EXPECT_EQ(rd(RCC_PLLCFGR), 0x24003010U);
    EXPECT_EQ(rd(RCC_CFGR), 0U);
    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 16e6);
    EXPECT_DOUBLE_EQ(mcu.pclk1_hz(), 16e6);
    EXPECT_DOUBLE_EQ(mcu.tim_apb1_hz(), 16e6);
}

TEST_F(McuTest, PllLocksTensOfMicrosecondsAfterPllonAndTheSwitchWaitsForIt) {
    ready_for_100mhz();
    wr(RCC_PLLCFGR, 0x07016410U);
    const sim::Time t_on = kernel.now();
    set_bits(RCC_CR, 1U << 24);
    EXPECT_EQ(rd(RCC_CR) & (1U << 25), 0U);
    mcu.run_until(t_on + sim::Mcu::kPllLockTime - 1 * kUs);
    EXPECT_EQ(rd(RCC_CR) & (1U << 25), 0U);
    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 16e6);
    mcu.run_until(t_on + sim::Mcu::kPllLockTime + 1 * kUs);
    EXPECT_NE(rd(RCC_CR) & (1U << 25), 0U);
    wait_vos_ready();
    wr(RCC_CFGR, 2U | (4U << 10));
    EXPECT_EQ(rd(RCC_CFGR) & 0xCU, 0x8U);
    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 100e6);
    // The running PLL cannot be reconfigured or stopped.
    wr(RCC_PLLCFGR, 0x24003010U);
    EXPECT_EQ(rd(RCC_PLLCFGR) & 0x0F437FFFU, 0x07016410U);  // reserved bit 29 keeps its 1
    wr(RCC_CR, rd(RCC_CR) & ~(1U << 24));
    EXPECT_NE(rd(RCC_CR) & (1U << 24), 0U);
}

TEST_F(McuTest, HseNeverBecomesReadyOnThisBoard) {
    set_bits(RCC_CR, 1U << 16);
    mcu.run_for(5 * kMs);
    EXPECT_EQ(rd(RCC_CR) & (1U << 17), 0U);
    wr(RCC_CFGR, 1U);
    EXPECT_EQ(rd(RCC_CFGR) & 0xCU, 0U);
}

TEST_F(McuTest, BusClocksFollowThePrescalers) {
    clock_100mhz();
    struct Case {
        std::uint32_t hpre, ppre1, ppre2;
        double hclk, pclk1, pclk2, tim;
    };
    const Case cases[] = {
        {0, 4, 0, 100e6, 50e6, 100e6, 100e6},  // the board's set-up
        {0, 4, 4, 100e6, 50e6, 50e6, 100e6},   // APB1 undivided would be above its 50 MHz
        {8, 5, 4, 50e6, 12.5e6, 25e6, 25e6},
        {0xF, 7, 7, 100e6 / 512, 100e6 / 512 / 16, 100e6 / 512 / 16, 100e6 / 512 / 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hpre * 100 + c.ppre1 * 10 + c.ppre2);
        wr(RCC_CFGR, 2U | (c.hpre << 4) | (c.ppre1 << 10) | (c.ppre2 << 13));
        EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 100e6);
        EXPECT_DOUBLE_EQ(mcu.hclk_hz(), c.hclk);
        EXPECT_DOUBLE_EQ(mcu.pclk1_hz(), c.pclk1);
        EXPECT_DOUBLE_EQ(mcu.pclk2_hz(), c.pclk2);
        EXPECT_DOUBLE_EQ(mcu.tim_apb1_hz(), c.tim);
    }
}

TEST_F(McuTest, PllOutputComesFromTheRegisterFields) {
    // M = 8, N = 192, P = 6 from HSI: 16 / 8 * 192 / 6 = 64 MHz.
    wr(RCC_PLLCFGR, 8U | (192U << 6) | (2U << 16) | (4U << 24));
    set_bits(RCC_CR, 1U << 24);
    mcu.run_for(100 * kUs);
    wr(FLASH_ACR, 1);  // 64 MHz needs one wait state
    (void)rd(FLASH_ACR);
    wr(RCC_CFGR, 2U | (4U << 10));  // and APB1 /2
    EXPECT_DOUBLE_EQ(mcu.sysclk_hz(), 64e6);
}

TEST_F(McuTest, CoreRegistersReadBackAsWritten) {
    wr(SCB_CPACR, 0xFU << 20);
    EXPECT_EQ(rd(SCB_CPACR), 0xFU << 20);
    wr(SCB_VTOR, 0x08000000U);
    EXPECT_EQ(rd(SCB_VTOR), 0x08000000U);
    wr(FLASH_ACR, 0x702);
    EXPECT_EQ(rd(FLASH_ACR), 0x702U);
    // AIRCR takes writes only with the key.
    wr(SCB_AIRCR, 5U << 8);
    EXPECT_EQ(mcu.priority_group(), 0U);
    group2();
    EXPECT_EQ(mcu.priority_group(), 5U);
    EXPECT_EQ(rd(SCB_AIRCR), 0xFA050500U);
}

// A peripheral whose clock is off ignores writes and reads 0.
TEST_F(McuTest, PeripheralWithoutClockIsDead) {
    struct Case {
        const char *name;
        std::uint32_t enr, bit, reg, value;
    };
    const Case cases[] = {
        {"GPIOA", RCC_AHB1ENR, 0, GPIOA + ODR, 0x40},
        {"GPIOB", RCC_AHB1ENR, 1, GPIOB + ODR, 0x40},
        {"GPIOC", RCC_AHB1ENR, 2, GPIOC + ODR, 0x10},
        {"TIM2", RCC_APB1ENR, 0, TIM2_PSC, 49},
        {"SPI2", RCC_APB1ENR, 14, SPI2_CR1, 0x31C},
        {"PWR", RCC_APB1ENR, 28, PWR_CR, 0xC000},
        {"USART1", RCC_APB2ENR, 4, USART1_BRR, 0x364},
        {"SYSCFG", RCC_APB2ENR, 14, SYSCFG_EXTICR2, 0x2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wr(c.reg, c.value);
        EXPECT_EQ(rd(c.reg), 0U);
        set_bits(c.enr, 1U << c.bit);
        const std::uint32_t before = rd(c.reg);
        wr(c.reg, c.value);
        EXPECT_EQ(rd(c.reg), c.value) << "reset value " << before;
        wr(c.enr, rd(c.enr) & ~(1U << c.bit));
        EXPECT_EQ(rd(c.reg), 0U);
    }
}

TEST_F(McuTest, PeripheralResetRestoresResetValues) {
    set_bits(RCC_APB1ENR, 1U);
    wr(TIM2_PSC, 49);
    wr(RCC_APB1RSTR, 1U);
    wr(RCC_APB1RSTR, 0U);
    EXPECT_EQ(rd(TIM2_PSC), 0U);
    EXPECT_EQ(rd(TIM2_ARR), 0xFFFFFFFFU);
}

TEST(McuLifetime, KernelOutlivesTheMcuWithItsEventsWithdrawn) {
    sim::Kernel k;
    {
        sim::Mcu m{k};
        const wexra_host_bus *b = m.bus();
        b->write(b->ctx, RCC_CR, 0x83U | (1U << 24), 4);  // PLL locking
        b->write(b->ctx, RCC_APB2ENR, 1U << 4, 4);
        b->write(b->ctx, USART1_BRR, 0x8B, 4);
        b->write(b->ctx, USART1_CR1, (1U << 13) | (1U << 3), 4);
        b->write(b->ctx, USART1_DR, 0x55, 4);  // a byte on the line
        m.usart1().inject({1, 2, 3});
        EXPECT_GT(k.pending(), 0U);
    }
    EXPECT_EQ(k.pending(), 0U);
    k.advance_to(sim::kSec);
}

// ------------------------------------------------------------------ NVIC

TEST_F(McuTest, PendingEnabledInterruptIsTakenAfterTheAccess) {
    bind(kTim2Irq);
    wr(NVIC_ISPR, 1U << kTim2Irq);  // pending, not enabled
    EXPECT_TRUE(log.entries.empty());
    EXPECT_NE(rd(NVIC_ISPR) & (1U << kTim2Irq), 0U);
    wr(NVIC_ISER, 1U << kTim2Irq);
    ASSERT_EQ(log.entries, std::vector<int>{kTim2Irq});
    EXPECT_EQ(rd(NVIC_ISPR) & (1U << kTim2Irq), 0U);
    wr(NVIC_ICER, 1U << kTim2Irq);
    EXPECT_EQ(rd(NVIC_ISER) & (1U << kTim2Irq), 0U);
    wr(NVIC_ISPR, 1U << kTim2Irq);
    wr(NVIC_ICPR, 1U << kTim2Irq);
    wr(NVIC_ISER, 1U << kTim2Irq);
    EXPECT_EQ(log.entries.size(), 1U);
}

// Three interrupts of the board under grouping 2: the radio line (1/0) and the
// UART (1/2) pre-empt the tick (2/2) but not each other.
TEST_F(McuTest, PreemptionNeedsAStrictlyHigherGroupPriority) {
    group2();
    enable_irq(kExti4Irq, 1, 0);
    enable_irq(kUsart1Irq, 1, 2);
    enable_irq(kTim2Irq, 2, 2);
    std::vector<std::vector<int>> stacks;
    auto record = [&] { stacks.push_back(mcu.active_stack()); };
    bind(kTim2Irq, [&] {
        record();
        wr(NVIC_ISPR + 4, 1U << (kUsart1Irq - 32));  // pre-empts the tick
        record();
    });
    bind(kUsart1Irq, [&] {
        record();
        wr(NVIC_ISPR, 1U << kExti4Irq);  // same group: waits for the UART handler
        record();
    });
    bind(kExti4Irq, record);
    wr(NVIC_ISPR, 1U << kTim2Irq);
    EXPECT_EQ(log.entries, (std::vector<int>{kTim2Irq, kUsart1Irq, kExti4Irq}));
    const std::vector<std::vector<int>> want = {
        {kTim2Irq},
        {kTim2Irq, kUsart1Irq},
        {kTim2Irq, kUsart1Irq},
        {kTim2Irq, kExti4Irq},  // tail-chained after the UART, still inside the tick
        {kTim2Irq},
    };
    EXPECT_EQ(stacks, want);
    EXPECT_TRUE(mcu.active_stack().empty());
}

TEST_F(McuTest, SubPriorityThenNumberOrderPendingInterrupts) {
    group2();
    enable_irq(kUsart1Irq, 1, 2);
    enable_irq(kExti4Irq, 1, 0);
    enable_irq(kSpi2Irq, 1, 2);
    enable_irq(kTim2Irq, 2, 0);
    bind(kUsart1Irq);
    bind(kExti4Irq);
    bind(kSpi2Irq);
    bind(kTim2Irq);
    core(WEXRA_CORE_DISABLE_IRQ);
    wr(NVIC_ISPR, (1U << kExti4Irq) | (1U << kTim2Irq));
    wr(NVIC_ISPR + 4, (1U << (kUsart1Irq - 32)) | (1U << (kSpi2Irq - 32)));
    EXPECT_TRUE(log.entries.empty());
    core(WEXRA_CORE_ENABLE_IRQ);
    EXPECT_EQ(log.entries, (std::vector<int>{kExti4Irq, kSpi2Irq, kUsart1Irq, kTim2Irq}));
}

TEST_F(McuTest, WithoutGroupingThereIsNoPreemption) {
    wr(SCB_AIRCR, 0x05FA0000U | (7U << 8));  // all bits sub-priority
    enable_irq(kTim2Irq, 3, 3);
    enable_irq(kExti4Irq, 0, 0);
    bind(kExti4Irq);
    bind(kTim2Irq, [&] { wr(NVIC_ISPR, 1U << kExti4Irq); });
    wr(NVIC_ISPR, 1U << kTim2Irq);
    EXPECT_EQ(log.entries, (std::vector<int>{kTim2Irq, kExti4Irq}));
    EXPECT_EQ(mcu.irq_entries(kExti4Irq), 1U);
}

TEST_F(McuTest, PrimaskHoldsInterruptsAndNestsThroughTheKey) {
    enable_irq(kTim2Irq, 2, 2);
    bind(kTim2Irq);
    EXPECT_EQ(core(WEXRA_CORE_GET_PRIMASK), 0U);
    core(WEXRA_CORE_DISABLE_IRQ);
    const std::uint32_t inner_key = core(WEXRA_CORE_GET_PRIMASK);
    EXPECT_EQ(inner_key, 1U);
    wr(NVIC_ISPR, 1U << kTim2Irq);
    core(WEXRA_CORE_SET_PRIMASK, inner_key);  // inner unlock keeps the mask
    mcu.run_for(10 * kUs);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_TRUE(mcu.primask());
    core(WEXRA_CORE_SET_PRIMASK, 0);  // outer unlock: taken at once
    EXPECT_EQ(log.entries, std::vector<int>{kTim2Irq});
    EXPECT_FALSE(mcu.primask());
}

// MSR BASEPRI writes the implemented upper four bits; MSR BASEPRI_MAX writes
// only when that makes the masking stronger.
TEST_F(McuTest, BasepriWritesAndBasepriMaxOnlyRaises) {
    struct Case {
        const char *what;
        std::uint32_t before;
        int op;
        std::uint32_t value;
        std::uint32_t after;
    };
    constexpr int kSet = WEXRA_CORE_SET_BASEPRI;
    constexpr int kMax = WEXRA_CORE_SET_BASEPRI_MAX;
    const Case cases[] = {
        {"plain write", 0x00, kSet, 0x40, 0x40},
        {"low bits are not implemented", 0x00, kSet, 0x4F, 0x40},
        {"bits above the byte are ignored", 0x00, kSet, 0x1A0, 0xA0},
        {"plain write may lower the masking", 0x40, kSet, 0x80, 0x80},
        {"plain write of 0 ends the masking", 0x40, kSet, 0x00, 0x00},
        {"max from no masking", 0x00, kMax, 0x40, 0x40},
        {"max raises", 0x40, kMax, 0x20, 0x20},
        {"max never lowers", 0x40, kMax, 0x80, 0x40},
        {"max of the same level", 0x40, kMax, 0x40, 0x40},
        {"max of 0 is ignored", 0x40, kMax, 0x00, 0x40},
        {"max of unimplemented bits only is a write of 0", 0x40, kMax, 0x08, 0x40},
        {"max keeps the implemented bits", 0x00, kMax, 0x5C, 0x50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        core(WEXRA_CORE_SET_BASEPRI, c.before);
        core(c.op, c.value);
        EXPECT_EQ(core(WEXRA_CORE_GET_BASEPRI), c.after);
        EXPECT_EQ(mcu.basepri(), c.after);
    }
}

// An interrupt is taken only if its group priority is below the most urgent
// active handler's and below BASEPRI's group priority (BASEPRI 0: no masking).
// A held interrupt stays pending and is taken once the masking is lifted.
TEST_F(McuTest, BasepriMasksByGroupPriority) {
    struct Case {
        const char *what;
        unsigned prigroup;
        std::uint32_t basepri;
        int active;        // priority byte of a running handler, -1 in thread mode
        std::uint8_t irq;  // priority byte of the interrupt raised
        bool taken;
    };
    const Case cases[] = {
        // Grouping 2 (PRIGROUP 5), as the board: pre-emption in bits 7:6.
        {"0 masks nothing", 5, 0x00, -1, 0xF0, true},
        {"radio level holds the radio line (1/0)", 5, 0x40, -1, 0x40, false},
        {"radio level holds the tick (2/2)", 5, 0x40, -1, 0xA0, false},
        {"radio level lets the UART (0/2) through", 5, 0x40, -1, 0x20, true},
        {"BASEPRI's sub-priority bits do not count", 5, 0x50, -1, 0x40, false},
        {"nor the interrupt's", 5, 0x40, -1, 0x70, false},
        {"a more urgent group with any sub-priority", 5, 0x40, -1, 0x30, true},
        {"group 0 masks every configurable priority", 5, 0x10, -1, 0x00, false},
        {"tick level lets the radio line through", 5, 0x80, -1, 0x40, true},
        // All bits sub-priority: every BASEPRI is group 0.
        {"no grouping: any BASEPRI masks all", 7, 0xF0, -1, 0x00, false},
        // All four implemented bits pre-emption.
        {"finest grouping: one level more urgent", 3, 0x50, -1, 0x40, true},
        {"finest grouping: the same level", 3, 0x50, -1, 0x50, false},
        // Inside a handler the more urgent of the two masks.
        {"active handler more urgent than BASEPRI", 5, 0xC0, 0x40, 0x80, false},
        {"BASEPRI more urgent than the active handler", 5, 0x40, 0x80, 0x40, false},
        {"both less urgent", 5, 0xC0, 0x80, 0x40, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wr(SCB_AIRCR, 0x05FA0000U | (c.prigroup << 8));
        wr(NVIC_IPR + kExti4Irq, c.irq, 1);
        wr(NVIC_IPR + kTim2Irq, c.active < 0 ? 0U : static_cast<std::uint32_t>(c.active), 1);
        wr(NVIC_ISER, (1U << kExti4Irq) | (1U << kTim2Irq));
        const std::uint64_t before = mcu.irq_entries(kExti4Irq);
        bool taken_at_once = false;
        auto raise = [&] {
            core(WEXRA_CORE_SET_BASEPRI, c.basepri);
            wr(NVIC_ISPR, 1U << kExti4Irq);
            taken_at_once = mcu.irq_entries(kExti4Irq) == before + 1;
            EXPECT_EQ(mcu.irq_pending(kExti4Irq), !taken_at_once);
            core(WEXRA_CORE_SET_BASEPRI, 0);
        };
        bind(kExti4Irq);
        if (c.active < 0) {
            raise();
        } else {
            bind(kTim2Irq, raise);
            wr(NVIC_ISPR, 1U << kTim2Irq);
        }
        EXPECT_EQ(taken_at_once, c.taken);
        EXPECT_EQ(mcu.irq_entries(kExti4Irq), before + 1);  // held, never dropped
        EXPECT_TRUE(mcu.active_stack().empty());
    }
}

// The radio driver's lock: BASEPRI_MAX at the radio's level, the key holding
// BASEPRI as it was. It nests, it never weakens a stronger mask around it,
// and PRIMASK (the UART receiver's lock) works on top of it.
TEST_F(McuTest, BasepriLockNestsThroughTheKey) {
    group2();
    enable_irq(kExti4Irq, 1, 0);
    enable_irq(kUsart1Irq, 0, 2);
    enable_irq(kTim2Irq, 2, 2);
    bind(kExti4Irq);
    bind(kUsart1Irq);
    bind(kTim2Irq);
    constexpr std::uint32_t kRadioLevel = 1U << 6;
    auto lock = [&] {
        const std::uint32_t key = core(WEXRA_CORE_GET_BASEPRI);
        core(WEXRA_CORE_SET_BASEPRI_MAX, kRadioLevel);
        return key;
    };
    auto unlock = [&](std::uint32_t key) { core(WEXRA_CORE_SET_BASEPRI, key); };

    const std::uint32_t outer = lock();
    EXPECT_EQ(outer, 0U);
    const std::uint32_t inner = lock();
    EXPECT_EQ(inner, kRadioLevel);
    wr(NVIC_ISPR, (1U << kExti4Irq) | (1U << kTim2Irq));
    wr(NVIC_ISPR + 4, 1U << (kUsart1Irq - 32));
    EXPECT_EQ(log.entries, std::vector<int>{kUsart1Irq});  // the UART gets through
    core(WEXRA_CORE_DISABLE_IRQ);  // PRIMASK inside the lock holds the UART too
    wr(NVIC_ISPR + 4, 1U << (kUsart1Irq - 32));
    core(WEXRA_CORE_ENABLE_IRQ);  // back to BASEPRI alone: the UART is taken
    EXPECT_EQ(log.entries, (std::vector<int>{kUsart1Irq, kUsart1Irq}));
    unlock(inner);  // the outer lock still holds
    mcu.run_for(5 * kUs);
    EXPECT_EQ(log.entries.size(), 2U);
    unlock(outer);  // released: the radio line, then the tick
    EXPECT_EQ(log.entries, (std::vector<int>{kUsart1Irq, kUsart1Irq, kExti4Irq, kTim2Irq}));

    // Taken under a stronger mask, the lock keeps that mask and gives it back.
    core(WEXRA_CORE_SET_BASEPRI, 0x20);
    const std::uint32_t key = lock();
    EXPECT_EQ(mcu.basepri(), 0x20U);
    unlock(key);
    EXPECT_EQ(mcu.basepri(), 0x20U);
}

// The device signature's unique ID: three words at 0x1FFF7A10, read-only,
// whatever the board set; the bytes around it are not part of it.
TEST_F(McuTest, UniqueIdIsThreeReadOnlyWords) {
    constexpr std::uint32_t kUid = 0x1FFF7A10U;
    const sim::Mcu::UniqueId id{0x00420017U, 0x34333807U, 0x57584234U};
    mcu.set_unique_id(id);
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rd(kUid + 4 * i), id[i]);
        wr(kUid + 4 * i, ~id[i]);
        EXPECT_EQ(rd(kUid + 4 * i), id[i]);
    }
    EXPECT_EQ(rd(kUid + 2, 2), id[0] >> 16);  // halfword and byte reads as on the bus
    EXPECT_EQ(rd(kUid + 9, 1), (id[2] >> 8) & 0xFFU);
    EXPECT_EQ(rd(kUid + 12), 0U);
    EXPECT_EQ(mcu.unique_id(), id);
}

TEST_F(McuTest, ActiveBitsShowDuringTheHandler) {
    enable_irq(kTim2Irq, 2, 2);
    std::uint32_t iabr = 0;
    bind(kTim2Irq, [&] { iabr = rd(NVIC_IABR); });
    wr(NVIC_ISPR, 1U << kTim2Irq);
    EXPECT_EQ(iabr, 1U << kTim2Irq);
    EXPECT_EQ(rd(NVIC_IABR), 0U);
}

TEST_F(McuTest, PriorityRegistersKeepTheUpperNibble) {
    wr(NVIC_IPR + kTim2Irq, 0xABU, 1);
    EXPECT_EQ(rd(NVIC_IPR + kTim2Irq, 1), 0xA0U);
    EXPECT_EQ(rd(NVIC_IPR + (kTim2Irq & ~3), 4), 0xA0U << 8 * (kTim2Irq % 4));
}

TEST_F(McuTest, InterruptWithoutHandlerStopsTheRun) {
    wr(NVIC_ISER, 1U << kExti4Irq);
    EXPECT_THROW(wr(NVIC_ISPR, 1U << kExti4Irq), sim::McuFault);
}

// ------------------------------------------------------------------ interrupt points

TEST_F(McuTest, EveryAccessAndIntrinsicTakesItsCost) {
    // Cycles of the 16 MHz HSI (62.5 ns): the half ns is carried over.
    mcu.set_cycle_costs(3, 1);
    const sim::Time t0 = kernel.now();
    rd(RCC_CR);
    EXPECT_EQ(kernel.now() - t0, 187 * kNs);
    wr(RCC_CFGR, 0);
    EXPECT_EQ(kernel.now() - t0, 375 * kNs);
    core(WEXRA_CORE_NOP);
    EXPECT_EQ(kernel.now() - t0, 437 * kNs);
    EXPECT_EQ(mcu.access_count(RCC_CR), 1U);
    EXPECT_EQ(mcu.access_count(RCC_CFGR), 1U);
}

TEST_F(McuTest, InterruptAtAccessFiresRightAfterTheNthAccess) {
    enable_irq(kUsart1Irq, 1, 2);
    std::uint64_t seen_at = 0;
    bind(kUsart1Irq, [&] { seen_at = mcu.access_count(RCC_CR); });
    rd(RCC_CR);  // before the request: not counted
    mcu.interrupt_at_access(RCC_CR, 3, kUsart1Irq);
    for (int i = 0; i < 5; ++i) {
        rd(RCC_CFGR);  // other registers do not count
        rd(RCC_CR);
        if (i < 2) {
            EXPECT_TRUE(log.entries.empty());
        }
    }
    EXPECT_EQ(log.entries, std::vector<int>{kUsart1Irq});
    EXPECT_EQ(seen_at, 4U);  // 1 before + 3 counted
}

TEST_F(McuTest, InterruptAtAccessRespectsTheMask) {
    enable_irq(kExti4Irq, 1, 0);
    bind(kExti4Irq);
    core(WEXRA_CORE_DISABLE_IRQ);
    mcu.interrupt_at_access(GPIOA + IDR, 1, kExti4Irq);
    rd(GPIOA + IDR);
    EXPECT_TRUE(log.entries.empty());
    core(WEXRA_CORE_ENABLE_IRQ);
    EXPECT_EQ(log.entries.size(), 1U);
}

TEST_F(McuTest, HorizonIsReachedAtItsInstantEvenInsideAnAccess) {
    std::vector<sim::Time> reached;
    const sim::Time t0 = kernel.now();
    mcu.set_horizon(t0 + 500 * kNs, [&] {
        reached.push_back(kernel.now());
        mcu.set_horizon(kernel.now() + 1 * kUs, [&] { reached.push_back(kernel.now()); });
    });
    for (int i = 0; i < 3; ++i) {
        rd(RCC_CR);
    }
    EXPECT_TRUE(reached.empty());
    rd(RCC_CR);  // 4 x 125 ns: two cycles of the 16 MHz HSI each, ends on it
    ASSERT_EQ(reached.size(), 1U);
    EXPECT_EQ(reached[0], t0 + 500 * kNs);
    mcu.run_for(5 * kUs);  // idling stops at the horizon too
    ASSERT_EQ(reached.size(), 2U);
    EXPECT_EQ(reached[1], t0 + 1500 * kNs);

    // A horizon 50 ns into a read: the core waits there, what is scheduled
    // for that instant happens then, and the read completes after it, seeing
    // it.
    std::vector<sim::Time> fired;
    set_bits(RCC_AHB1ENR, 1U << 2);
    const sim::Time t1 = kernel.now();
    mcu.set_horizon(t1 + 50 * kNs, [&] {
        reached.push_back(kernel.now());
        kernel.at(kernel.now(), [&] {
            fired.push_back(kernel.now());
            mcu.gpio('C').drive(4, true);
        });
        mcu.set_horizon(kernel.now() + 30 * kNs, [&] { reached.push_back(kernel.now()); });
    });
    EXPECT_NE(rd(GPIOC + IDR) & (1U << 4), 0U);
    EXPECT_EQ(kernel.now(), t1 + 125 * kNs);
    ASSERT_EQ(reached.size(), 4U);  // both horizons inside the one read
    EXPECT_EQ(reached[2], t1 + 50 * kNs);
    EXPECT_EQ(reached[3], t1 + 80 * kNs);
    EXPECT_EQ(fired, std::vector<sim::Time>{t1 + 50 * kNs});
}

TEST_F(McuTest, HorizonMayUnwindTheAccessPath) {
    enable_irq(kTim2Irq, 2, 2);
    bind(kTim2Irq, [&] { rd(RCC_CR); });
    mcu.set_horizon(kernel.now(), [] { throw std::runtime_error("stop"); });
    EXPECT_THROW(wr(NVIC_ISPR, 1U << kTim2Irq), std::runtime_error);
    EXPECT_TRUE(mcu.active_stack().empty());
    EXPECT_EQ(rd(NVIC_IABR), 0U);
}

TEST_F(McuTest, RunUntilPredicateStopsAtTheEvent) {
    set_bits(RCC_CR, 1U << 24);
    const sim::Time t0 = kernel.now();
    EXPECT_TRUE(mcu.run_until([&] { return (rd(RCC_CR) & (1U << 25)) != 0; }, 1 * kMs));
    EXPECT_GE(kernel.now(), t0 + sim::Mcu::kPllLockTime);
    EXPECT_LT(kernel.now(), t0 + sim::Mcu::kPllLockTime + 1 * kUs);
    EXPECT_FALSE(mcu.run_until([] { return false; }, 1 * kMs));
}

}  // namespace
}  // namespace mcu_test
