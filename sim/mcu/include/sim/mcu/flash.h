/// The embedded flash memory interface (RM0383 section 3): access control
/// (wait states, prefetch, caches), status, control and option registers.
/// Programming and erasing are not modelled.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/mcu/peripheral.h"

namespace sim {

class FlashInterface : public Peripheral {
  public:
    FlashInterface() { FlashInterface::reset(); }
    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;

    /// Wait states of a flash read (FLASH_ACR LATENCY).
    [[nodiscard]] unsigned latency() const { return acr_ & 0xFU; }
    /// The LATENCY the firmware has read back since it last changed it (-1:
    /// not read back yet). A new latency holds only once ACR reads it: a
    /// clock switch relies on what was read, not on what was written.
    [[nodiscard]] int latency_read_back() const { return latency_read_; }
    /// Called after LATENCY changed.
    void on_latency_change(std::function<void()> listener) { listener_ = std::move(listener); }

  private:
    std::uint32_t acr_ = 0, sr_ = 0, cr_ = 0x80000000U, optcr_ = 0x0FFFAAEDU;
    int latency_read_ = 0;
    std::function<void()> listener_;
};

}  // namespace sim
