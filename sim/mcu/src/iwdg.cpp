// The independent watchdog.
#include "sim/mcu/iwdg.h"

#include <cmath>

namespace sim {

namespace {

// Models the watchdog's down-counter without ticking it: a reload works out the whole timeout and
// schedules one kernel event at its end. Key writes start the counter, reload it or open PR and
// RLR, whose new values take part only from a reload made after their update time. Reloading and
// freezing both go through arm(), which replaces the pending event, so at most one is outstanding.
constexpr std::uint32_t kKeyReload = 0xAAAAU;
constexpr std::uint32_t kKeyAccess = 0x5555U;
constexpr std::uint32_t kKeyStart = 0xCCCCU;

Time lsi_periods(double n, double hz) {
    return static_cast<Time>(std::llround(n * 1e9 / hz));
}

}  // namespace

// The scheduled callback captures this, so it must not outlive the object.
Iwdg::~Iwdg() {
    if (armed_) {
        kernel_.cancel(event_);
    }
}

void Iwdg::reset() {
    if (armed_) {
        kernel_.cancel(event_);
        armed_ = false;
    }
    pr_ = pr_used_ = 0;
    rlr_ = rlr_used_ = 0xFFF;
    // Zero lies in the past, so SR reads as not busy. frozen_ is kept over a reset.
    pr_done_ = rlr_done_ = 0;
    unlocked_ = false;
    running_ = false;
    expiry_ = kNever;
    reloads_ = 0;
}

void Iwdg::settle() {
    // Values whose update has reached the counter's clock domain.
    const Time now = kernel_.now();
    if (now >= pr_done_) {
        pr_used_ = pr_;
    }
    if (now >= rlr_done_) {
        rlr_used_ = rlr_;
    }
}

Time Iwdg::period() const {
    // Codes 6 and 7 both divide by 256. Code 0 with RLR 0xFFF gives 4 * 4096 = 16384 periods, 512
    // ms at 32 kHz.
    const double div = 4.0 * static_cast<double>(1U << (pr_used_ > 6 ? 6 : pr_used_));
    return lsi_periods(div * (static_cast<double>(rlr_used_) + 1.0), lsi_hz_);
}

std::uint32_t Iwdg::read(std::uint32_t off) {
    switch (off) {
        case 0x04:
            return pr_;
        case 0x08:
            return rlr_;
        case 0x0C: {
            const Time now = kernel_.now();
            return (now < pr_done_ ? 1U : 0U) | (now < rlr_done_ ? 2U : 0U);
        }
        default:
            return 0;  // KR is write-only
    }
}

void Iwdg::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    const std::uint32_t v = value & mask;
    switch (off) {
        case 0x00: {
            const std::uint32_t key = v & 0xFFFFU;
            if (key == kKeyStart) {
                if (!running_) {
                    // Set before reload(), which does nothing while stopped. Only reset() clears
                    // it.
                    running_ = true;
                    if (start_listener_) {
                        start_listener_();
                    }
                }
                reload();
            } else if (key == kKeyReload) {
                reload();
            }
            // 0x5555 opens PR and RLR; every other key closes them.
            unlocked_ = key == kKeyAccess;
            return;
        }
        case 0x04:
            if (unlocked_) {
                pr_ = v & 7U;
                pr_done_ = kernel_.now() + lsi_periods(kUpdatePeriods, lsi_hz_);
            }
            return;
        case 0x08:
            if (unlocked_) {
                rlr_ = v & 0xFFFU;
                rlr_done_ = kernel_.now() + lsi_periods(kUpdatePeriods, lsi_hz_);
            }
            return;
        default:
            return;
    }
}

void Iwdg::reload() {
    if (!running_) {
        return;
    }
    settle();
    ++reloads_;
    loaded_at_ = kernel_.now();
    // While frozen, arm() schedules nothing and this full period waits for the release.
    frozen_left_ = period();
    arm();
}

void Iwdg::arm() {
    if (armed_) {
        kernel_.cancel(event_);
        armed_ = false;
    }
    if (!running_ || frozen_) {
        expiry_ = kNever;
        return;
    }
    expiry_ = kernel_.now() + frozen_left_;
    event_ = kernel_.at(expiry_, [this] {
        // Cleared before the listener runs, so a reset() or reload() from there does not cancel
        // the event already firing.
        armed_ = false;
        expiry_ = kNever;
        if (listener_) {
            listener_();
        }
    });
    armed_ = true;
}

void Iwdg::set_frozen(bool frozen) {
    if (frozen == frozen_) {
        return;
    }
    if (frozen && running_ && expiry_ != kNever) {
        // Must precede arm(), which overwrites expiry_. Frozen at 300 with expiry 500, 200 remain;
        // released at 1000, it expires at 1200.
        frozen_left_ = expiry_ - kernel_.now();  // what is left stays
    }
    frozen_ = frozen;
    arm();
}

void Iwdg::set_lsi_hz(double hz) {
    // An event already scheduled keeps its instant; the new rate counts from the next reload.
    lsi_hz_ = hz;
}

}  // namespace sim
