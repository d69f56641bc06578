/// NVIC, SCB and SysTick: the System Control Space at 0xE000E000 (ARMv7-M
/// ARM B3.2-B3.4). This model holds the interrupt controller's state (enable,
/// pending, active, priorities, the request lines' levels) and the system
/// control registers; taking an exception is the core's part (sim::Mcu),
/// which reads this state at every interrupt point.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/mcu/peripheral.h"

namespace sim {

class Nvic : public Peripheral {
  public:
    static constexpr int kNumIrqs = 96;

    Nvic() { Nvic::reset(); }
    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;

    /// A peripheral's request line (a level): latched as pending while it is
    /// asserted and the handler is not active.
    void set_line(int irqn, bool level) {
        const auto n = static_cast<unsigned>(irqn);
        const std::uint32_t m = 1U << (n % 32);
        const unsigned w = n / 32;
        if (level) {
            asserted_[w] |= m;
            if (((active_[w] | pending_[w]) & m) == 0) {
                pending_[w] |= m;
                refresh();
            }
        } else {
            asserted_[w] &= ~m;
        }
    }
    void set_pending(int irqn) {
        if (irqn >= 0 && irqn < kNumIrqs) {
            pending_[irqn / 32] |= 1U << (irqn % 32);
            refresh();
        }
    }
    /// Some interrupt is pending, enabled and not active (priorities aside):
    /// kept up to date at every change, a load at each interrupt point.
    [[nodiscard]] bool ready() const { return ready_; }
    /// A limit set to 0 whenever an interrupt becomes ready (the MCU's fast
    /// path then calls the MCU at every point); null: none.
    void set_limit_watch(std::uint64_t *limit) { watch_ = limit; }
    /// Changes with every change of what is pending, enabled or active, of a
    /// priority or of the grouping: a decision on pre-emption made at one
    /// version holds as long as it and the core's masking stay.
    [[nodiscard]] std::uint64_t version() const { return version_; }
    /// The most urgent pending, enabled, inactive IRQ (lowest priority value,
    /// then lowest number); -1 when none.
    [[nodiscard]] int best_pending() const;
    /// A priority value less its sub-priority bits under PRIGROUP.
    [[nodiscard]] unsigned group_priority(unsigned priority) const {
        const unsigned group_value = 2U << ((aircr_ >> 8) & 7U);
        return priority & ~(group_value - 1U);
    }
    [[nodiscard]] unsigned group_of(int irqn) const { return group_priority(ip_[irqn]); }
    [[nodiscard]] unsigned priority_group() const { return (aircr_ >> 8) & 7U; }

    /// Exception entry: pending cleared, active set, onto the active stack.
    void enter(int irqn);
    /// Exception return of the innermost handler: a request line still
    /// asserted pends the interrupt again.
    void leave();
    /// Handlers executing, outermost first, and their group priorities.
    [[nodiscard]] std::vector<int> active_stack() const {
        return {stack_irq_.begin(), stack_irq_.begin() + depth_};
    }
    /// The group priority of the innermost active handler; 256 in thread mode.
    [[nodiscard]] unsigned active_group() const {
        return depth_ == 0 ? 256U : stack_group_[depth_ - 1];
    }

    /// The priority byte of system exception `exc` (4-15) in SHPR1-3; 0 for the others.
    [[nodiscard]] unsigned system_priority(unsigned exc) const {
        return exc >= 4 && exc <= 15 ? (shpr_[(exc - 4) / 4] >> (8 * (exc % 4))) & 0xFFU : 0U;
    }
    /// SHCSR: the configurable faults' enable bits (MEMFAULTENA, BUSFAULTENA, USGFAULTENA).
    [[nodiscard]] std::uint32_t shcsr() const { return shcsr_; }
    [[nodiscard]] std::uint32_t cpacr() const { return cpacr_; }
    [[nodiscard]] std::uint32_t vtor() const { return vtor_; }
    /// The fault status registers as an instruction engine sets them when it
    /// takes a fault (ARMv7-M B3.2.15-B3.2.18): CFSR and HFSR bits are set
    /// (the firmware clears them by writing ones), BFAR and MMFAR replaced
    /// when their valid bits are set.
    void record_fault(std::uint32_t cfsr, std::uint32_t hfsr, std::uint32_t bfar,
                      std::uint32_t mmfar) {
        cfsr_ |= cfsr;
        hfsr_ |= hfsr;
        if ((cfsr & (1U << 15)) != 0) {  // BFARVALID
            bfar_ = bfar;
        }
        if ((cfsr & (1U << 7)) != 0) {  // MMARVALID
            mmfar_ = mmfar;
        }
    }
    [[nodiscard]] std::uint32_t cfsr() const { return cfsr_; }
    [[nodiscard]] std::uint32_t hfsr() const { return hfsr_; }
    [[nodiscard]] std::uint32_t bfar() const { return bfar_; }
    [[nodiscard]] std::uint32_t mmfar() const { return mmfar_; }

    [[nodiscard]] bool pending(int irqn) const { return bit(pending_, irqn); }
    [[nodiscard]] bool enabled(int irqn) const { return bit(enabled_, irqn); }
    [[nodiscard]] bool active(int irqn) const { return bit(active_, irqn); }
    [[nodiscard]] std::uint64_t entries(int irqn) const {
        return (irqn >= 0 && irqn < kNumIrqs) ? entries_[irqn] : 0;
    }

    /// AIRCR SYSRESETREQ written with its key: the core's side (a system reset).
    void on_reset_request(std::function<void()> listener) { reset_request_ = std::move(listener); }

  private:
    void refresh() {
        ++version_;
        ready_ =
            ((pending_[0] & enabled_[0] & ~active_[0]) | (pending_[1] & enabled_[1] & ~active_[1]) |
             (pending_[2] & enabled_[2] & ~active_[2])) != 0;
        if (ready_ && watch_ != nullptr) {
            *watch_ = 0;
        }
    }
    static bool bit(const std::array<std::uint32_t, 3> &w, int n) {
        return n >= 0 && n < kNumIrqs && ((w[n / 32] >> (n % 32)) & 1U) != 0;
    }

    std::array<std::uint32_t, 3> enabled_{}, pending_{}, active_{}, asserted_{};
    bool ready_ = false;
    std::uint64_t *watch_ = nullptr;
    std::uint64_t version_ = 0;
    std::array<std::uint8_t, kNumIrqs> ip_{};
    // The active handlers, outermost first (each IRQ at most once).
    std::array<int, kNumIrqs> stack_irq_{};
    std::array<unsigned, kNumIrqs> stack_group_{};
    unsigned depth_ = 0;
    std::array<std::uint64_t, kNumIrqs> entries_{};
    std::uint32_t aircr_ = 0, cpacr_ = 0, vtor_ = 0, scr_ = 0, ccr_ = 0x200;
    std::array<std::uint32_t, 3> shpr_{};
    std::uint32_t shcsr_ = 0;
    std::uint32_t cfsr_ = 0, hfsr_ = 0, bfar_ = 0, mmfar_ = 0;
    std::function<void()> reset_request_;
    std::array<std::uint32_t, 4> systick_{};
    // Unmodelled words of the System Control Space read back as written.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> plain_;
};

inline void IrqLine::set(bool level) const {
    nvic_->set_line(irqn_, level);
}

}  // namespace sim
