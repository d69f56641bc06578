// General-purpose timer: computed update events of the time base.
#include "sim/mcu/timer.h"

#include <algorithm>
#include <cmath>

#include "sim/mcu/nvic.h"

namespace sim {

namespace {
constexpr std::uint32_t kCen = 1U << 0;
constexpr std::uint32_t kUdis = 1U << 1;
constexpr std::uint32_t kUrs = 1U << 2;
constexpr std::uint32_t kOpm = 1U << 3;
constexpr std::uint32_t kDir = 1U << 4;
constexpr std::uint32_t kArpe = 1U << 7;
constexpr std::uint32_t kUif = 1U << 0;

Time round_up(double t) {
    // Tiny tolerance so that exact multiples stay exact despite rounding.
    return static_cast<Time>(std::ceil(t - 1e-6));
}
}  // namespace

GeneralTimer::GeneralTimer(Kernel &k, ComputedEvents &events, IrqLine irq)
    : Source(events), kernel_(k), irq_(irq) {
    clock().on_change([this] { clock_changed(); });
}

void GeneralTimer::reset() {
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = psc_ = dcr_ = or_ = 0;
    arr_ = 0xFFFFFFFFU;
    ccr_ = {};
    psc_active_ = 0;
    arr_active_ = 0xFFFFFFFFU;
    cnt_ = 0;
    running_ = false;
    origin_ = tick_ns_ = next_exact_ = 0;
    steady_period_ = 0;
    steady_period_exact_ = 0;
    set_due(kNever);
    update_line();
}

void GeneralTimer::clock_changed() {
    // The counter counts so far at the old clock, from now on at the new.
    if (running_) {
        freeze();
    }
    if ((cr1_ & kCen) != 0 && clock().enabled()) {
        start();
    }
}

std::uint32_t GeneralTimer::count() const {
    if (!running_ || tick_ns_ <= 0) {
        return cnt_;
    }
    const double elapsed_ns = static_cast<double>(kernel_.now()) - origin_;
    const auto ticks =
        static_cast<std::uint64_t>(std::floor(std::max(0.0, elapsed_ns) / tick_ns_ + 1e-9));
    if ((cr1_ & kDir) != 0) {
        return ticks >= cnt_ ? 0U : cnt_ - static_cast<std::uint32_t>(ticks);
    }
    return static_cast<std::uint32_t>(cnt_ + ticks);
}

void GeneralTimer::start() {
    const double hz = clock().hz();
    if (hz <= 0) {
        return;
    }
    running_ = true;
    origin_ = static_cast<double>(kernel_.now());
    tick_ns_ = (static_cast<double>(psc_active_) + 1.0) * 1e9 / hz;
    double ticks;
    if ((cr1_ & kDir) != 0) {
        ticks = static_cast<double>(cnt_) + 1.0;  // down to 0, then underflow
    } else if (cnt_ <= arr_active_) {
        ticks = static_cast<double>(arr_active_) - cnt_ + 1.0;  // up to ARR, then overflow
    } else {
        // Above ARR: the counter runs round the 32 bits before it meets ARR.
        ticks = 4294967296.0 - cnt_ + static_cast<double>(arr_active_) + 1.0;
    }
    next_exact_ = origin_ + ticks * tick_ns_;
    set_due(round_up(next_exact_));
    note_period();
}

void GeneralTimer::note_period() {
    const double period = (static_cast<double>(arr_active_) + 1.0) * tick_ns_;
    const bool whole = period >= 1.0 && period < 1e15 && period == std::floor(period) &&
                       next_exact_ == std::floor(next_exact_) && next_exact_ < 1e15;
    steady_period_ = whole ? static_cast<Time>(period) : 0;
    steady_period_exact_ = period;
}

void GeneralTimer::freeze() {
    if (running_) {
        catch_up(kernel_.now());
        cnt_ = count();
    }
    running_ = false;
    set_due(kNever);
    steady_period_ = 0;
}

void GeneralTimer::update_event() {
    // Called at the time of an overflow/underflow (next_exact_).
    if (steady_period_ != 0 && (cr1_ & (kUdis | kOpm)) == 0 && psc_ == psc_active_ &&
        arr_ == arr_active_) {
        // The board's tick: nothing to reload, the clock as it was, whole ns.
        // The same sums as below, without the divisions and the rounding.
        sr_ |= kUif;
        cnt_ = (cr1_ & kDir) != 0 ? arr_active_ : 0U;
        origin_ = next_exact_;
        next_exact_ = origin_ + steady_period_exact_;
        set_due(due() + steady_period_);
        return;
    }
    const bool udis = (cr1_ & kUdis) != 0;
    if (!udis) {
        psc_active_ = psc_;
        arr_active_ = arr_;
        sr_ |= kUif;
    }
    cnt_ = (cr1_ & kDir) != 0 ? arr_active_ : 0U;
    origin_ = next_exact_;
    tick_ns_ = (static_cast<double>(psc_active_) + 1.0) * 1e9 / clock().hz();
    if (!udis && (cr1_ & kOpm) != 0) {
        cr1_ &= ~kCen;  // one-pulse mode: the counter stops at the update
        running_ = false;
        set_due(kNever);
        steady_period_ = 0;
        return;
    }
    next_exact_ = origin_ + (static_cast<double>(arr_active_) + 1.0) * tick_ns_;
    set_due(round_up(next_exact_));
    note_period();
}

void GeneralTimer::catch_up(Time now) {
    while (running_ && due() <= now) {
        update_event();
        if (running_ && due() <= now && psc_ == psc_active_ && arr_ == arr_active_) {
            // Several updates went by unseen (the CPU was busy or masked): they
            // collapse into the one flag, as on silicon.
            const double period = (static_cast<double>(arr_active_) + 1.0) * tick_ns_;
            const double k = std::floor((static_cast<double>(now) - next_exact_) / period);
            if (k > 0) {
                origin_ += k * period;
                next_exact_ += k * period;
                set_due(round_up(next_exact_));
                note_period();
            }
        }
    }
    update_line();
}

bool GeneralTimer::stable(std::uint32_t off, std::uint32_t &value) {
    if (off == 0x24) {
        return false;  // CNT runs
    }
    value = read(off);  // flags change at the computed update events
    return true;
}

std::uint32_t GeneralTimer::read(std::uint32_t off) {
    switch (off) {
        case 0x00:
            return cr1_;
        case 0x04:
            return cr2_;
        case 0x08:
            return smcr_;
        case 0x0C:
            return dier_;
        case 0x10:
            return sr_;
        case 0x14:
            return 0;  // EGR is write-only
        case 0x18:
            return ccmr1_;
        case 0x1C:
            return ccmr2_;
        case 0x20:
            return ccer_;
        case 0x24:
            return count();
        case 0x28:
            return psc_;
        case 0x2C:
            return arr_;
        case 0x34:
        case 0x38:
        case 0x3C:
        case 0x40:
            return ccr_[(off - 0x34) / 4];
        case 0x48:
            return dcr_;
        case 0x50:
            return or_;
        default:
            return 0;
    }
}

void GeneralTimer::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    switch (off) {
        case 0x00: {
            const std::uint32_t old = cr1_;
            const std::uint32_t nv = merge(old, value, mask & 0x3FFU);
            if ((old & kCen) != 0) {
                freeze();
            }
            cr1_ = nv;
            if ((nv & kCen) != 0) {
                start();
            }
            break;
        }
        case 0x04:
            cr2_ = merge(cr2_, value, mask & 0xF8U);
            break;
        case 0x08:
            smcr_ = merge(smcr_, value, mask & 0xFFF7U);
            break;
        case 0x0C:
            dier_ = merge(dier_, value, mask & 0x5F5FU);
            break;
        case 0x10:
            // rc_w0: writing 0 clears a flag, writing 1 leaves it.
            sr_ &= value | ~(mask & 0x1E5FU);
            break;
        case 0x14: {
            const std::uint32_t v = value & mask;
            if ((v & 1U) != 0) {
                // UG re-initialises the counter and the prescaler's counter.
                // The update event it makes loads PSC and ARR into their
                // shadows and (without URS) sets UIF; with UDIS there is no
                // update event, so the shadows keep their values.
                const bool was = running_;
                freeze();
                if ((cr1_ & kUdis) == 0) {
                    psc_active_ = psc_;
                    arr_active_ = arr_;
                    if ((cr1_ & kUrs) == 0) {
                        sr_ |= kUif;
                    }
                }
                cnt_ = (cr1_ & kDir) != 0 ? arr_active_ : 0U;
                if (was) {
                    start();
                }
            }
            sr_ |= v & 0x1EU;  // CCxG set their flags
            break;
        }
        case 0x18:
            ccmr1_ = merge(ccmr1_, value, mask & 0xFFFFU);
            break;
        case 0x1C:
            ccmr2_ = merge(ccmr2_, value, mask & 0xFFFFU);
            break;
        case 0x20:
            ccer_ = merge(ccer_, value, mask & 0xBBBBU);
            break;
        case 0x24: {
            const bool was = running_;
            freeze();
            cnt_ = merge(cnt_, value, mask);
            if (was) {
                start();
            }
            break;
        }
        case 0x28:
            psc_ = merge(psc_, value, mask & 0xFFFFU);  // takes effect at the next update
            break;
        case 0x2C: {
            arr_ = merge(arr_, value, mask);
            if ((cr1_ & kArpe) == 0) {
                const bool was = running_;
                freeze();
                arr_active_ = arr_;
                if (was) {
                    start();
                }
            }
            break;
        }
        case 0x34:
        case 0x38:
        case 0x3C:
        case 0x40:
            ccr_[(off - 0x34) / 4] = merge(ccr_[(off - 0x34) / 4], value, mask);
            break;
        case 0x48:
            dcr_ = merge(dcr_, value, mask & 0x1F1FU);
            break;
        case 0x50:
            or_ = merge(or_, value, mask & 0xC00U);
            break;
        default:
            break;
    }
    update_line();
}

}  // namespace sim
