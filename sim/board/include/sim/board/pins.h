/// What happens on a virtual board's pins, as far as the models know it: the
/// MCU model works byte by byte, so the taps report whole characters and SPI
/// bytes with their timing, and the control lines as they change. Traces
/// (`VcdWriter`) rebuild the waveforms from these.
#pragma once

#include <cstdint>

#include "sim/kernel.h"

namespace sim::board {

enum class Line {
    kNsel,  ///< PA6 → the chip's NSEL
    kSdn,   ///< PA7 → the chip's SDN
    kNirq,  ///< the chip's nIRQ → PC4
};

class PinObserver {
  public:
    virtual ~PinObserver() = default;
    /// An 8N1 character on USART1: on TX (`to_mcu` false) or on RX. `stop_end`
    /// is when its stop bit ends; `baud` the rate of the side that sends it.
    /// Bytes for RX are reported when queued, before their time.
    virtual void on_uart(bool to_mcu, std::uint8_t byte, Time stop_end, double baud) = 0;
    /// One byte exchanged on SPI2 (mode 0, MSB first); `last_edge` is the end
    /// of its eighth clock period.
    virtual void on_spi(std::uint8_t mosi, std::uint8_t miso, Time last_edge, double sck_hz) = 0;
    /// A control line's new level.
    virtual void on_line(Line line, bool high, Time t) = 0;
    /// A control line nothing drives (an MCU pin not yet an output, with no
    /// pull on the board): floating, until the next on_line.
    virtual void on_line_floating(Line /*line*/, Time /*t*/) {}
};

}  // namespace sim::board
