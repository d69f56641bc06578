/// A bare virtual MCU run as the board's time base, with nothing else: the
/// clock tree at 100 MHz through the PLL (regulator scale 1, 3 flash wait
/// states, APB1 /2), TIM2 counting down from
/// 1 at prescaler 49 (an update every virtual microsecond) and a tick
/// handler shaped like the firmware's (flag test, enable test, flag clear),
/// its accesses and the hint through the host register back-end with the
/// MCU's inline state attached, as a board's image makes them.
/// What a virtual microsecond of an idle board can cost at the least.
#pragma once

#include <cstdint>

#include "sim/mcu.h"
#include "wexra_reg_backend.h"

namespace testsupport {

class TickFloor {
  public:
    /// Sets `mcu` up and starts the tick; one TickFloor at a time.
    explicit TickFloor(sim::Mcu &mcu) {
        mcu_ = &mcu;
        ticks_ = 0;
        mcu.set_vector_lookup([](unsigned exc) { return exc == 16 + 28 ? &tick : nullptr; });
        wexra_host_attach(mcu.bus());
        wexra_host_attach_fast(mcu.fast());
        wr(0x40023840, 1U << 28);                     // PWREN
        wr(0x40007000, rd(0x40007000) | (3U << 14));  // PWR_CR: regulator scale 1
        wr(0x40023C00, 3U);                           // FLASH_ACR: 3 wait states
        wr(0x40023808, 4U << 10);                     // RCC_CFGR: PPRE1 /2
        wr(0x40023804, 0x07016410U);                  // RCC_PLLCFGR: HSI /16 x400 /4
        wr(0x40023800, rd(0x40023800) | (1U << 24));  // PLLON
        while ((rd(0x40023800) & (1U << 25)) == 0) {  // PLLRDY
        }
        while ((rd(0x40007004) & (1U << 14)) == 0) {  // PWR_CSR VOSRDY
        }
        while ((rd(0x40023C00) & 0xFU) != 3U) {  // FLASH_ACR read back at 3 wait states
        }
        wr(0x40023808, rd(0x40023808) | 2U);  // SYSCLK from the PLL
        wr(0x40023840, rd(0x40023840) | 1U);  // TIM2EN
        wr(0x40000000, 1U << 4);              // TIM2_CR1: down
        wr(0x4000002C, 1);                    // ARR
        wr(0x40000028, 49);                   // PSC
        wr(0x40000014, 1);                    // UG
        wr(0x40000010, ~1U);                  // clear UIF
        wr(0xE000ED0C, 0x05FA0500U);          // AIRCR: PRIGROUP 5
        const wexra_host_bus *b = mcu.bus();
        b->write(b->ctx, 0xE000E400 + 28, 0xA0, 1);  // TIM2's priority
        wr(0xE000E100, 1U << 28);                    // NVIC_ISER0: TIM2
        wr(0x4000000C, 1);                           // DIER: UIE
        wr(0x40000000, rd(0x40000000) | 1U);         // CEN
    }
    ~TickFloor() {
        wexra_host_attach(nullptr);
        mcu_ = nullptr;
    }
    TickFloor(const TickFloor &) = delete;
    TickFloor &operator=(const TickFloor &) = delete;

    /// Ticks the handler has counted (wraps at 16 bits, as the firmware's).
    [[nodiscard]] static std::uint16_t ticks() { return ticks_; }

    static void nop() { wexra::backend::core_nop(); }
    /// The spin-wait hint, as delay_us's wait loop gives it.
    static void hint() { wexra::backend::core_yield(); }

  private:
    static std::uint32_t rd(std::uint32_t a) {
        const wexra_host_bus *b = mcu_->bus();
        return b->read(b->ctx, a, 4);
    }
    static void wr(std::uint32_t a, std::uint32_t v) {
        const wexra_host_bus *b = mcu_->bus();
        b->write(b->ctx, a, v, 4);
    }
    /// TIM2's registers as the image reaches them.
    static volatile std::uint32_t *tim2(std::uint32_t off) {
        return reinterpret_cast<volatile std::uint32_t *>(wexra_host_periph_shadow + off);
    }
    static void tick() {
        if ((wexra::backend::reg_read(tim2(0x10)) & 1U) != 0 &&
            (wexra::backend::reg_read(tim2(0x0C)) & 1U) != 0) {
            ticks_ = static_cast<std::uint16_t>(ticks_ + 1);
        }
        wexra::backend::reg_write(tim2(0x10), ~1U);
    }

    static inline sim::Mcu *mcu_ = nullptr;
    static inline volatile std::uint16_t ticks_ = 0;
};

}  // namespace testsupport
