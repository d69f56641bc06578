/// The power controller (RM0383 section 5): the regulator's voltage scaling
/// and the status register. VOS can be written only while the PLL is off; it
/// takes effect once the PLL is on (scale 3 while it is off), and VOSRDY in
/// PWR_CSR tells when the regulator has reached it.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/kernel.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class Pwr : public Peripheral {
  public:
    /// From PLLON until VOSRDY: the regulator moves to the selected scale
    /// while the PLL locks and settles a little after it (the reference
    /// manual gives no figure: a model choice, longer than the PLL's lock so
    /// that a switch right after PLLRDY comes too early).
    static constexpr Time kVosReadyDelay = 70 * kUs;

    explicit Pwr(Kernel &k) : kernel_(k) { Pwr::reset(); }
    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;

    /// The VOS field of PWR_CR (1: scale 3, 2: scale 2, 3: scale 1).
    [[nodiscard]] unsigned vos() const { return (cr_ >> 14) & 3U; }
    /// PWR_CSR VOSRDY: the regulator is at the scale in effect (with the PLL
    /// off, scale 3: ready).
    [[nodiscard]] bool vos_ready() const { return !pll_on_ || kernel_.now() >= vos_ready_at_; }
    /// The RCC's PLL state (wired from the RCC).
    void set_pll_on(bool on) {
        if (on && !pll_on_) {
            vos_ready_at_ = kernel_.now() + kVosReadyDelay;
        }
        pll_on_ = on;
    }
    /// Called after VOS changed.
    void on_vos_change(std::function<void()> listener) { listener_ = std::move(listener); }

  private:
    Kernel &kernel_;
    std::uint32_t cr_ = 0x8000, csr_ = 0;
    std::function<void()> listener_;
    bool pll_on_ = false;
    Time vos_ready_at_ = 0;
};

}  // namespace sim
