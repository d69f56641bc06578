/*
 * Models a periodic timer that latches a wake-up flag, checks the supply voltage and can open
 * short receive windows. Reconfiguring snapshots the properties into wut_running_, which sets both
 * durations. Each firing schedules the next, until a changed configuration cancels the pending
 * event.
 */
#include "sim/si4438.h"

#include <cmath>

#include "chip.h"

namespace sim {

using namespace si4438;  // NOLINT(google-build-using-namespace): the chip's own units

// ---------------------------------------------------------------- wake-up timer

void Si4438::wut_reconfigure() {
    WutConfig c;
    if (powered_up_) {
        c.config = property(kGlobal, 0x04);
        c.clk = property(kGlobal, 0x01) & 0x03;
        c.m = props_.get16(kGlobal, 0x05);
        c.r = property(kGlobal, 0x07) & 0x1F;
        c.ldc = property(kGlobal, 0x08);
    }
    // Unchanged settings keep the pending event, so the current period is not restarted.
    if (c == wut_running_) {
        return;
    }
    wut_running_ = c;
    cancel(wut_event_);
    // The timer runs from the 32 kHz clock only while WUT_EN is set.
    if (!(c.config & 0x02) || c.clk == 0 || c.m == 0) {
        return;
    }
    const Time period = wut_period();
    wut_event_ = schedule(k_.now() + period, [this]() { wut_fire(); });
}

Time Si4438::wut_period() const {
    const WutConfig &c = wut_running_;
    // With m = 8192 and r = 0 this gives 4 * 8192 / 32768 = 1 s; each step of r doubles it.
    return seconds_to_ns(4.0 * c.m * std::ldexp(1.0, static_cast<int>(c.r)) / 32768.0);
}

Time Si4438::ldc_window() const {
    const WutConfig &c = wut_running_;
    return seconds_to_ns(4.0 * c.ldc * std::ldexp(1.0, static_cast<int>(c.r)) / 32768.0);
}

void Si4438::wut_fire() {
    wut_event_ = schedule(k_.now() + wut_period(), [this]() { wut_fire(); });
    latch_chip(kChipWut);
    const WutConfig &c = wut_running_;
    if ((c.config & 0x01) != 0) {
        // Low-battery detector: threshold 1.5 V + 50 mV per step.
        const double thresh = 1.5 + 0.05 * property(kGlobal, 0x02);
        if (opt_.supply_volts < thresh) {
            latch_chip(kChipLowBatt);
        }
    }
    // Low duty cycle: a sleeping chip wakes into RX for the window.
    const bool ldc_rx = ((c.config >> 6) & 0x03) == 1 && c.ldc != 0;
    if (ldc_rx && (state_ == ChipState::Sleep || state_ == ChipState::SpiActive)) {
        rx_is_ldc_window_ = true;
        start_rx_tune(false);
        // A window end still pending from an earlier wake would cut this one short.
        cancel(ldc_event_);
        ldc_event_ = schedule(k_.now() + ldc_window(), [this]() {
            ldc_event_ = 0;
            ldc_window_end();
        });
    }
}

void Si4438::ldc_window_end() {
    // A cleared flag means the window no longer owns the receiver, so its state is left alone.
    if (!rx_is_ldc_window_) {
        return;
    }
    rx_is_ldc_window_ = false;
    if (state_ == ChipState::Rx || state_ == ChipState::RxTune) {
        leave_current();
        enter_state(ChipState::Sleep);
    }
}

}  // namespace sim
