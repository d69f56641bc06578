// GPIO ports, USART1 and SPI2 of the virtual MCU.
#include <cmath>

#include "sim/mcu.h"

namespace sim {

namespace {

// Replaces only the bits selected by mask: old 0x11223344, value 0xAABBCCDD and mask 0x0000FF00
// give 0x1122CC44. The register writes narrow the mask further to keep unimplemented bits
// unchanged.
std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
    return (old & ~mask) | (value & mask);
}

// Alternate function numbers as they appear in a pin's AFR field. A peripheral reaches its pin
// only while the pin is routed to the matching number.
constexpr int kAfUsart1 = 7;
constexpr int kAfSpi2 = 5;

}  // namespace

// ---------------------------------------------------------------- GPIO

GpioPort::GpioPort(Mcu &mcu, char name, std::uint32_t moder, std::uint32_t ospeedr,
                   std::uint32_t pupdr)
    : mcu_(mcu),
      name_(name),
      index_(name - 'A'),
      moder_reset_(moder),
      ospeedr_reset_(ospeedr),
      pupdr_reset_(pupdr) {}

// Restores the registers but keeps the external drive state and the registered hooks, since these
// belong to the circuit around the chip. Levels are recomputed last, so pins that change because
// of the reset are reported like other changes.
void GpioPort::reset() {
    moder_ = moder_reset_;
    otyper_ = 0;
    ospeedr_ = ospeedr_reset_;
    pupdr_ = pupdr_reset_;
    odr_ = 0;
    lckr_ = 0;
    afr_ = {};
    update_levels();
}

// Works out the level of all 16 pins from the registers and the external drive. It has no side
// effects; update_levels() stores the result and reports the differences.
std::uint32_t GpioPort::compute_levels() const {
    std::uint32_t levels = 0;
    for (int pin = 0; pin < 16; ++pin) {
        const std::uint32_t b = 1U << pin;
        bool level;
        const auto pull = (pupdr_ >> (2 * pin)) & 3U;
        // An external driver wins over the pull resistor. Without a driver, a pull-up reads high,
        // while a pull-down or a floating pin reads low.
        const bool outside = (ext_driven_ & b) != 0 ? (ext_level_ & b) != 0 : pull == 1U;
        switch (mode(pin)) {
            case PinMode::Output:
                // Open drain releases the line for a 1.
                level = ((otyper_ & b) != 0 && (odr_ & b) != 0) ? outside : (odr_ & b) != 0;
                break;
            case PinMode::Alternate:
                level = outside;
                if (index_ == 0 && pin == 9 && af(pin) == kAfUsart1) {
                    level = true;  // USART TX idles high (bit-level waveform not modelled)
                } else if (index_ == 1 && pin == 13 && af(pin) == kAfSpi2) {
                    // This level depends on a register of the SPI, not of the port, so Spi must
                    // call update_levels() whenever CR1 changes.
                    level = (mcu_.spi2_.cr1_ & 2U) != 0;  // SCK idles at CPOL
                }
                break;
            default:
                level = outside;
                break;
        }
        if (level) {
            levels |= b;
        }
    }
    return levels;
}

// Recomputes the levels and reports each pin that changed, lowest number first. Going from 0b0101
// to 0b0110 reports pin 0 low, then pin 1 high. Output hooks run only for pins in output mode,
// while pin_changed() is told about changes in all modes.
void GpioPort::update_levels() {
    const std::uint32_t now = compute_levels();
    std::uint32_t diff = now ^ levels_;
    // Stored before the callbacks run, so a hook that reads the port already sees the new levels.
    levels_ = now;
    while (diff != 0) {
        const int pin = __builtin_ctz(diff);
        diff &= diff - 1;
        const bool high = ((now >> pin) & 1U) != 0;
        if (mode(pin) == PinMode::Output) {
            for (const auto &h : hooks_[pin]) {
                h(high);
            }
        }
        mcu_.pin_changed(index_, pin, high);
    }
}

void GpioPort::drive(int pin, bool high) {
    const std::uint32_t b = 1U << pin;
    ext_driven_ |= b;
    ext_level_ = high ? (ext_level_ | b) : (ext_level_ & ~b);
    update_levels();
}

// The old bit in ext_level_ may stay, because it is ignored once the driven bit is clear. The pin
// then falls back to its pull resistor.
void GpioPort::release(int pin) {
    ext_driven_ &= ~(1U << pin);
    update_levels();
}

// The hook is not called with the present level; it first runs at the next change of the pin in
// output mode.
void GpioPort::on_output(int pin, LevelHook hook) {
    hooks_[pin].push_back(std::move(hook));
}

std::uint32_t GpioPort::read(std::uint32_t off) const {
    switch (off) {
        case 0x00:
            return moder_;
        case 0x04:
            return otyper_;
        case 0x08:
            return ospeedr_;
        case 0x0C:
            return pupdr_;
        case 0x10: {
            // Analog pins read 0 (their input Schmitt trigger is off).
            std::uint32_t analog = 0;
            for (int pin = 0; pin < 16; ++pin) {
                if (mode(pin) == PinMode::Analog) {
                    analog |= 1U << pin;
                }
            }
            return levels_ & ~analog;
        }
        case 0x14:
            return odr_;
        case 0x18:
            return 0;  // BSRR is write-only
        case 0x1C:
            return lckr_;
        case 0x20:
            return afr_[0];
        case 0x24:
            return afr_[1];
        default:
            return 0;
    }
}

void GpioPort::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    switch (off) {
        case 0x00:
            moder_ = merge(moder_, value, mask);
            break;
        case 0x04:
            otyper_ = merge(otyper_, value, mask & 0xFFFFU);
            break;
        case 0x08:
            ospeedr_ = merge(ospeedr_, value, mask);
            break;
        case 0x0C:
            pupdr_ = merge(pupdr_, value, mask);
            break;
        case 0x14:
            odr_ = merge(odr_, value, mask & 0xFFFFU);
            break;
        case 0x18: {
            // Set has priority over reset when both bits of a pin are written.
            const std::uint32_t v = value & mask;
            // Clearing first and setting second gives the set half its priority. Writing
            // 0x00030001 clears pins 0 and 1, then sets pin 0 again, so only pin 1 ends up low.
            odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFU);
            break;
        }
        case 0x1C:
            lckr_ = merge(lckr_, value, mask & 0x1FFFFU);
            break;
        case 0x20:
            afr_[0] = merge(afr_[0], value, mask);
            break;
        case 0x24:
            afr_[1] = merge(afr_[1], value, mask);
            break;
        default:
            // Offsets that change nothing, including the input register at 0x10, skip the level
            // update.
            return;
    }
    // Mode, output type, pull, output data and alternate function can each move a pin, so the
    // levels are recomputed after every accepted write.
    update_levels();
}

// ---------------------------------------------------------------- USART1

namespace {
// Status register flags. Those from kIdle to kTxe share their bit positions with the CR1 interrupt
// enables further down, so the two sets are easily mixed up.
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
constexpr std::uint32_t kM = 1U << 12;
constexpr std::uint32_t kUe = 1U << 13;
constexpr std::uint32_t kOver8 = 1U << 15;

constexpr std::uint32_t kEie = 1U << 0;  // CR3
constexpr std::uint32_t kDmar = 1U << 6;
constexpr std::uint32_t kErrors = kFe | kNf | kOre;

constexpr int kUsart1Irq = 37;
}  // namespace

// Returns the registers to their reset values and drops a byte being sent. The cancel is needed
// because the scheduled shift_done() would otherwise run against the fresh state. Injected bytes
// stay queued since their sender is outside the chip; they count as lost if they end before the
// receiver is set up again.
void Usart::reset() {
    if (shifting_) {
        mcu_.kernel_.cancel(tx_event_);
    }
    shifting_ = false;
    sr_ = kTxe | kTc;
    rdr_ = tdr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    sr_read_ = false;
    update_line();
}

bool Usart::enabled() const {
    return mcu_.usart1_clocked() && (cr1_ & kUe) != 0;
}

// Returns the bit rate from BRR and the APB2 clock, or 0 when there is no usable divider. Callers
// must check for 0 before dividing by it.
double Usart::baud() const {
    if (brr_ == 0) {
        return 0;
    }
    const double f = mcu_.pclk2_hz();
    if ((cr1_ & kOver8) == 0) {
        // BRR holds the divider in sixteenths, so it divides the clock directly: 16 MHz with BRR
        // 139 gives about 115108 baud.
        return f / static_cast<double>(brr_ & 0xFFFFU);  // f / (16 * USARTDIV)
    }
    // With 8x oversampling the fraction has only three bits. BRR 0x113 means 17 + 3/8 = 17.375,
    // and 16 MHz / (8 * 17.375) is again about 115108 baud. A non-zero BRR such as 8 can still
    // give a divider of 0, hence the second check.
    const double div = static_cast<double>((brr_ >> 4) & 0xFFFU) + (brr_ & 7U) / 8.0;
    return div > 0 ? f / (8.0 * div) : 0.0;
}

// Counts start, data and stop bits, so 8N1 gives 10. The table follows the encoding of the CR2
// stop field, where 1 means half a bit and 2 means two bits.
double Usart::frame_bits() const {
    static constexpr double kStop[4] = {1.0, 0.5, 2.0, 1.5};
    return 1.0 + ((cr1_ & kM) != 0 ? 9.0 : 8.0) + kStop[(cr2_ >> 12) & 3U];
}

// Derives the interrupt request from the flags and their enables. The request is a level, so this
// must run after each change to SR, CR1 or CR3, or the NVIC keeps seeing the old state. An overrun
// also raises it through RXNEIE, without the error enable.
void Usart::update_line() {
    const bool req = (((sr_ & (kRxne | kOre)) != 0) && (cr1_ & kRxneie) != 0) ||
                     ((sr_ & kTxe) != 0 && (cr1_ & kTxeie) != 0) ||
                     ((sr_ & kTc) != 0 && (cr1_ & kTcie) != 0) ||
                     ((sr_ & kIdle) != 0 && (cr1_ & kIdleie) != 0) ||
                     ((sr_ & kPe) != 0 && (cr1_ & kPeie) != 0) ||
                     // The error interrupt serves multibuffer (DMA) reception only.
                     ((sr_ & kErrors) != 0 && (cr3_ & (kEie | kDmar)) == (kEie | kDmar));
    mcu_.set_line(kUsart1Irq, req);
}

void Usart::start_shift(std::uint8_t byte) {
    shifting_ = true;
    shift_byte_ = byte;
    // The rate is fixed when the frame starts. A BRR change during the frame affects neither its
    // end time nor the rate reported to the endpoint.
    shift_baud_ = baud();
    if (shift_baud_ <= 0) {
        // shifting_ stays true without an event, so later data writes only fill tdr_ until a reset
        // or clearing UE ends the transfer.
        return;  // no bit clock: the byte never leaves
    }
    // A 10-bit frame at 115200 baud lasts 86806 ns.
    const auto dt = static_cast<Time>(std::llround(frame_bits() * 1e9 / shift_baud_));
    tx_event_ = mcu_.kernel_.after(dt, [this] { shift_done(); });
}

// Runs at the end of a sent frame: hands the byte over, then either starts the waiting one or
// finishes. If PA9 is not routed to the USART, the byte is dropped but the flags advance as usual,
// so firmware sees a normal transmission.
void Usart::shift_done() {
    if (endpoint_ != nullptr && mcu_.gpio_[0].routed(9, kAfUsart1)) {
        endpoint_->on_byte_from_mcu(shift_byte_, mcu_.kernel_.now(), shift_baud_);
    }
    // A clear TXE means that tdr_ holds an unsent byte. TC is set only when no further byte can
    // start, so it stays clear between back-to-back frames.
    if ((sr_ & kTxe) == 0 && enabled() && (cr1_ & kTe) != 0) {
        sr_ |= kTxe;  // the next byte moves from the data register into the shift register
        start_shift(static_cast<std::uint8_t>(tdr_));
    } else {
        shifting_ = false;
        sr_ |= kTc;
    }
    update_line();
}

std::uint8_t Usart::sample(std::uint8_t sent, double sender_baud, bool &framing,
                           bool &noise) const {
    // The receiver (16x oversampling) finds the start edge at its first sample
    // after it and then votes over its 8th, 9th and 10th samples of each of its
    // own bit times; the sender's line is read at those instants. Equal rates
    // read the byte exactly; about 4 % apart the last bits slip.
    const double tr = 1.0 / baud();
    const double ts = 1.0 / sender_baud;
    const int data_bits = (cr1_ & kM) != 0 ? 9 : 8;
    auto line = [&](double x) {
        // Turns a time since the start edge into the sender's bit number: 0 is the start bit, 1 to
        // 8 are the data bits from the lowest up. The small constant keeps a sample that falls on
        // a bit edge from being rounded down into the previous bit.
        const auto idx = static_cast<long>(std::floor(x / ts + 1e-9));
        if (idx <= 0) {
            return false;  // start bit
        }
        if (idx <= 8) {
            return ((sent >> (idx - 1)) & 1U) != 0;
        }
        return true;  // stop bit, then idle
    };
    const double detect = tr / 16.0;
    std::uint32_t value = 0;
    for (int j = 0; j <= data_bits + 1; ++j) {
        int ones = 0;
        for (int s = 8; s <= 10; ++s) {
            // For the last of 8 data bits the samples fall at 8.5625, 8.625 and 8.6875 receiver
            // bit times. Once the receiver's bit is about 3.6 % longer than the sender's, the
            // third sample reads the stop bit and marks noise. From about 4.3 % the second does
            // too, and the vote goes wrong.
            ones += line(detect + (j + s / 16.0) * tr) ? 1 : 0;
        }
        const bool bit = ones >= 2;
        if (ones != 0 && ones != 3) {
            noise = true;
        }
        if (j == 0) {
            // A start bit that votes high counts as noise; the frame is still received.
            noise = noise || bit;
        } else if (j <= data_bits) {
            value |= (bit ? 1U : 0U) << (j - 1);
        } else if (!bit) {
            // A low stop bit means a framing error. It can occur when the sender is much slower,
            // so that its last data bit, if 0, is still on the line.
            framing = true;
        }
    }
    // In 9-bit mode the ninth bit is read from the sender's stop bit, and the cast drops it.
    return static_cast<std::uint8_t>(value);
}

// Queues bytes from outside as consecutive 8N1 frames. They begin no earlier than now and not
// before the frames already queued have left the line, so separate calls never overlap. kNever as
// the start means as soon as possible.
void Usart::inject(const std::vector<std::uint8_t> &bytes, double baud, Time start) {
    Time s = start == kNever ? mcu_.kernel_.now() : start;
    s = std::max({s, line_free_at_, mcu_.kernel_.now()});
    const double frame_ns = 10.0 * 1e9 / baud;  // 8N1 at the sender
    // The time is summed as a double and rounded per byte, so rounding errors don't add up. At
    // 115200 baud the third frame starts at 173611 ns, whereas adding the rounded 86806 twice
    // would give 173612.
    double t = static_cast<double>(s);
    for (const std::uint8_t b : bytes) {
        rx_queue_.push_back(RxByte{static_cast<Time>(std::llround(t)), baud, b});
        t += frame_ns;
    }
    line_free_at_ = static_cast<Time>(std::llround(t));
    schedule_rx();
}

// Gives all bytes the same start, so their frames also end at the same instant. From the second
// byte on this causes an overrun unless the data register is read in between. The line counts as
// busy for a single frame.
void Usart::inject_together(const std::vector<std::uint8_t> &bytes, double baud) {
    const Time s = std::max(line_free_at_, mcu_.kernel_.now());
    for (const std::uint8_t b : bytes) {
        rx_queue_.push_back(RxByte{s, baud, b});
    }
    if (!bytes.empty()) {
        line_free_at_ = s + static_cast<Time>(std::llround(10.0 * 1e9 / baud));
    }
    schedule_rx();
}

void Usart::schedule_rx() {
    // Only the front of the queue has an event at a time. Without this check a second inject()
    // would schedule the same frame twice, and rx_frame_end() would take one byte too many.
    if (rx_scheduled_ || rx_queue_.empty()) {
        return;
    }
    const RxByte &f = rx_queue_.front();
    const Time end = f.start + static_cast<Time>(std::llround(10.0 * 1e9 / f.baud));
    rx_scheduled_ = true;
    rx_event_ = mcu_.kernel_.at(end, [this] { rx_frame_end(); });
}

// Receives the front frame when its stop bit ends, then schedules the next. Whether the USART is
// listening is decided at this moment, not at the start bit. The check for a non-zero baud rate
// also keeps sample() from dividing by zero.
void Usart::rx_frame_end() {
    rx_scheduled_ = false;
    const RxByte f = rx_queue_.front();
    rx_queue_.pop_front();
    const bool listening =
        enabled() && (cr1_ & kRe) != 0 && baud() > 0 && mcu_.gpio_[0].routed(10, kAfUsart1);
    if (!listening) {
        ++rx_lost_;
    } else {
        bool framing = false;
        bool noise = false;
        const std::uint8_t v = sample(f.byte, f.baud, framing, noise);
        const Time now = mcu_.kernel_.now();
        if ((sr_ & kRxne) != 0) {
            // The data register still holds the last byte, which stays; the
            // shift register's is lost.
            sr_ |= kOre;
            ++rx_lost_;
            // The hook gets the byte that was lost, not the one still in the data register.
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
            // A damaged byte is still delivered, and if it has both faults the hook is called
            // twice, framing first.
            if (error_hook_ && framing) {
                error_hook_(RxError::Framing, v, now);
            }
            if (error_hook_ && noise) {
                error_hook_(RxError::Noise, v, now);
            }
        }
        update_line();
    }
    schedule_rx();
}

// Reads have side effects as on the hardware, so looking at SR or DR through this method changes
// what the firmware sees next.
std::uint32_t Usart::read(std::uint32_t off) {
    switch (off) {
        case 0x00:
            // An SR read clears nothing by itself. It remembers the flags it showed, so that a
            // following DR read clears exactly those; a DR write in between cancels the sequence.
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
            // The first byte leaves TXE set, so firmware can write a second at once. That one
            // waits in tdr_ with TXE clear until shift_done() takes it. A further write before
            // then replaces the waiting byte. With TE off, the byte waits until a CR1 write turns
            // the transmitter on.
            if (!shifting_ && (cr1_ & kTe) != 0) {
                start_shift(static_cast<std::uint8_t>(tdr_));  // straight into the shift register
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
                    mcu_.kernel_.cancel(tx_event_);
                    shifting_ = false;
                }
                sr_ = (sr_ & ~(kRxne | kOre | kFe | kNf | kPe | kIdle)) | kTxe | kTc;
            } else if ((cr1_ & kTe) != 0 && !shifting_ && (sr_ & kTxe) == 0) {
                sr_ |= kTxe;
                start_shift(static_cast<std::uint8_t>(tdr_));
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

// Returns the recorded bytes without their times, in order of arrival.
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

// ---------------------------------------------------------------- SPI2

namespace {
// CR1 bits; the SR flags follow in a second group with their own numbering.
constexpr std::uint32_t kCpha = 1U << 0;
constexpr std::uint32_t kCpol = 1U << 1;
constexpr std::uint32_t kMstr = 1U << 2;
constexpr std::uint32_t kSpe = 1U << 6;
constexpr std::uint32_t kLsbFirst = 1U << 7;
constexpr std::uint32_t kSsi = 1U << 8;
constexpr std::uint32_t kSsm = 1U << 9;
constexpr std::uint32_t kDff = 1U << 11;

constexpr std::uint32_t kSpiRxne = 1U << 0;
constexpr std::uint32_t kSpiTxe = 1U << 1;
constexpr std::uint32_t kCrcErr = 1U << 4;
constexpr std::uint32_t kModf = 1U << 5;
constexpr std::uint32_t kOvr = 1U << 6;
constexpr std::uint32_t kBsy = 1U << 7;

constexpr int kSpi2Irq = 36;

// Mirrors the bit order by swapping nibbles, then pairs, then single bits: 0x01 becomes 0x10, 0x40
// and finally 0x80.
std::uint8_t reverse(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0U) >> 4 | (b & 0x0FU) << 4);
    b = static_cast<std::uint8_t>((b & 0xCCU) >> 2 | (b & 0x33U) << 2);
    b = static_cast<std::uint8_t>((b & 0xAAU) >> 1 | (b & 0x55U) << 1);
    return b;
}
}  // namespace

// A frame in progress is cancelled so that frame_done() can't deliver data after the reset. The
// port is updated after CR1 is cleared, because the idle level of SCK follows CPOL.
void Spi::reset() {
    if (busy_) {
        mcu_.kernel_.cancel(event_);
    }
    cr1_ = cr2_ = rx_ = tx_ = i2scfgr_ = 0;
    crcpr_ = 7;
    i2spr_ = 2;
    sr_ = kSpiTxe;
    tx_full_ = busy_ = dr_read_ = false;
    update_line();
    mcu_.gpio_[1].update_levels();
}

// Only a clocked and enabled master generates frames. In slave mode, written data just waits.
bool Spi::running() const {
    return mcu_.spi2_clocked() && (cr1_ & kSpe) != 0 && (cr1_ & kMstr) != 0;
}

double Spi::sck_hz() const {
    const unsigned br = (cr1_ >> 3) & 7U;
    // The three-bit field selects a divider from 2 to 256 in powers of two. A value of 2 divides
    // by 8, so 42 MHz gives 5.25 MHz.
    return mcu_.pclk1_hz() / static_cast<double>(2U << br);
}

void Spi::update_line() {
    const bool req = ((sr_ & kSpiRxne) != 0 && (cr2_ & (1U << 6)) != 0) ||
                     ((sr_ & kSpiTxe) != 0 && (cr2_ & (1U << 7)) != 0) ||
                     ((sr_ & (kOvr | kModf | kCrcErr)) != 0 && (cr2_ & (1U << 5)) != 0);
    mcu_.set_line(kSpi2Irq, req);
}

// Only sets the duration of the frame; the caller has to fill shift_. The bytes are exchanged with
// the device in frame_done(), when the last bit would have been clocked. Eight bits at 5.25 MHz
// take 1524 ns.
void Spi::start_frame() {
    busy_ = true;
    sr_ |= kBsy;
    const double bits = (cr1_ & kDff) != 0 ? 16.0 : 8.0;
    const auto dt = static_cast<Time>(std::llround(bits * 1e9 / sck_hz()));
    event_ = mcu_.kernel_.after(dt, [this] { frame_done(); });
}

// Exchanges one byte with the attached device, with bit 7 first on the wire. Without SCK the
// device is not called at all. With MOSI unrouted it still gets a byte, 0xFF, and with MISO
// unrouted it is clocked as usual but its answer is replaced by 0xFF.
std::uint8_t Spi::wire_exchange(std::uint8_t mosi) {
    GpioPort &b = mcu_.gpio_[1];
    if (device_ == nullptr || !b.routed(13, kAfSpi2)) {
        // No clock on the wire: nobody answers, MISO idles high.
        return 0xFF;
    }
    const std::uint8_t out = b.routed(15, kAfSpi2) ? mosi : 0xFF;
    // Modes 0 and 3 both sample on the rising edge, so mode 3 works with a mode-0 device and only
    // unequal CPHA and CPOL count as a mismatch.
    const bool mode_mismatch = ((cr1_ & kCpha) != 0) != ((cr1_ & kCpol) != 0);
    std::uint8_t dev_in = out;
    if (mode_mismatch) {
        // Modes 1 and 2 against a mode-0 device: each side samples while the
        // other shifts, so the bits arrive one place late.
        dev_in = static_cast<std::uint8_t>((last_mosi_bit_ ? 0x80U : 0U) | (out >> 1));
    }
    // Updated after dev_in is formed, since that needs the last bit of the previous byte. It is
    // also kept in matching modes, so a later mode change starts from the bit really sent last.
    last_mosi_bit_ = (out & 1U) != 0;
    const std::uint8_t miso = device_->exchange(dev_in, sck_hz());
    ++exchanged_;
    if (!b.routed(14, kAfSpi2)) {
        return 0xFF;
    }
    return mode_mismatch ? static_cast<std::uint8_t>((miso << 1) | 1U) : miso;
}

// Completes a frame: exchanges its bytes, stores the result and starts the waiting word if there
// is one.
void Spi::frame_done() {
    std::uint32_t received;
    const bool lsb = (cr1_ & kLsbFirst) != 0;
    if ((cr1_ & kDff) != 0) {
        const auto hi = static_cast<std::uint8_t>(shift_ >> 8);
        const auto lo = static_cast<std::uint8_t>(shift_);
        if (lsb) {
            // wire_exchange() sends bit 7 first, so LSB-first data is mirrored on the way out and
            // back, and the low byte goes first. The word 0x1234 goes out as 0x2C, then 0x48.
            const std::uint8_t r0 = reverse(wire_exchange(reverse(lo)));
            const std::uint8_t r1 = reverse(wire_exchange(reverse(hi)));
            received = static_cast<std::uint32_t>(r1) << 8 | r0;
        } else {
            const std::uint8_t r0 = wire_exchange(hi);
            const std::uint8_t r1 = wire_exchange(lo);
            received = static_cast<std::uint32_t>(r0) << 8 | r1;
        }
    } else {
        const auto b = static_cast<std::uint8_t>(shift_);
        received = lsb ? reverse(wire_exchange(reverse(b))) : wire_exchange(b);
    }
    if ((sr_ & kSpiRxne) != 0) {
        sr_ |= kOvr;  // the byte still waiting is kept; this one is lost
    } else {
        rx_ = received;
        sr_ |= kSpiRxne;
    }
    busy_ = false;
    // BSY stays set across back-to-back frames and drops only when none follows. If the SPI was
    // disabled during the frame, the waiting word remains in tx_ until a CR1 write enables the
    // master again.
    if (tx_full_ && running()) {
        tx_full_ = false;
        sr_ |= kSpiTxe;
        shift_ = tx_;
        start_frame();
    } else {
        sr_ &= ~kBsy;
    }
    update_line();
}

std::uint32_t Spi::read(std::uint32_t off) {
    switch (off) {
        case 0x00:
            return cr1_;
        case 0x04:
            return cr2_;
        case 0x08: {
            const std::uint32_t v = sr_;
            if (dr_read_ && (sr_ & kOvr) != 0) {
                // The value was copied before this, so the read that clears the overrun still
                // reports it.
                sr_ &= ~kOvr;  // DR then SR clears the overrun
                update_line();
            }
            dr_read_ = false;
            sr_read_after_dr_ = true;
            return v;
        }
        case 0x0C: {
            const std::uint32_t v = rx_;
            sr_ &= ~kSpiRxne;
            dr_read_ = true;
            update_line();
            return v;
        }
        case 0x10:
            return crcpr_;
        case 0x14:
        case 0x18:
            return 0;  // CRC not computed
        case 0x1C:
            return i2scfgr_;
        case 0x20:
            return i2spr_;
        default:
            return 0;
    }
}

void Spi::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    switch (off) {
        case 0x00: {
            if (sr_read_after_dr_ && (sr_ & kModf) != 0) {
                sr_ &= ~kModf;  // SR read then CR1 write clears the mode fault
            }
            cr1_ = merge(cr1_, value, mask & 0xFFFFU);
            // With software management the SSI bit stands in for the select pin. Otherwise PB12
            // decides, and it counts as high unless it is routed to the SPI.
            const bool nss_low = (cr1_ & kSsm) != 0 ? (cr1_ & kSsi) == 0
                                                    : (mcu_.gpio_[1].routed(12, kAfSpi2) &&
                                                       !mcu_.gpio_[1].pin_level(12));
            // Writing 0x0244 sets SSM, SPE and MSTR but not SSI, so the fault is raised and CR1
            // ends up as 0x0200. Writing 0x0344 also sets SSI and keeps the master running.
            if ((cr1_ & kMstr) != 0 && nss_low && (cr1_ & kSpe) != 0) {
                // A master that sees its slave select low faults and drops to slave.
                sr_ |= kModf;
                cr1_ &= ~(kMstr | kSpe);
            }
            // Starts a word that was written to DR before the master was enabled.
            if (running() && tx_full_ && !busy_) {
                tx_full_ = false;
                sr_ |= kSpiTxe;
                shift_ = tx_;
                start_frame();
            }
            mcu_.gpio_[1].update_levels();
            break;
        }
        case 0x04:
            cr2_ = merge(cr2_, value, mask & 0xF7U);
            break;
        case 0x08:
            sr_ &= value | ~(mask & kCrcErr);
            break;
        case 0x0C: {
            tx_ = value & mask & ((cr1_ & kDff) != 0 ? 0xFFFFU : 0xFFU);
            // If a frame is running or the master is off, the word waits with TXE clear. Writing
            // again before it is taken replaces it.
            if (running() && !busy_) {
                shift_ = tx_;  // straight into the shift register: TXE stays set
                start_frame();
            } else {
                tx_full_ = true;
                sr_ &= ~kSpiTxe;
            }
            break;
        }
        case 0x10:
            crcpr_ = merge(crcpr_, value, mask & 0xFFFFU);
            break;
        case 0x1C:
            i2scfgr_ = merge(i2scfgr_, value, mask & 0x0FBFU);
            break;
        case 0x20:
            i2spr_ = merge(i2spr_, value, mask & 0x03FFU);
            break;
        default:
            return;
    }
    update_line();
}

}  // namespace sim
