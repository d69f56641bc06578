// USART in asynchronous mode.
#include "sim/mcu/usart.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "sim/mcu/nvic.h"

namespace sim {

namespace {
constexpr std::uint32_t kPe = 1U << 0;
constexpr std::uint32_t kFe = 1U << 1;
constexpr std::uint32_t kNf = 1U << 2;
constexpr std::uint32_t kOre = 1U << 3;
constexpr std::uint32_t kIdle = 1U << 4;
constexpr std::uint32_t kRxne = 1U << 5;
constexpr std::uint32_t kTc = 1U << 6;
constexpr std::uint32_t kTxe = 1U << 7;

constexpr std::uint32_t kRe = 1U << 2;
constexpr std::uint32_t kTe = 1U << 3;
constexpr std::uint32_t kIdleie = 1U << 4;
constexpr std::uint32_t kRxneie = 1U << 5;
constexpr std::uint32_t kTcie = 1U << 6;
constexpr std::uint32_t kTxeie = 1U << 7;
constexpr std::uint32_t kPeie = 1U << 8;
constexpr std::uint32_t kPs = 1U << 9;
constexpr std::uint32_t kPce = 1U << 10;
constexpr std::uint32_t kM = 1U << 12;
constexpr std::uint32_t kUe = 1U << 13;
constexpr std::uint32_t kOver8 = 1U << 15;

constexpr std::uint32_t kEie = 1U << 0;  // CR3
constexpr std::uint32_t kDmar = 1U << 6;
constexpr std::uint32_t kErrors = kFe | kNf | kOre;
}  // namespace

Usart::Usart(Kernel &k, IrqLine irq, Pin tx, Pin rx, int af)
    : kernel_(k), irq_(irq), tx_(tx), rx_(rx), af_(af) {
    // TX idles high (the bit-level waveform is not drawn on the pin).
    tx_.drive_af(af_, true);
    Usart::reset();
}

Usart::~Usart() {
    // The kernel may outlive this MCU: take back the events that point here.
    if (shifting_) {
        kernel_.cancel(tx_event_);
    }
    if (rx_scheduled_) {
        kernel_.cancel(rx_event_);
    }
    cancel_idle();
}

void Usart::cancel_idle() {
    if (idle_scheduled_) {
        kernel_.cancel(idle_event_);
        idle_scheduled_ = false;
    }
}

void Usart::arm_idle() {
    // IDLE: after a received byte, a whole frame of idle line. It is not set
    // again before another byte has set RXNE.
    cancel_idle();
    idle_at_ = kernel_.now() + static_cast<Time>(std::llround(frame_bits() * 1e9 / baud()));
    if (!rx_queue_.empty() && rx_queue_.front().start < idle_at_) {
        return;  // the next start bit comes first
    }
    idle_scheduled_ = true;
    idle_event_ = kernel_.at(idle_at_, [this] {
        idle_scheduled_ = false;
        if (enabled() && (cr1_ & kRe) != 0) {
            sr_ |= kIdle;
            update_line();
        }
    });
}

void Usart::attach(SerialEndpoint *endpoint, double baud, LineFormat format) {
    line_rx_.reset();
    if (endpoint != nullptr) {
        line_rx_ = std::make_unique<SerialLineReceiver>(kernel_, *endpoint, baud, format);
    }
}

void Usart::reset() {
    cancel_idle();
    if (shifting_) {
        kernel_.cancel(tx_event_);
        if (line_rx_) {
            line_rx_->cut();
        }
    }
    shifting_ = false;
    sr_ = kTxe | kTc;
    rdr_ = tdr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    sr_read_ = false;
    update_line();
}

bool Usart::enabled() const {
    return clock().enabled() && (cr1_ & kUe) != 0;
}

double Usart::baud() const {
    if (brr_ == 0) {
        return 0;
    }
    const double f = clock().hz();
    if ((cr1_ & kOver8) == 0) {
        return f / static_cast<double>(brr_ & 0xFFFFU);  // f / (16 * USARTDIV)
    }
    const double div = static_cast<double>((brr_ >> 4) & 0xFFFU) + (brr_ & 7U) / 8.0;
    return div > 0 ? f / (8.0 * div) : 0.0;
}

double Usart::frame_bits() const {
    static constexpr double kStop[4] = {1.0, 0.5, 2.0, 1.5};
    return 1.0 + ((cr1_ & kM) != 0 ? 9.0 : 8.0) + kStop[(cr2_ >> 12) & 3U];
}

void Usart::update_line() {
    const bool req = (((sr_ & (kRxne | kOre)) != 0) && (cr1_ & kRxneie) != 0) ||
                     ((sr_ & kTxe) != 0 && (cr1_ & kTxeie) != 0) ||
                     ((sr_ & kTc) != 0 && (cr1_ & kTcie) != 0) ||
                     ((sr_ & kIdle) != 0 && (cr1_ & kIdleie) != 0) ||
                     ((sr_ & kPe) != 0 && (cr1_ & kPeie) != 0) ||
                     // The error interrupt serves multibuffer (DMA) reception only.
                     ((sr_ & kErrors) != 0 && (cr3_ & (kEie | kDmar)) == (kEie | kDmar));
    irq_.set(req);
}

void Usart::start_shift(std::uint32_t data) {
    shifting_ = true;
    shift_baud_ = baud();
    if (shift_baud_ <= 0) {
        return;  // no bit clock: the byte never leaves
    }
    if (line_rx_ && tx_.routed(af_)) {
        // The frame on the line: 8 or 9 data bits, the last one replaced by
        // the parity bit when parity is on.
        const int bits = (cr1_ & kM) != 0 ? 9 : 8;
        std::uint32_t word = data & ((1U << bits) - 1U);
        if ((cr1_ & kPce) != 0) {
            const std::uint32_t top = 1U << (bits - 1);
            const auto ones = static_cast<unsigned>(__builtin_popcount(word & (top - 1U)));
            const bool odd = (cr1_ & kPs) != 0;
            word = (word & (top - 1U)) | ((((ones & 1U) != 0) != odd) ? top : 0U);
        }
        static constexpr double kStop[4] = {1.0, 0.5, 2.0, 1.5};
        line_rx_->frame(shift_baud_, word, bits, kStop[(cr2_ >> 12) & 3U]);
    }
    const auto dt = static_cast<Time>(std::llround(frame_bits() * 1e9 / shift_baud_));
    tx_event_ = kernel_.after(dt, [this] { shift_done(); });
}

void Usart::shift_done() {
    if (line_rx_) {
        line_rx_->process();
    }
    if ((sr_ & kTxe) == 0 && enabled() && (cr1_ & kTe) != 0) {
        sr_ |= kTxe;  // the next byte moves from the data register into the shift register
        start_shift(tdr_);
    } else {
        shifting_ = false;
        sr_ |= kTc;
    }
    update_line();
}

std::uint8_t Usart::sample(std::uint32_t payload, int payload_bits, double sender_baud,
                           bool &framing, bool &noise) const {
    // The receiver (16x oversampling) finds the start edge at its first sample
    // after it and then votes over its 8th, 9th and 10th samples of each of its
    // own bit times; the sender's line is read at those instants. Equal rates
    // read the byte exactly; about 4 % apart the last bits slip.
    const double tr = 1.0 / baud();
    const double ts = 1.0 / sender_baud;
    const int data_bits = (cr1_ & kM) != 0 ? 9 : 8;
    auto line = [&](double x) {
        const auto idx = static_cast<long>(std::floor(x / ts + 1e-9));
        if (idx <= 0) {
            return false;  // start bit
        }
        if (idx <= payload_bits) {
            return ((payload >> (idx - 1)) & 1U) != 0;
        }
        return true;  // stop bit, then idle
    };
    const double detect = tr / 16.0;
    std::uint32_t value = 0;
    for (int j = 0; j <= data_bits + 1; ++j) {
        int ones = 0;
        for (int s = 8; s <= 10; ++s) {
            ones += line(detect + (j + s / 16.0) * tr) ? 1 : 0;
        }
        const bool bit = ones >= 2;
        if (ones != 0 && ones != 3) {
            noise = true;
        }
        if (j == 0) {
            noise = noise || bit;
        } else if (j <= data_bits) {
            value |= (bit ? 1U : 0U) << (j - 1);
        } else if (!bit) {
            framing = true;
        }
    }
    return static_cast<std::uint8_t>(value);
}

void Usart::inject(const std::vector<std::uint8_t> &bytes, double baud, Time start,
                   LineFormat format) {
    // A start the last interrupt point has just passed still holds while the
    // first frame has not ended.
    const double frame_ns = format.frame_bits() * 1e9 / baud;
    const auto frame = static_cast<Time>(std::llround(frame_ns));
    Time s = start == kNever ? kernel_.now() : start;
    if (s + frame <= kernel_.now()) {
        s = kernel_.now();
    }
    s = std::max(s, line_free_at_);
    double t = static_cast<double>(s);
    for (const std::uint8_t b : bytes) {
        rx_queue_.push_back(RxByte{static_cast<Time>(std::llround(t)), baud, b, format.payload(b),
                                   format.payload_bits(), format.frame_bits()});
        t += frame_ns;
    }
    line_free_at_ = static_cast<Time>(std::llround(t));
    if (idle_scheduled_ && !rx_queue_.empty() && rx_queue_.front().start < idle_at_) {
        cancel_idle();  // a start bit before the line was idle for a frame
    }
    schedule_rx();
}

void Usart::inject_together(const std::vector<std::uint8_t> &bytes, double baud) {
    const Time s = std::max(line_free_at_, kernel_.now());
    for (const std::uint8_t b : bytes) {
        rx_queue_.push_back(RxByte{s, baud, b, b, 8, 10});
    }
    if (!bytes.empty()) {
        line_free_at_ = s + static_cast<Time>(std::llround(10.0 * 1e9 / baud));
    }
    schedule_rx();
}

void Usart::schedule_rx() {
    if (rx_scheduled_ || rx_queue_.empty()) {
        return;
    }
    const RxByte &f = rx_queue_.front();
    const Time end = f.start + static_cast<Time>(std::llround(f.frame_bits * 1e9 / f.baud));
    rx_scheduled_ = true;
    rx_event_ = kernel_.at(end, [this] { rx_frame_end(); });
}

void Usart::rx_frame_end() {
    rx_scheduled_ = false;
    const RxByte f = rx_queue_.front();
    rx_queue_.pop_front();
    const bool listening = enabled() && (cr1_ & kRe) != 0 && baud() > 0 && rx_.routed(af_);
    if (!listening) {
        ++rx_lost_;
    } else {
        bool framing = false;
        bool noise = false;
        const std::uint8_t v = sample(f.payload, f.payload_bits, f.baud, framing, noise);
        const Time now = kernel_.now();
        if ((sr_ & kRxne) != 0) {
            // The data register still holds the last byte, which stays; the
            // shift register's is lost.
            sr_ |= kOre;
            ++rx_lost_;
            if (error_hook_) {
                error_hook_(RxError::Overrun, v, now);
            }
        } else {
            rdr_ = v;
            sr_ |= kRxne;
            // FE and NF come with the byte they concern and stay set until
            // the SR-then-DR sequence clears them.
            if (framing) {
                sr_ |= kFe;
            }
            if (noise) {
                sr_ |= kNf;
            }
            if (error_hook_ && framing) {
                error_hook_(RxError::Framing, v, now);
            }
            if (error_hook_ && noise) {
                error_hook_(RxError::Noise, v, now);
            }
        }
        update_line();
        arm_idle();
    }
    schedule_rx();
}

bool Usart::stable(std::uint32_t off, std::uint32_t &value) {
    switch (off) {
        case 0x00:
            // Once read, SR reads again alike until a flag changes: the
            // flags a following DR read clears are those already seen.
            if (!sr_read_ || sr_seen_ != sr_) {
                return false;
            }
            value = sr_;
            return true;
        case 0x04:
            return false;  // DR: a read clears RXNE and the flags SR showed
        default:
            value = read(off);
            return true;
    }
}

std::uint32_t Usart::read(std::uint32_t off) {
    switch (off) {
        case 0x00:
            sr_read_ = true;
            sr_seen_ = sr_;
            return sr_;
        case 0x04: {
            const std::uint32_t v = rdr_;
            sr_ &= ~kRxne;
            if (sr_read_) {
                // SR then DR clears the error flags and IDLE that the SR read
                // showed; an overrun between the two reads stays flagged.
                sr_ &= ~(sr_seen_ & (kPe | kFe | kNf | kOre | kIdle));
            }
            sr_read_ = false;
            update_line();
            return v;
        }
        case 0x08:
            return brr_;
        case 0x0C:
            return cr1_;
        case 0x10:
            return cr2_;
        case 0x14:
            return cr3_;
        case 0x18:
            return gtpr_;
        default:
            return 0;
    }
}

void Usart::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    switch (off) {
        case 0x00:
            // rc_w0 on RXNE, TC, LBD, CTS; the other flags are read-only.
            sr_ &= value | ~(mask & 0x360U);
            break;
        case 0x04: {
            tdr_ = value & mask & 0x1FFU;
            sr_ &= ~kTc;
            sr_read_ = false;
            if ((cr1_ & kUe) == 0) {
                break;  // a disabled USART ignores the data register
            }
            if (!shifting_ && (cr1_ & kTe) != 0) {
                start_shift(tdr_);  // straight into the shift register
            } else {
                sr_ &= ~kTxe;
            }
            break;
        }
        case 0x08:
            brr_ = merge(brr_, value, mask & 0xFFFFU);
            break;
        case 0x0C: {
            cr1_ = merge(cr1_, value, mask & 0xBFFFU);
            if ((cr1_ & kUe) == 0) {
                // Disabling stops the transfer in progress.
                if (shifting_) {
                    kernel_.cancel(tx_event_);
                    shifting_ = false;
                    if (line_rx_) {
                        line_rx_->cut();
                    }
                }
                sr_ = (sr_ & ~(kRxne | kOre | kFe | kNf | kPe | kIdle)) | kTxe | kTc;
                cancel_idle();
            } else if ((cr1_ & kTe) != 0 && !shifting_ && (sr_ & kTxe) == 0) {
                sr_ |= kTxe;
                start_shift(tdr_);
            }
            break;
        }
        case 0x10:
            cr2_ = merge(cr2_, value, mask & 0x7F7FU);
            break;
        case 0x14:
            cr3_ = merge(cr3_, value, mask & 0x0FFFU);
            break;
        case 0x18:
            gtpr_ = merge(gtpr_, value, mask & 0xFFFFU);
            break;
        default:
            return;
    }
    update_line();
}

std::vector<std::uint8_t> MemorySerial::data() const {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    for (const auto &b : bytes) {
        out.push_back(b.second);
    }
    return out;
}

void MemorySerial::on_byte_from_mcu(std::uint8_t byte, Time t, double /*baud*/) {
    bytes.emplace_back(t, byte);
}

}  // namespace sim
