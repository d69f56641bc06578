/// The system configuration controller (RM0383 section 7): memory remap, the
/// EXTI input multiplexer (which port drives each EXTI line), the I/O
/// compensation cell.
#pragma once

#include <array>
#include <cstdint>

#include "sim/mcu/peripheral.h"

namespace sim {

class Syscfg : public Peripheral {
  public:
    Syscfg() { Syscfg::reset(); }
    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;

    /// The port index (A = 0) selected for EXTI line `line` (0-15).
    [[nodiscard]] int exti_port(int line) const {
        return static_cast<int>((exticr_[line / 4] >> (4 * (line % 4))) & 0xFU);
    }

  private:
    std::uint32_t memrmp_ = 0, pmc_ = 0, cmpcr_ = 0;
    std::array<std::uint32_t, 4> exticr_{};
};

}  // namespace sim
