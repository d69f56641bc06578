/// The far end of a USART's TX line: a PC's (or a USB adapter's) UART
/// receiving at its own baud rate and frame (8N1 unless told otherwise). The USART hands it each
/// frame as it starts on the line (start bit, data bits, stop bits at the USART's rate); the
/// receiver finds start edges and samples the line at its own rate (16x oversampling, majority of
/// the 8th, 9th and 10th sample of each bit), as a real one does. So a sender within about 4 % of
/// the receiver's rate is read exactly, and one further off gives the bytes a PC would show:
/// shifted bits, framing errors, start edges found inside data.
///
/// A byte is handed to the endpoint (with the sender's rate) at the end of
/// the sender's frame its stop sample falls in, or at the stop sample itself
/// when that falls on an idle line. Bytes with a framing error are handed
/// over as read.
#pragma once

#include <cstdint>
#include <deque>

#include "sim/devices.h"
#include "sim/kernel.h"

namespace sim {

/// A UART's frame: data bits (5 to 8), parity ('N', 'E' or 'O'), stop bits
/// (1 or 2). 8N1 by default.
struct LineFormat {
    int data_bits = 8;
    char parity = 'N';
    int stop_bits = 1;
    /// Bits after the start bit that carry something: data and parity.
    [[nodiscard]] int payload_bits() const { return data_bits + (parity == 'N' ? 0 : 1); }
    /// The whole frame, start and stop bits included.
    [[nodiscard]] int frame_bits() const { return 1 + payload_bits() + stop_bits; }
    /// `byte`'s data bits with the parity bit above them, LSB first.
    [[nodiscard]] std::uint32_t payload(std::uint8_t byte) const {
        const std::uint32_t data = byte & ((1U << data_bits) - 1U);
        if (parity == 'N') {
            return data;
        }
        const unsigned ones = static_cast<unsigned>(__builtin_popcount(data));
        const unsigned bit = parity == 'E' ? ones & 1U : (ones & 1U) ^ 1U;
        return data | (bit << data_bits);
    }
    bool operator==(const LineFormat &) const = default;
};

class SerialLineReceiver {
  public:
    /// A receiver at `baud` taking frames of `format` (it checks the first
    /// stop bit; a parity bit is read and not checked).
    SerialLineReceiver(Kernel &k, SerialEndpoint &endpoint, double baud, LineFormat format = {});
    ~SerialLineReceiver();
    SerialLineReceiver(const SerialLineReceiver &) = delete;
    SerialLineReceiver &operator=(const SerialLineReceiver &) = delete;

    /// A frame starts on the line now: a low start bit, `data_bits` bits of
    /// `bits` LSB first, then high for `stop_bits`, each bit 1/`baud` long.
    void frame(double baud, std::uint32_t bits, int data_bits, double stop_bits);
    /// The sender stopped driving its frame now (disabled): the line is high.
    void cut();
    /// Decode what the line has shown up to now (the USART calls it when a
    /// frame ends).
    void process();

    [[nodiscard]] double baud() const { return baud_; }
    /// Bytes whose stop bit read low.
    [[nodiscard]] std::uint64_t framing_errors() const { return framing_errors_; }

  private:
    struct Frame {
        Time start;
        double start_ns;
        double bit_ns;
        std::uint32_t bits;
        int data_bits;
        double end_ns;  ///< end of the stop bits, or where the sender cut it
    };
    [[nodiscard]] bool level(double t) const;
    /// The first falling edge at or after `from` and before `until`; < 0 if none.
    [[nodiscard]] double next_falling_edge(double from, double until) const;
    [[nodiscard]] bool vote(double bit_start) const;

    Kernel &kernel_;
    SerialEndpoint &endpoint_;
    double baud_;
    LineFormat format_;
    std::deque<Frame> frames_;
    double hunt_from_ = 0;  ///< the receiver looks for a start edge from here
    Kernel::EventId event_ = 0;
    bool event_pending_ = false;
    std::uint64_t framing_errors_ = 0;
};

}  // namespace sim
