/// The independent watchdog (RM0383 section 17): a 12-bit down-counter on
/// the LSI through a prescaler of 4 to 256. Writing 0xCCCC to KR starts it
/// (and forces the LSI on); 0xAAAA reloads the counter from RLR (the kick);
/// 0x5555 unlocks PR and RLR, any other key locks them again. When the
/// counter reaches 0 it resets the system. Once started only a reset stops
/// it. A new PR or RLR takes PVU/RVU's time (five LSI periods) to reach the
/// counter's clock domain; a reload meanwhile still uses the old value.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/kernel.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class Iwdg : public Peripheral {
  public:
    /// The LSI's nominal rate (the datasheet: 17 to 47 kHz, 32 typical).
    static constexpr double kLsiNominalHz = 32000.0;
    /// LSI periods a PR or RLR update takes to reach the counter.
    static constexpr int kUpdatePeriods = 5;

    explicit Iwdg(Kernel &k) : kernel_(k) { Iwdg::reset(); }
    ~Iwdg() override;
    Iwdg(const Iwdg &) = delete;
    Iwdg &operator=(const Iwdg &) = delete;

    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;

    /// This part's LSI rate (a per-board setting: the LSI varies from part
    /// to part and with temperature).
    void set_lsi_hz(double hz);
    [[nodiscard]] double lsi_hz() const { return lsi_hz_; }
    /// The counter stands still (DBGMCU DBG_IWDG_STOP while a debugger
    /// holds the core halted).
    void set_frozen(bool frozen);

    [[nodiscard]] bool running() const { return running_; }
    /// Time from a reload to the reset with the values in effect.
    [[nodiscard]] Time period() const;
    /// When the counter will reach 0 (kNever: not running, or frozen).
    [[nodiscard]] Time expiry() const { return expiry_; }
    /// Reloads since reset (kicks and the start).
    [[nodiscard]] std::uint64_t reloads() const { return reloads_; }

    /// Called when the counter reaches 0: the system reset.
    void on_expiry(std::function<void()> listener) { listener_ = std::move(listener); }
    /// Called when the watchdog starts (the RCC forces the LSI on).
    void on_start(std::function<void()> listener) { start_listener_ = std::move(listener); }

  private:
    void reload();
    void arm();
    void settle();

    Kernel &kernel_;
    double lsi_hz_ = kLsiNominalHz;
    std::uint32_t pr_ = 0, rlr_ = 0xFFF;
    std::uint32_t pr_used_ = 0, rlr_used_ = 0xFFF;  ///< in the counter's domain
    Time pr_done_ = 0, rlr_done_ = 0;               ///< end of PVU / RVU
    bool unlocked_ = false;
    bool running_ = false;
    bool frozen_ = false;
    Time loaded_at_ = 0;    ///< last reload
    Time frozen_left_ = 0;  ///< time to expiry when it froze
    Time expiry_ = kNever;
    Kernel::EventId event_ = 0;
    bool armed_ = false;
    std::uint64_t reloads_ = 0;
    std::function<void()> listener_;
    std::function<void()> start_listener_;
};

}  // namespace sim
