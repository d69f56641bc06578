// GPIO ports of the virtual MCU.
#include "sim/mcu/gpio.h"

namespace sim {

GpioPort::GpioPort(char name, std::uint32_t moder, std::uint32_t ospeedr, std::uint32_t pupdr)
    : name_(name), moder_reset_(moder), ospeedr_reset_(ospeedr), pupdr_reset_(pupdr) {
    GpioPort::reset();
}

void GpioPort::reset() {
    moder_ = moder_reset_;
    otyper_ = 0;
    ospeedr_ = ospeedr_reset_;
    pupdr_ = pupdr_reset_;
    odr_ = 0;
    lckr_ = 0;
    locked_ = false;
    key_step_ = 0;
    afr_ = {};
    update_levels();
}

std::uint32_t GpioPort::compute_levels() const {
    std::uint32_t levels = 0;
    for (int pin = 0; pin < 16; ++pin) {
        const std::uint32_t b = 1U << pin;
        bool level;
        const auto pull = (pupdr_ >> (2 * pin)) & 3U;
        const bool outside = (ext_driven_ & b) != 0 ? (ext_level_ & b) != 0 : pull == 1U;
        switch (mode(pin)) {
            case PinMode::Output:
                // Open drain releases the line for a 1.
                level = ((otyper_ & b) != 0 && (odr_ & b) != 0) ? outside : (odr_ & b) != 0;
                break;
            case PinMode::Alternate: {
                const auto fn = static_cast<std::uint16_t>(1U << af(pin));
                level = (af_driven_[pin] & fn) != 0 ? (af_level_[pin] & fn) != 0 : outside;
                break;
            }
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

void GpioPort::update_levels() {
    const std::uint32_t now = compute_levels();
    std::uint32_t diff = now ^ levels_;
    levels_ = now;
    // Analog pins read 0 in IDR (their input Schmitt trigger is off).
    std::uint32_t analog = 0;
    std::uint32_t outputs = 0;
    for (int pin = 0; pin < 16; ++pin) {
        if (mode(pin) == PinMode::Analog) {
            analog |= 1U << pin;
        }
        if (mode(pin) == PinMode::Output) {
            outputs |= 1U << pin;
        }
    }
    idr_ = now & ~analog;
    for (std::uint32_t d = outputs ^ outputs_; d != 0; d &= d - 1) {
        const int pin = __builtin_ctz(d);
        for (const auto &h : drive_hooks_[pin]) {
            h(((outputs >> pin) & 1U) != 0);
        }
    }
    outputs_ = outputs;
    while (diff != 0) {
        const int pin = __builtin_ctz(diff);
        diff &= diff - 1;
        const bool high = ((now >> pin) & 1U) != 0;
        if (mode(pin) == PinMode::Output) {
            for (const auto &h : hooks_[pin]) {
                h(high);
            }
        }
        if (pin_listener_) {
            pin_listener_(pin, high);
        }
    }
}

void GpioPort::drive(int pin, bool high) {
    const std::uint32_t b = 1U << pin;
    ext_driven_ |= b;
    ext_level_ = high ? (ext_level_ | b) : (ext_level_ & ~b);
    update_levels();
}

void GpioPort::release(int pin) {
    ext_driven_ &= ~(1U << pin);
    update_levels();
}

void GpioPort::drive_af(int pin, int af, bool high) {
    const auto fn = static_cast<std::uint16_t>(1U << af);
    af_driven_[pin] |= fn;
    af_level_[pin] = high ? (af_level_[pin] | fn) : (af_level_[pin] & ~fn);
    update_levels();
}

void GpioPort::on_output(int pin, LevelHook hook) {
    hooks_[pin].push_back(std::move(hook));
}

bool GpioPort::stable(std::uint32_t off, std::uint32_t &value) {
    if (off == 0x1C) {
        return false;  // LCKR: a read may end the key sequence
    }
    value = read(off);  // pin levels change only at an event or a write
    return true;
}

std::uint32_t GpioPort::read(std::uint32_t off) {
    switch (off) {
        case 0x00:
            return moder_;
        case 0x04:
            return otyper_;
        case 0x08:
            return ospeedr_;
        case 0x0C:
            return pupdr_;
        case 0x10:
            return idr_;
        case 0x14:
            return odr_;
        case 0x18:
            return 0;  // BSRR is write-only
        case 0x1C:
            if (key_step_ == 3) {
                locked_ = true;  // the read that ends the key sequence
                key_step_ = 0;
            }
            return (lckr_ & 0xFFFFU) | (locked_ ? 1U << 16 : 0U);
        case 0x20:
            return afr_[0];
        case 0x24:
            return afr_[1];
        default:
            return 0;
    }
}

void GpioPort::lock_key(std::uint32_t value) {
    // The key: LCKK 1, 0, 1 with the same LCK bits each time, then a read of
    // LCKR. Any other write aborts it (a write with LCKK 1 starts it again).
    const bool lckk = (value & (1U << 16)) != 0;
    const bool same = (value & 0xFFFFU) == (lckr_ & 0xFFFFU);
    if (key_step_ == 1 && !lckk && same) {
        key_step_ = 2;
    } else if (key_step_ == 2 && lckk && same) {
        key_step_ = 3;
    } else {
        key_step_ = lckk ? 1 : 0;
    }
    lckr_ = value & 0xFFFFU;
}

namespace {
/// A mask with `width` bits per pin for the pins in `pins`.
std::uint32_t spread(std::uint32_t pins, int width, int first_pin) {
    std::uint32_t m = 0;
    for (int i = 0; i < 32 / width; ++i) {
        if (((pins >> (first_pin + i)) & 1U) != 0) {
            m |= ((1U << width) - 1U) << (width * i);
        }
    }
    return m;
}
}  // namespace

void GpioPort::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    // A locked pin keeps its mode, type, speed, pull and alternate function.
    const std::uint32_t lk = locked_pins();
    switch (off) {
        case 0x00:
            moder_ = merge(moder_, value, mask & ~spread(lk, 2, 0));
            break;
        case 0x04:
            otyper_ = merge(otyper_, value, mask & 0xFFFFU & ~lk);
            break;
        case 0x08:
            ospeedr_ = merge(ospeedr_, value, mask & ~spread(lk, 2, 0));
            break;
        case 0x0C:
            pupdr_ = merge(pupdr_, value, mask & ~spread(lk, 2, 0));
            break;
        case 0x14:
            odr_ = merge(odr_, value, mask & 0xFFFFU);
            break;
        case 0x18: {
            // Set has priority over reset when both bits of a pin are written.
            const std::uint32_t v = value & mask;
            odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFU);
            break;
        }
        case 0x1C:
            if (!locked_) {
                lock_key(merge(lckr_, value, mask & 0x1FFFFU));
            }
            return;
        case 0x20:
            afr_[0] = merge(afr_[0], value, mask & ~spread(lk, 4, 0));
            break;
        case 0x24:
            afr_[1] = merge(afr_[1], value, mask & ~spread(lk, 4, 8));
            break;
        default:
            return;
    }
    update_levels();
}

}  // namespace sim
