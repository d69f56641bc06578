/// The external interrupt controller (RM0383 section 10.3): edge detectors on
/// lines 0-15 (from the GPIO pins SYSCFG selects) with their interrupt mask,
/// software trigger and pending register, and the NVIC lines they request.
#pragma once

#include <array>
#include <cstdint>

#include "sim/mcu/peripheral.h"

namespace sim {

class Exti : public Peripheral {
  public:
    /// EXTI0-4 have an interrupt each, EXTI9_5 and EXTI15_10 are shared.
    struct Lines {
        std::array<IrqLine, 5> single;
        IrqLine lines_9_5, lines_15_10;
    };
    explicit Exti(const Lines &lines) : irq_(lines) {}

    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;
    bool stable(std::uint32_t off, std::uint32_t &value) override;

    /// The level of the input of line `line` (0-15) changed.
    void input(int line, bool high);
    /// Fault: the next falling edge on `line` (0-15) is not latched; the pin
    /// itself still follows its driver. One edge only.
    void miss_next_edge(int line) { missed_edges_ |= 1U << line; }

  private:
    void update_lines();

    Lines irq_;
    std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
    std::uint32_t missed_edges_ = 0;  ///< lines whose next falling edge is lost
};

}  // namespace sim
