/// The power controller (RM0383 section 5): the regulator's voltage scaling
/// and the status register. VOS can be written only while the PLL is off; it
/// takes effect once the PLL is on (scale 3 while it is off).
#pragma once

#include <cstdint>
#include <functional>

#include "sim/mcu/peripheral.h"

namespace sim {

class Pwr : public Peripheral {
  public:
    Pwr() { Pwr::reset(); }
    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;

    /// The VOS field of PWR_CR (1: scale 3, 2: scale 2, 3: scale 1).
    [[nodiscard]] unsigned vos() const { return (cr_ >> 14) & 3U; }
    /// The RCC's PLL state (wired from the RCC).
    void set_pll_on(bool on) { pll_on_ = on; }
    /// Called after VOS changed.
    void on_vos_change(std::function<void()> listener) { listener_ = std::move(listener); }

  private:
    std::uint32_t cr_ = 0x8000, csr_ = 0x4000;
    std::function<void()> listener_;
    bool pll_on_ = false;
};

}  // namespace sim
