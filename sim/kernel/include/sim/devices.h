/// Interfaces between the virtual MCU and what is wired to it: a device on an
/// SPI bus, the far end of a serial line, and pin-level hooks.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/kernel.h"

namespace sim {

/// A device on an SPI bus (mode 0, MSB first). The master calls exchange()
/// once per byte, at the virtual time the byte's last clock edge happens, with
/// the SCK rate the byte was clocked at (a device has a highest rate it can
/// follow); the device returns the byte it shifted out on MISO meanwhile.
/// Chip select is not part of this interface: it is a GPIO line the device
/// watches itself.
class SpiDevice {
  public:
    virtual ~SpiDevice() = default;
    virtual std::uint8_t exchange(std::uint8_t mosi, double sck_hz) = 0;
    /// The master's clock polarity and phase for the bytes it clocks next. A
    /// device that applies its own clock edges to them (which edge it samples
    /// MOSI on, which it changes MISO on) takes them and returns true; the
    /// master then hands it every byte as it is on the wire. Otherwise
    /// (false, the default) the device is taken as a mode-0 one and the
    /// master garbles what a mode mismatch would.
    virtual bool clock_mode(bool /*cpol*/, bool /*cpha*/) { return false; }
};

/// The far end of a serial line attached to a USART (8N1).
class SerialEndpoint {
  public:
    virtual ~SerialEndpoint() = default;
    /// A byte the USART sent; `t` is the virtual time its stop bit ended.
    /// `baud` is the line rate the USART actually ran at.
    virtual void on_byte_from_mcu(std::uint8_t byte, Time t, double baud) = 0;
};

/// Called when a pin's level changes (true = high).
using LevelHook = std::function<void(bool high)>;

}  // namespace sim
