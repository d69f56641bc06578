// TIM2, the general-purpose 32-bit timer, as far as its time base goes:
// prescaler (buffered), auto-reload (buffered with ARPE), up/down counting,
// update events and the update interrupt. Capture/compare channels read back.
//
// The tick of the board's time base is one update per virtual µs, the hottest
// path of the simulator, so update events are computed arithmetically from the
// counter clock and checked inline at each interrupt point instead of being
// queued as kernel events.
#include <cmath>

#include "sim/mcu.h"

namespace sim {

namespace {
constexpr std::uint32_t kCen = 1U << 0;
constexpr std::uint32_t kUdis = 1U << 1;
constexpr std::uint32_t kUrs = 1U << 2;
constexpr std::uint32_t kOpm = 1U << 3;
constexpr std::uint32_t kDir = 1U << 4;
constexpr std::uint32_t kArpe = 1U << 7;
constexpr std::uint32_t kUif = 1U << 0;

std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
    return (old & ~mask) | (value & mask);
}

Time round_up(double t) {
    // Tiny tolerance so that exact multiples stay exact despite rounding.
    return static_cast<Time>(std::ceil(t - 1e-6));
}
}  // namespace

void Mcu::tim2_reset() {
    tim2_ = Tim2{};
    tim2_update_line();
}

std::uint32_t Mcu::tim2_count_now() const {
    if (!tim2_.running || tim2_.tick_ns <= 0) {
        return tim2_.cnt;
    }
    const double elapsed_ns = static_cast<double>(kernel_.now()) - tim2_.origin;
    const auto ticks =
        static_cast<std::uint64_t>(std::floor(std::max(0.0, elapsed_ns) / tim2_.tick_ns + 1e-9));
    if ((tim2_.cr1 & kDir) != 0) {
        return ticks >= tim2_.cnt ? 0U : tim2_.cnt - static_cast<std::uint32_t>(ticks);
    }
    return static_cast<std::uint32_t>(tim2_.cnt + ticks);
}

void Mcu::tim2_start() {
    if (tim1clk_ <= 0) {
        return;
    }
    Tim2 &t = tim2_;
    t.running = true;
    t.origin = static_cast<double>(kernel_.now());
    t.tick_ns = (static_cast<double>(t.psc_active) + 1.0) * 1e9 / tim1clk_;
    double ticks;
    if ((t.cr1 & kDir) != 0) {
        ticks = static_cast<double>(t.cnt) + 1.0;  // down to 0, then underflow
    } else if (t.cnt <= t.arr_active) {
        ticks = static_cast<double>(t.arr_active) - t.cnt + 1.0;  // up to ARR, then overflow
    } else {
        // Above ARR: the counter runs round the 32 bits before it meets ARR.
        ticks = 4294967296.0 - t.cnt + static_cast<double>(t.arr_active) + 1.0;
    }
    t.next_exact = t.origin + ticks * t.tick_ns;
    t.next_update = round_up(t.next_exact);
    tim2_note_period();
}

void Mcu::tim2_note_period() {
    Tim2 &t = tim2_;
    const double period = (static_cast<double>(t.arr_active) + 1.0) * t.tick_ns;
    const bool whole = period >= 1.0 && period < 1e15 && period == std::floor(period) &&
                       t.next_exact == std::floor(t.next_exact) && t.next_exact < 1e15;
    t.steady_period = whole ? static_cast<Time>(period) : 0;
    t.steady_period_exact = period;
}

void Mcu::tim2_freeze() {
    if (tim2_.running) {
        tim2_catch_up(kernel_.now());
        tim2_.cnt = tim2_count_now();
    }
    tim2_.running = false;
    tim2_.next_update = kNever;
    tim2_.steady_period = 0;
}

void Mcu::tim2_update_event() {
    // Called at the time of an overflow/underflow (t.next_exact).
    Tim2 &t = tim2_;
    if (t.steady_period != 0 && (t.cr1 & (kUdis | kOpm)) == 0 && t.psc == t.psc_active &&
        t.arr == t.arr_active) {
        // The board's tick: nothing to reload, the clock as it was, whole ns.
        // The same sums as below, without the divisions and the rounding.
        t.sr |= kUif;
        t.cnt = (t.cr1 & kDir) != 0 ? t.arr_active : 0U;
        t.origin = t.next_exact;
        t.next_exact = t.origin + t.steady_period_exact;
        t.next_update += t.steady_period;
        return;
    }
    const bool udis = (t.cr1 & kUdis) != 0;
    if (!udis) {
        t.psc_active = t.psc;
        t.arr_active = t.arr;
        t.sr |= kUif;
    }
    t.cnt = (t.cr1 & kDir) != 0 ? t.arr_active : 0U;
    t.origin = t.next_exact;
    t.tick_ns = (static_cast<double>(t.psc_active) + 1.0) * 1e9 / tim1clk_;
    if (!udis && (t.cr1 & kOpm) != 0) {
        t.cr1 &= ~kCen;  // one-pulse mode: the counter stops at the update
        t.running = false;
        t.next_update = kNever;
        t.steady_period = 0;
        return;
    }
    t.next_exact = t.origin + (static_cast<double>(t.arr_active) + 1.0) * t.tick_ns;
    t.next_update = round_up(t.next_exact);
    tim2_note_period();
}

void Mcu::tim2_catch_up(Time now) {
    Tim2 &t = tim2_;
    while (t.running && t.next_update <= now) {
        tim2_update_event();
        if (t.running && t.next_update <= now && t.psc == t.psc_active && t.arr == t.arr_active) {
            // Several updates went by unseen (the CPU was busy or masked): they
            // collapse into the one flag, as on silicon.
            const double period = (static_cast<double>(t.arr_active) + 1.0) * t.tick_ns;
            const double k = std::floor((static_cast<double>(now) - t.next_exact) / period);
            if (k > 0) {
                t.origin += k * period;
                t.next_exact += k * period;
                t.next_update = round_up(t.next_exact);
                tim2_note_period();
            }
        }
    }
    tim2_update_line();
}

std::uint32_t Mcu::tim2_read(std::uint32_t off) {
    Tim2 &t = tim2_;
    switch (off) {
        case 0x00:
            return t.cr1;
        case 0x04:
            return t.cr2;
        case 0x08:
            return t.smcr;
        case 0x0C:
            return t.dier;
        case 0x10:
            return t.sr;
        case 0x14:
            return 0;  // EGR is write-only
        case 0x18:
            return t.ccmr1;
        case 0x1C:
            return t.ccmr2;
        case 0x20:
            return t.ccer;
        case 0x24:
            return tim2_count_now();
        case 0x28:
            return t.psc;
        case 0x2C:
            return t.arr;
        case 0x34:
        case 0x38:
        case 0x3C:
        case 0x40:
            return t.ccr[(off - 0x34) / 4];
        case 0x48:
            return t.dcr;
        case 0x50:
            return t.or_;
        default:
            return 0;
    }
}

void Mcu::tim2_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    Tim2 &t = tim2_;
    switch (off) {
        case 0x00: {
            const std::uint32_t old = t.cr1;
            const std::uint32_t nv = merge(old, value, mask & 0x3FFU);
            if ((old & kCen) != 0) {
                tim2_freeze();
            }
            t.cr1 = nv;
            if ((nv & kCen) != 0) {
                tim2_start();
            }
            break;
        }
        case 0x04:
            t.cr2 = merge(t.cr2, value, mask & 0xF8U);
            break;
        case 0x08:
            t.smcr = merge(t.smcr, value, mask & 0xFFF7U);
            break;
        case 0x0C:
            t.dier = merge(t.dier, value, mask & 0x5F5FU);
            break;
        case 0x10:
            // rc_w0: writing 0 clears a flag, writing 1 leaves it.
            t.sr &= value | ~(mask & 0x1E5FU);
            break;
        case 0x14: {
            const std::uint32_t v = value & mask;
            if ((v & 1U) != 0) {  // UG: re-initialise counter and prescaler, load PSC/ARR
                const bool was = t.running;
                tim2_freeze();
                t.psc_active = t.psc;
                t.arr_active = t.arr;
                t.cnt = (t.cr1 & kDir) != 0 ? t.arr_active : 0U;
                if ((t.cr1 & (kUrs | kUdis)) == 0) {
                    t.sr |= kUif;
                }
                if (was) {
                    tim2_start();
                }
            }
            t.sr |= v & 0x1EU;  // CCxG set their flags
            break;
        }
        case 0x18:
            t.ccmr1 = merge(t.ccmr1, value, mask & 0xFFFFU);
            break;
        case 0x1C:
            t.ccmr2 = merge(t.ccmr2, value, mask & 0xFFFFU);
            break;
        case 0x20:
            t.ccer = merge(t.ccer, value, mask & 0xBBBBU);
            break;
        case 0x24: {
            const bool was = t.running;
            tim2_freeze();
            t.cnt = merge(t.cnt, value, mask);
            if (was) {
                tim2_start();
            }
            break;
        }
        case 0x28:
            t.psc = merge(t.psc, value, mask & 0xFFFFU);  // takes effect at the next update
            break;
        case 0x2C: {
            t.arr = merge(t.arr, value, mask);
            if ((t.cr1 & kArpe) == 0) {
                const bool was = t.running;
                tim2_freeze();
                t.arr_active = t.arr;
                if (was) {
                    tim2_start();
                }
            }
            break;
        }
        case 0x34:
        case 0x38:
        case 0x3C:
        case 0x40:
            t.ccr[(off - 0x34) / 4] = merge(t.ccr[(off - 0x34) / 4], value, mask);
            break;
        case 0x48:
            t.dcr = merge(t.dcr, value, mask & 0x1F1FU);
            break;
        case 0x50:
            t.or_ = merge(t.or_, value, mask & 0xC00U);
            break;
        default:
            break;
    }
    tim2_update_line();
}

}  // namespace sim
