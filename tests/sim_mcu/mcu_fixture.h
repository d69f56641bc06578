// Test fixture: a fresh virtual MCU driven through its bus callbacks with
// physical addresses, as the firmware would drive it, and test handlers bound
// through the vector lookup.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/mcu.h"

namespace mcu_test {

// Register addresses (RM0383).
constexpr std::uint32_t RCC_CR = 0x40023800;
constexpr std::uint32_t RCC_PLLCFGR = 0x40023804;
constexpr std::uint32_t RCC_CFGR = 0x40023808;
constexpr std::uint32_t RCC_AHB1ENR = 0x40023830;
constexpr std::uint32_t RCC_APB1ENR = 0x40023840;
constexpr std::uint32_t RCC_APB2ENR = 0x40023844;
constexpr std::uint32_t RCC_APB1RSTR = 0x40023820;
constexpr std::uint32_t PWR_CR = 0x40007000;
constexpr std::uint32_t PWR_CSR = 0x40007004;
constexpr std::uint32_t FLASH_ACR = 0x40023C00;
constexpr std::uint32_t SCB_AIRCR = 0xE000ED0C;
constexpr std::uint32_t SCB_CPACR = 0xE000ED88;
constexpr std::uint32_t SCB_VTOR = 0xE000ED08;
constexpr std::uint32_t NVIC_ISER = 0xE000E100;
constexpr std::uint32_t NVIC_ICER = 0xE000E180;
constexpr std::uint32_t NVIC_ISPR = 0xE000E200;
constexpr std::uint32_t NVIC_ICPR = 0xE000E280;
constexpr std::uint32_t NVIC_IABR = 0xE000E300;
constexpr std::uint32_t NVIC_IPR = 0xE000E400;
constexpr std::uint32_t GPIOA = 0x40020000;
constexpr std::uint32_t GPIOB = 0x40020400;
constexpr std::uint32_t GPIOC = 0x40020800;
constexpr std::uint32_t MODER = 0x00, OTYPER = 0x04, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14,
                        BSRR = 0x18, AFRL = 0x20, AFRH = 0x24;
constexpr std::uint32_t SYSCFG_EXTICR1 = 0x40013808;
constexpr std::uint32_t SYSCFG_EXTICR2 = 0x4001380C;
constexpr std::uint32_t EXTI_IMR = 0x40013C00;
constexpr std::uint32_t EXTI_RTSR = 0x40013C08;
constexpr std::uint32_t EXTI_FTSR = 0x40013C0C;
constexpr std::uint32_t EXTI_SWIER = 0x40013C10;
constexpr std::uint32_t EXTI_PR = 0x40013C14;
constexpr std::uint32_t TIM2_CR1 = 0x40000000;
constexpr std::uint32_t TIM2_DIER = 0x4000000C;
constexpr std::uint32_t TIM2_SR = 0x40000010;
constexpr std::uint32_t TIM2_EGR = 0x40000014;
constexpr std::uint32_t TIM2_CNT = 0x40000024;
constexpr std::uint32_t TIM2_PSC = 0x40000028;
constexpr std::uint32_t TIM2_ARR = 0x4000002C;
constexpr std::uint32_t USART1_SR = 0x40011000;
constexpr std::uint32_t USART1_DR = 0x40011004;
constexpr std::uint32_t USART1_BRR = 0x40011008;
constexpr std::uint32_t USART1_CR1 = 0x4001100C;
constexpr std::uint32_t SPI2_CR1 = 0x40003800;
constexpr std::uint32_t SPI2_SR = 0x40003808;
constexpr std::uint32_t SPI2_DR = 0x4000380C;

constexpr int kExti4Irq = 10;
constexpr int kExti95Irq = 23;
constexpr int kTim2Irq = 28;
constexpr int kSpi2Irq = 36;
constexpr int kUsart1Irq = 37;

/// What the test handlers do: log their IRQ number, then run the action.
struct HandlerLog {
    std::vector<int> entries;
    std::array<std::function<void()>, sim::Mcu::kNumIrqs> action{};
    std::array<bool, sim::Mcu::kNumIrqs> bound{};
};
inline HandlerLog *g_log = nullptr;

template <int N>
void test_handler() {
    g_log->entries.push_back(N);
    if (g_log->action[N]) {
        g_log->action[N]();
    }
}

template <int... N>
constexpr std::array<wexra_handler_t, sizeof...(N)> make_table(std::integer_sequence<int, N...>) {
    return {&test_handler<N>...};
}
inline const auto kHandlers = make_table(std::make_integer_sequence<int, sim::Mcu::kNumIrqs>{});

class McuTest : public ::testing::Test {
  protected:
    McuTest() {
        g_log = &log;
        mcu.set_vector_lookup([this](unsigned exc) -> wexra_handler_t {
            const unsigned irq = exc - 16;
            return (exc >= 16 && irq < sim::Mcu::kNumIrqs && log.bound[irq]) ? kHandlers[irq]
                                                                             : nullptr;
        });
    }
    ~McuTest() override { g_log = nullptr; }

    std::uint32_t rd(std::uint32_t addr, unsigned size = 4) {
        const wexra_host_bus *b = mcu.bus();
        return b->read(b->ctx, addr, size);
    }
    void wr(std::uint32_t addr, std::uint32_t v, unsigned size = 4) {
        const wexra_host_bus *b = mcu.bus();
        b->write(b->ctx, addr, v, size);
    }
    std::uint32_t core(int op, std::uint32_t arg = 0) {
        const wexra_host_bus *b = mcu.bus();
        return b->core(b->ctx, op, arg);
    }
    void set_bits(std::uint32_t addr, std::uint32_t bits) { wr(addr, rd(addr) | bits); }

    /// Bind a test handler to `irq`; `action` runs inside it.
    void bind(int irq, std::function<void()> action = nullptr) {
        log.bound[irq] = true;
        log.action[irq] = std::move(action);
    }
    /// Priority grouping 2 (2 bits pre-emption, 2 bits sub), as the board uses.
    void group2() { wr(SCB_AIRCR, 0x05FA0000U | (5U << 8)); }
    /// Enable `irq` with pre-emption priority `pre` and sub-priority `sub` (grouping 2).
    void enable_irq(int irq, unsigned pre, unsigned sub) {
        wr(NVIC_IPR + irq, ((pre << 2) | sub) << 4, 1);
        wr(NVIC_ISER + 4 * (irq / 32), 1U << (irq % 32));
    }

    /// What 100 MHz needs besides the PLL: regulator scale 1, 3 flash wait
    /// states (read back, as the switch needs them). The regulator's
    /// VOSRDY comes once the PLL runs: wait_vos_ready().
    void ready_for_100mhz() {
        set_bits(RCC_APB1ENR, 1U << 28);
        wr(PWR_CR, rd(PWR_CR) | (3U << 14));
        wr(FLASH_ACR, 0x703);
        (void)rd(FLASH_ACR);
    }
    /// PWR_CSR VOSRDY after PLLON: the regulator at its scale.
    void wait_vos_ready() {
        while ((rd(PWR_CSR) & (1U << 14)) == 0) {
        }
    }
    /// The board's clock set-up: 100 MHz from HSI through the PLL, APB1 /2.
    void clock_100mhz() {
        set_bits(RCC_APB1ENR, 1U << 28);
        wr(PWR_CR, rd(PWR_CR) | (3U << 14));
        wr(RCC_CFGR, rd(RCC_CFGR) | (4U << 10));  // PPRE1 /2
        wr(RCC_PLLCFGR, 0x07016410U);
        set_bits(RCC_CR, 1U << 24);
        while ((rd(RCC_CR) & (1U << 25)) == 0) {
        }
        wait_vos_ready();
        wr(FLASH_ACR, 0x703);  // 3 wait states: 100 MHz at 3.3 V
        (void)rd(FLASH_ACR);
        wr(RCC_CFGR, (rd(RCC_CFGR) & ~3U) | 2U);
        while ((rd(RCC_CFGR) & 0xCU) != 0x8U) {
        }
    }
    /// Pins to an alternate function.
    void route(std::uint32_t port, int pin, int af) {
        wr(port + MODER, (rd(port + MODER) & ~(3U << (2 * pin))) | (2U << (2 * pin)));
        const std::uint32_t reg = port + (pin < 8 ? AFRL : AFRH);
        const int sh = 4 * (pin % 8);
        wr(reg, (rd(reg) & ~(0xFU << sh)) | (static_cast<std::uint32_t>(af) << sh));
    }

    sim::Kernel kernel;
    sim::Mcu mcu{kernel};
    HandlerLog log;
};

}  // namespace mcu_test
