// SPI master.
#include "sim/mcu/spi.h"

#include <cmath>

#include "sim/mcu/nvic.h"

namespace sim {

namespace {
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

std::uint8_t reverse(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0U) >> 4 | (b & 0x0FU) << 4);
    b = static_cast<std::uint8_t>((b & 0xCCU) >> 2 | (b & 0x33U) << 2);
    b = static_cast<std::uint8_t>((b & 0xAAU) >> 1 | (b & 0x55U) << 1);
    return b;
}
}  // namespace

Spi::Spi(Kernel &k, IrqLine irq, Pins pins, int af) : kernel_(k), irq_(irq), pins_(pins), af_(af) {
    Spi::reset();
}

Spi::~Spi() {
    // The kernel may outlive this MCU: take back the event that points here.
    if (busy_) {
        kernel_.cancel(event_);
    }
}

void Spi::reset() {
    if (busy_) {
        kernel_.cancel(event_);
    }
    cr1_ = cr2_ = rx_ = tx_ = i2scfgr_ = 0;
    crcpr_ = 7;
    i2spr_ = 2;
    sr_ = kSpiTxe;
    tx_full_ = busy_ = dr_read_ = false;
    update_line();
    drive_sck();
}

void Spi::drive_sck() {
    pins_.sck.drive_af(af_, (cr1_ & kCpol) != 0);  // SCK idles at CPOL
}

bool Spi::running() const {
    return clock().enabled() && (cr1_ & kSpe) != 0 && (cr1_ & kMstr) != 0;
}

double Spi::sck_hz() const {
    const unsigned br = (cr1_ >> 3) & 7U;
    return clock().hz() / static_cast<double>(2U << br);
}

void Spi::update_line() {
    const bool req = ((sr_ & kSpiRxne) != 0 && (cr2_ & (1U << 6)) != 0) ||
                     ((sr_ & kSpiTxe) != 0 && (cr2_ & (1U << 7)) != 0) ||
                     ((sr_ & (kOvr | kModf | kCrcErr)) != 0 && (cr2_ & (1U << 5)) != 0);
    irq_.set(req);
}

void Spi::start_frame() {
    busy_ = true;
    sr_ |= kBsy;
    const double bits = (cr1_ & kDff) != 0 ? 16.0 : 8.0;
    const auto dt = static_cast<Time>(std::llround(bits * 1e9 / sck_hz()));
    event_ = kernel_.after(dt, [this] { frame_done(); });
}

std::uint8_t Spi::wire_exchange(std::uint8_t mosi) {
    if (device_ == nullptr || !pins_.sck.routed(af_)) {
        // No clock on the wire: nobody answers, MISO idles high.
        return 0xFF;
    }
    const std::uint8_t out = pins_.mosi.routed(af_) ? mosi : 0xFF;
    // A device with its own clock edges sees the mode as it is; another is
    // taken as a mode-0 device.
    const bool own_edges = device_->clock_mode((cr1_ & kCpol) != 0, (cr1_ & kCpha) != 0);
    const bool mode_mismatch = !own_edges && ((cr1_ & kCpha) != 0) != ((cr1_ & kCpol) != 0);
    std::uint8_t dev_in = out;
    if (mode_mismatch) {
        // Modes 1 and 2 against a mode-0 device: each side samples while the
        // other shifts, so the bits arrive one place late.
        dev_in = static_cast<std::uint8_t>((last_mosi_bit_ ? 0x80U : 0U) | (out >> 1));
    }
    last_mosi_bit_ = (out & 1U) != 0;
    const std::uint8_t miso = device_->exchange(dev_in, sck_hz());
    ++exchanged_;
    if (!pins_.miso.routed(af_)) {
        return 0xFF;
    }
    return mode_mismatch ? static_cast<std::uint8_t>((miso << 1) | 1U) : miso;
}

void Spi::frame_done() {
    std::uint32_t received;
    const bool lsb = (cr1_ & kLsbFirst) != 0;
    if ((cr1_ & kDff) != 0) {
        const auto hi = static_cast<std::uint8_t>(shift_ >> 8);
        const auto lo = static_cast<std::uint8_t>(shift_);
        if (lsb) {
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

bool Spi::stable(std::uint32_t off, std::uint32_t &value) {
    switch (off) {
        case 0x08:
            // Once read, SR reads again alike: no DR read before it, so no
            // overrun to clear, and the MODF sequence already begun.
            if (dr_read_ || !sr_read_after_dr_) {
                return false;
            }
            value = sr_;
            return true;
        case 0x0C:
            return false;  // DR: a read clears RXNE
        default:
            value = read(off);
            return true;
    }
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
            const bool nss_low = (cr1_ & kSsm) != 0 ? (cr1_ & kSsi) == 0
                                                    : (pins_.nss.routed(af_) && !pins_.nss.level());
            if ((cr1_ & kMstr) != 0 && nss_low && (cr1_ & kSpe) != 0) {
                // A master that sees its slave select low faults and drops to slave.
                sr_ |= kModf;
                cr1_ &= ~(kMstr | kSpe);
            }
            if (running() && tx_full_ && !busy_) {
                tx_full_ = false;
                sr_ |= kSpiTxe;
                shift_ = tx_;
                start_frame();
            }
            drive_sck();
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
