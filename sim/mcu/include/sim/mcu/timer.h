/// A general-purpose 32-bit timer (TIM2, TIM5; RM0383 section 13) as far as
/// its time base goes: prescaler (buffered), auto-reload (buffered with ARPE),
/// up/down counting, one-pulse mode, update events, the update interrupt.
/// Capture/compare channels read back; centre-aligned modes, slave modes and
/// DMA are not modelled.
///
/// The board's time base ticks once per virtual µs, the hottest path of the
/// simulator, so update events are computed from the counter clock and
/// checked inline at each interrupt point (ComputedEvents) instead of being
/// queued as kernel events.
#pragma once

#include <array>
#include <cstdint>

#include "sim/kernel.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class GeneralTimer : public Peripheral, public ComputedEvents::Source {
  public:
    /// The counter clock is this peripheral's clock (the APB timer clock).
    GeneralTimer(Kernel &k, ComputedEvents &events, IrqLine irq);

    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;
    bool stable(std::uint32_t off, std::uint32_t &value) override;
    [[nodiscard]] bool write_stays_in(std::uint32_t off) const override {
        // CR1 starts or stops the counter (a catch-up may set UIF), EGR sets
        // flags and reloads, CNT and ARR move the next update; the rest only
        // hold what is written (SR's flags, DIER, PSC until the next update).
        return off != 0x00 && off != 0x14 && off != 0x24 && off != 0x2C;
    }
    /// SR as a read gives it (reads of SR change nothing).
    [[nodiscard]] std::uint32_t status() const { return sr_; }
    void catch_up(Time now) override;

    /// Counter value now.
    [[nodiscard]] std::uint32_t count() const;

  private:
    void update_event();
    void freeze();
    void start();
    void clock_changed();
    void note_period();
    void update_line() { irq_.set((sr_ & dier_ & 1U) != 0); }

    Kernel &kernel_;
    IrqLine irq_;
    std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0,
                  ccer_ = 0, psc_ = 0, arr_ = 0xFFFFFFFFU, dcr_ = 0, or_ = 0;
    std::array<std::uint32_t, 4> ccr_{};
    std::uint32_t psc_active_ = 0, arr_active_ = 0xFFFFFFFFU;
    std::uint32_t cnt_ = 0;  // counter value at `origin_` (or frozen value)
    bool running_ = false;
    double origin_ = 0;      // virtual ns when the counter held `cnt_`, prescaler at 0
    double tick_ns_ = 0;     // one counter tick
    double next_exact_ = 0;  // the next update event, unrounded
    // The period in whole ns while it is one and the update times are whole
    // ns (0: not so): the next update then only adds it.
    Time steady_period_ = 0;
    double steady_period_exact_ = 0;
};

}  // namespace sim
