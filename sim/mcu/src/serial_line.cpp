// The far end's UART receiver, sampling the TX line at its own rate.
#include "sim/mcu/serial_line.h"

#include <cmath>

namespace sim {

namespace {}  // namespace

SerialLineReceiver::SerialLineReceiver(Kernel &k, SerialEndpoint &endpoint, double baud,
                                       LineFormat format)
    : kernel_(k), endpoint_(endpoint), baud_(baud), format_(format) {}

SerialLineReceiver::~SerialLineReceiver() {
    if (event_pending_) {
        kernel_.cancel(event_);
    }
}

void SerialLineReceiver::frame(double baud, std::uint32_t bits, int data_bits, double stop_bits) {
    const Time now = kernel_.now();
    const double bit_ns = 1e9 / baud;
    const auto start = static_cast<double>(now);
    frames_.push_back(
        Frame{now, start, bit_ns, bits, data_bits, start + (1.0 + data_bits + stop_bits) * bit_ns});
}

void SerialLineReceiver::cut() {
    if (!frames_.empty()) {
        Frame &f = frames_.back();
        f.end_ns = std::min(f.end_ns, static_cast<double>(kernel_.now()));
    }
    process();
}

bool SerialLineReceiver::level(double t) const {
    for (const Frame &f : frames_) {
        if (t < f.start_ns) {
            return true;  // idle before this frame
        }
        if (t < f.end_ns) {
            const auto idx = static_cast<long>(std::floor((t - f.start_ns) / f.bit_ns + 1e-9));
            if (idx <= 0) {
                return false;  // start bit
            }
            if (idx <= f.data_bits) {
                return ((f.bits >> (idx - 1)) & 1U) != 0;
            }
            return true;  // stop bits
        }
    }
    return true;  // idle
}

double SerialLineReceiver::next_falling_edge(double from, double until) const {
    for (const Frame &f : frames_) {
        if (f.end_ns <= from) {
            continue;
        }
        if (f.start_ns > until) {
            return -1;
        }
        // The start bit follows a high line (idle or the last stop bit).
        if (f.start_ns >= from) {
            return f.start_ns;
        }
        // Inside the data: a 1 followed by a 0.
        for (int i = 2; i <= f.data_bits; ++i) {
            const double t = f.start_ns + i * f.bit_ns;
            if (t >= f.end_ns || t > until) {
                break;
            }
            if (t >= from && ((f.bits >> (i - 2)) & 1U) != 0 && ((f.bits >> (i - 1)) & 1U) == 0) {
                return t;
            }
        }
    }
    return -1;
}

bool SerialLineReceiver::vote(double bit_start) const {
    const double tr = 1e9 / baud_;
    int ones = 0;
    for (int s = 8; s <= 10; ++s) {
        ones += level(bit_start + s * tr / 16.0) ? 1 : 0;
    }
    return ones >= 2;
}

void SerialLineReceiver::process() {
    const auto now = static_cast<double>(kernel_.now());
    const double tr = 1e9 / baud_;
    for (;;) {
        const double e = next_falling_edge(hunt_from_, now);
        if (e < 0) {
            break;
        }
        // The edge is seen at the next of the receiver's 16 samples per bit.
        const double detect = e + tr / 16.0;
        // Data and parity, then the (first) stop bit.
        const int payload = format_.payload_bits();
        const double last_sample = detect + (payload + 1 + 10.0 / 16.0) * tr;
        if (last_sample > now) {
            // Not all of it is on the line yet. When the stop sample falls on
            // a frame the sender is still shifting, that frame's end calls
            // again; on an idle line, the sample time itself does.
            bool in_frame = false;
            for (const Frame &f : frames_) {
                in_frame = in_frame || (last_sample >= f.start_ns && last_sample < f.end_ns);
            }
            if (!in_frame && !event_pending_) {
                event_pending_ = true;
                event_ = kernel_.at(static_cast<Time>(std::ceil(last_sample)), [this] {
                    event_pending_ = false;
                    process();
                });
            }
            return;
        }
        if (vote(detect)) {
            hunt_from_ = e + tr / 16.0;  // a glitch, not a start bit
            continue;
        }
        std::uint32_t value = 0;
        for (int j = 1; j <= format_.data_bits; ++j) {
            value |= (vote(detect + j * tr) ? 1U : 0U) << (j - 1);
        }
        if (!vote(detect + (payload + 1) * tr)) {
            ++framing_errors_;
        }
        double sender_baud = baud_;
        for (const Frame &f : frames_) {
            if (e >= f.start_ns && e < f.end_ns) {
                sender_baud = 1e9 / f.bit_ns;
            }
        }
        hunt_from_ = last_sample;
        endpoint_.on_byte_from_mcu(static_cast<std::uint8_t>(value), kernel_.now(), sender_baud);
    }
    while (!frames_.empty() && frames_.front().end_ns < hunt_from_) {
        frames_.pop_front();
    }
}

}  // namespace sim
