/// A GPIO port (RM0383 section 8): mode, output type, pull, output data,
/// bit set/reset, the configuration lock and the alternate-function selection.
/// Pins are driven from outside (drive, release) and by the peripherals whose
/// alternate function a pin selects (drive_af).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/devices.h"
#include "sim/mcu/peripheral.h"

namespace sim {

/// GPIO pin mode (MODER field).
enum class PinMode { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

class GpioPort : public Peripheral {
  public:
    /// `moder`, `ospeedr`, `pupdr`: the port's reset values (port A and B
    /// keep their debug pins).
    GpioPort(char name, std::uint32_t moder, std::uint32_t ospeedr, std::uint32_t pupdr);

    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;
    bool stable(std::uint32_t off, std::uint32_t &value) override;

    /// The output data bit the firmware set (ODR), whatever the mode.
    [[nodiscard]] bool output_level(int pin) const { return ((odr_ >> pin) & 1U) != 0; }
    /// The electrical level of the pin: the port's output in output mode
    /// (push-pull; open-drain releases a 1), the selected peripheral's output
    /// in alternate-function mode (if it drives one), else an external drive,
    /// else the pull resistor; a floating pin reads low.
    [[nodiscard]] bool pin_level(int pin) const { return ((levels_ >> pin) & 1U) != 0; }
    /// Drive the pin from outside (the chip model's nIRQ, a test).
    void drive(int pin, bool high);
    /// Stop driving the pin from outside.
    void release(int pin);
    /// Called when the level of the pin changes while it is an output.
    void on_output(int pin, LevelHook hook);
    /// Called when the pin becomes an output (true) or stops being one
    /// (false): whether the port drives it (a logic analyser's view).
    void on_drive(int pin, LevelHook hook) { drive_hooks_[pin].push_back(std::move(hook)); }
    /// Called on every change of any pin's level (the EXTI's input multiplexer).
    void on_pin_change(std::function<void(int pin, bool high)> listener) {
        pin_listener_ = std::move(listener);
    }
    /// A peripheral's output for alternate function `af` on `pin`: the pin
    /// follows it while it selects that function.
    void drive_af(int pin, int af, bool high);

    [[nodiscard]] PinMode mode(int pin) const {
        return static_cast<PinMode>((moder_ >> (2 * pin)) & 3U);
    }
    /// Alternate-function number selected in AFRL/AFRH.
    [[nodiscard]] int af(int pin) const {
        return static_cast<int>((afr_[pin / 8] >> (4 * (pin % 8))) & 0xFU);
    }
    /// True when the pin is in alternate-function mode with function `fn`.
    [[nodiscard]] bool routed(int pin, int fn) const {
        return mode(pin) == PinMode::Alternate && af(pin) == fn;
    }
    [[nodiscard]] char name() const { return name_; }
    /// Index of the port (A = 0), as SYSCFG_EXTICR codes it.
    [[nodiscard]] int index() const { return name_ - 'A'; }

  private:
    void update_levels();
    [[nodiscard]] std::uint32_t compute_levels() const;
    /// The pins whose configuration the lock freezes (0 until locked).
    [[nodiscard]] std::uint32_t locked_pins() const { return locked_ ? (lckr_ & 0xFFFFU) : 0U; }
    void lock_key(std::uint32_t value);

    char name_;
    std::uint32_t moder_reset_, ospeedr_reset_, pupdr_reset_;
    std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0;
    std::array<std::uint32_t, 2> afr_{};
    bool locked_ = false;
    int key_step_ = 0;  ///< LCKR key writes seen so far (3: waiting for the read)
    std::uint32_t ext_driven_ = 0, ext_level_ = 0;
    std::uint32_t levels_ = 0;
    std::uint32_t idr_ = 0;                      ///< what IDR reads: the levels but of analog pins
    std::array<std::uint16_t, 16> af_driven_{};  ///< per pin: functions with a driver
    std::array<std::uint16_t, 16> af_level_{};   ///< per pin: their levels
    std::array<std::vector<LevelHook>, 16> hooks_;
    std::array<std::vector<LevelHook>, 16> drive_hooks_;
    std::uint32_t outputs_ = 0;  ///< pins in output mode at the last update
    std::function<void(int, bool)> pin_listener_;
};

/// One pin of a port, as a peripheral wired to it sees it.
struct Pin {
    GpioPort *port = nullptr;
    int pin = 0;
    [[nodiscard]] bool routed(int af) const { return port->routed(pin, af); }
    [[nodiscard]] bool level() const { return port->pin_level(pin); }
    void drive_af(int af, bool high) const { port->drive_af(pin, af, high); }
};

}  // namespace sim
