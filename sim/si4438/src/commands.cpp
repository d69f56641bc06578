/*
 * Carries out the commands the host sends: execute() decides whether a command is taken at all,
 * and run_command() checks its arguments, changes the model and leaves a reply in the command
 * buffer. Nearly every command then keeps the chip busy until a scheduled event clears busy_,
 * while a false return ends in refuse(). POWER_UP takes its own path, where the busy period ends
 * in boot_done(), which resets the properties and makes the other commands acceptable.
 */
#include "sim/si4438.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "chip.h"

namespace sim {

using namespace si4438;  // NOLINT(google-build-using-namespace): the chip's own units

// ---------------------------------------------------------------- commands

void Si4438::refuse(std::uint8_t cmd) {
    // The command byte is kept for GET_CHIP_STATUS to report. Clearing the reply keeps a later
    // read from returning the previous command's answer as if it belonged to this one.
    last_error_cmd_ = cmd;
    cmd_buf_.clear_reply();
    latch_chip(kChipCmdError);
}

void Si4438::finish_busy_at(Time t) {
    // An earlier end still scheduled would clear busy_ before the new time, so it is dropped
    // first.
    cancel(busy_event_);
    busy_ = true;
    busy_event_ = schedule(t, [this]() {
        // The event has fired, so its id is forgotten before anything could try to cancel it.
        busy_event_ = 0;
        busy_ = false;
    });
}

void Si4438::execute(const std::vector<std::uint8_t> &cmd, bool arrived_busy) {
    // The frame must hold at least the command byte; an empty vector is not checked for.
    const std::uint8_t id = cmd[0];
    bool refused_by_fault = false;
    // Counts down on each command, including those refused for other reasons. Set to 3, it lets
    // two commands by and refuses the third, then stays at 0, which means off.
    if (fault_refuse_nth_ != 0 && --fault_refuse_nth_ == 0) {
        refused_by_fault = true;
    }
    if (arrived_busy || refused_by_fault || (!powered_up_ && id != kPowerUp)) {
        refuse(id);
        return;
    }
    // The extra polls are spent on this command even if run_command() then rejects it, whereas a
    // command refused above leaves them for the next one.
    cmd_buf_.accept(fault_cts_polls_);
    fault_cts_polls_ = 0;
    if (!run_command(cmd)) {
        refuse(id);
    }
}

bool Si4438::run_command(const std::vector<std::uint8_t> &cmd) {
    // Each case checks its arguments before it changes anything, so a false return leaves the
    // model as it was and execute() only has to record the refusal.
    const std::size_t n = cmd.size();
    const Time now = k_.now();
    // Trailing arguments may be left out: each one missing reads as 0, its
    // documented default (0 = no change, none, off), and the command's own
    // checks then apply (POWER_UP without its crystal is refused, a
    // GET_PROPERTY without a count too). A frame longer than the command's
    // arguments is refused.
    auto arg = [&](std::size_t i) -> std::uint8_t { return i < n ? cmd[i] : 0; };
    // Returns true so that a case can write `n == 1 && simple(...)`: with surplus bytes the right
    // side is not evaluated, and neither the reply nor the busy time is touched.
    auto simple = [&](std::vector<std::uint8_t> reply) {
        cmd_buf_.set_reply(std::move(reply));
        finish_busy_at(now + opt_.command_time);
        return true;
    };
    switch (cmd[0]) {
        case kNop:
            return n == 1 && simple({});
        case kPartInfo:
            return n == 1 && simple({0x22, 0x44, 0x38, 0x00, 0x00, 0x00, 0x00, 0x06});
        case kFuncInfo:
            return n == 1 && simple({0x01, 0x00, 0x00, 0x00, 0x00, 0x01});
        case kPowerUp: {
            if (n > 7) {
                return false;
            }
            // Only the PRO function without a patch, a crystal or TCXO of 25-32 MHz.
            const std::uint32_t xo = (std::uint32_t{arg(3)} << 24) | (std::uint32_t{arg(4)} << 16) |
                                     (std::uint32_t{arg(5)} << 8) | arg(6);
            // The crystal bytes arrive high byte first: 01 C9 C3 80 make 0x01C9C380, which is
            // 30,000,000 Hz and accepted.
            if (arg(1) != 0x01 || arg(2) > 0x01 || xo < 25'000'000 || xo > 32'000'000) {
                return false;
            }
            xo_hz_ = xo;
            cmd_buf_.clear_reply();
            // Everything the previous run left going is stopped before the state becomes Booting,
            // or an old tune or timer event could fire into the booting chip.
            stop_emission();
            close_rx();
            cancel(transition_event_);
            cancel(wut_event_);
            cancel(ldc_event_);
            powered_up_ = false;
            state_ = ChipState::Booting;
            // Done by hand and not through finish_busy_at(), because the end of this busy period
            // must also run boot_done().
            cancel(busy_event_);
            busy_ = true;
            busy_event_ = schedule(now + opt_.power_up_time, [this]() {
                busy_event_ = 0;
                busy_ = false;
                boot_done();
            });
            return true;
        }
        case kSetProperty: {
            // The length test comes first, since cmd[2] is read directly and not through arg().
            // Four header bytes precede the values, so a count of 3 needs a frame of exactly 7
            // bytes.
            if (n < 5 || cmd[2] < 1 || cmd[2] > 12 || n != 4u + cmd[2]) {
                return false;
            }
            if (!set_property(cmd[1], cmd[3], &cmd[4], cmd[2])) {
                return false;
            }
            return simple({});
        }
        case kGetProperty: {
            if (n > 4 || arg(2) < 1 || arg(2) > 16) {
                return false;
            }
            std::vector<std::uint8_t> values = props_.get(arg(1), arg(3), arg(2));
            // The count is at least 1 here, so an empty result can only mean an unknown group or a
            // range past its end.
            if (values.empty()) {
                return false;
            }
            return simple(std::move(values));
        }
        case kGpioPinCfg: {
            if (n > 8) {
                return false;
            }
            for (std::size_t i = 0; i < 6; ++i) {
                // Mode 0 (or a pin left out) leaves the pin as it is.
                if ((arg(1 + i) & 0x3F) != 0) {
                    // Bit 6 is kept with the mode and bit 7 is dropped: 0xC8 is stored as 0x48.
                    gpio_cfg_[i] = arg(1 + i) & 0x7F;
                }
            }
            // Unlike the pins, this byte is always overwritten, so leaving it out sets it to 0.
            gpio_cfg_[6] = arg(7);
            update_nirq();
            return simple(std::vector<std::uint8_t>(gpio_cfg_.begin(), gpio_cfg_.end()));
        }
        case kGetAdcReading: {
            if (n > 3) {
                return false;
            }
            // Each reading has its own enable bit and reads 0 when not asked for. A 3.3 V supply
            // gives 1408, sent as 05 80; 25 degrees give 1449, sent as 05 A9.
            const std::uint8_t en = arg(1);
            const unsigned batt =
                (en & 0x08) ? static_cast<unsigned>(std::lround(opt_.supply_volts * 1280.0 / 3.0))
                            : 0;
            // Temperature sensor: T = 899 / 4096 * TEMP_ADC - 293.
            const unsigned temp = (en & 0x10) ? static_cast<unsigned>(std::lround(
                                                    (opt_.temperature_c + 293.0) * 4096.0 / 899.0))
                                              : 0;
            cmd_buf_.set_reply(
                {0x00, 0x00, static_cast<std::uint8_t>(batt >> 8), static_cast<std::uint8_t>(batt),
                 static_cast<std::uint8_t>(temp >> 8), static_cast<std::uint8_t>(temp)});
            finish_busy_at(now + opt_.adc_time);
            return true;
        }
        case kFifoInfo: {
            if (n > 2) {
                return false;
            }
            // The resets come before the counts are taken, so a command that clears both FIFOs
            // normally reports 0 bytes received and 64 free.
            if (arg(1) & 0x01) {
                tx_fifo_.clear();
            }
            if (arg(1) & 0x02) {
                rx_fifo_.clear();
            }
            fifo_levels_changed();
            int rx = fault_fifo_count_ >= 0 ? fault_fifo_count_ : static_cast<int>(rx_fifo_.size());
            // The injected count wins over both the fault count and the real one, and serves a
            // single reply.
            if (inject_fifo_count_) {
                rx = static_cast<int>(*inject_fifo_count_);
                inject_fifo_count_.reset();
            }
            // The RX count is capped to fit one byte. The TX room needs tx_fifo_ to hold no more
            // than kFifoSize bytes, or the subtraction wraps.
            return simple({static_cast<std::uint8_t>(std::min(rx, 255)),
                           static_cast<std::uint8_t>(kFifoSize - tx_fifo_.size())});
        }
        case kPacketInfo: {
            // FIELD_NUMBER, LEN and LEN_DIFF are optional; FIELD_NUMBER 0 (or
            // none) only reports. Overriding a field's length is not modelled.
            if (n > 6 || arg(1) != 0) {
                return false;
            }
            return simple({static_cast<std::uint8_t>(last_rx_length_ >> 8),
                           static_cast<std::uint8_t>(last_rx_length_ & 0xFF)});
        }
        case kGetIntStatus: {
            if (n > 4) {
                return false;
            }
            rssi_check();
            std::vector<std::uint8_t> r{pend_.int_pend(props_),
                                        pend_.int_pend(props_),
                                        pend_.ph,
                                        ph_status(),
                                        pend_.modem,
                                        modem_status(),
                                        pend_.chip,
                                        chip_status()};
            // A 0 bit in a clear mask clears that pending flag; a mask left
            // out counts as 0, so the command byte alone clears everything.
            pend_.ph &= arg(1);
            // The reply was copied before the masks apply, so the host still sees the flags it
            // clears: 0x30 pending with mask 0x20 is reported as 0x30 and leaves 0x20.
            pend_.modem &= arg(2);
            pend_.chip &= arg(3);
            update_nirq();
            return simple(std::move(r));
        }
        case kGetPhStatus: {
            if (n > 2) {
                return false;
            }
            std::vector<std::uint8_t> r{pend_.ph, ph_status()};
            pend_.ph &= arg(1);
            update_nirq();
            return simple(std::move(r));
        }
        case kGetModemStatus: {
            if (n > 2) {
                return false;
            }
            // The modem's own group only: pending packet events stay.
            const std::uint8_t rssi = rssi_check();
            std::vector<std::uint8_t> r{pend_.modem, modem_status(), rssi, latch_rssi_,
                                        rssi,        rssi,           0x00, 0x00};
            pend_.modem &= arg(1);
            update_nirq();
            return simple(std::move(r));
        }
        case kGetChipStatus: {
            if (n > 2) {
                return false;
            }
            std::vector<std::uint8_t> r{pend_.chip, chip_status(),
                                        static_cast<std::uint8_t>(last_error_cmd_ ? 0x10 : 0x00),
                                        last_error_cmd_};
            // Only the pending flags are cleared; the refused command stays recorded, so a second
            // read reports it again.
            pend_.chip &= arg(1);
            update_nirq();
            return simple(std::move(r));
        }
        case kRequestDeviceState:
            return n == 1 && simple({state_number(state_), channel_});
        case kStartTx: {
            if (n > 7 || (arg(2) >> 4) > 8) {
                // The next state is in the high four bits, so 0x30 means state 3. The length has
                // 13 bits: 0x01 and 0x2C give 300, and 0 sends the configured packet fields.
                // start_tx() clears the reply and sets the busy time itself.
                return false;
            }
            // TX_DELAY and NUM_REPEAT are not modelled; START on the WUT is taken as "now".
            start_tx(arg(1), static_cast<std::uint8_t>(arg(2) >> 4),
                     ((arg(3) & 0x1Fu) << 8) | arg(4));
            return true;
        }
        case kStartRx: {
            if (n > 8 || (arg(5) & 0x0F) > 8 || (arg(6) & 0x0F) > 8 || (arg(7) & 0x0F) > 8) {
                return false;
            }
            // The next states are only stored here; go_to() uses them when a packet has been
            // received or rejected. A length of 0 leaves reception to the configured packet
            // fields.
            channel_ = arg(1);
            rx_len_ = ((arg(3) & 0x1Fu) << 8) | arg(4);
            rx_next_timeout_ = arg(5) & 0x0F;
            rx_next_valid_ = arg(6) & 0x0F;
            rx_next_invalid_ = arg(7) & 0x0F;
            cmd_buf_.clear_reply();
            start_rx_tune(true);
            return true;
        }
        case kChangeState: {
            if (n > 2 || (arg(1) & 0x0F) > 8) {
                return false;
            }
            cmd_buf_.clear_reply();
            // go_to() sets the busy time for each state number from 0 to 8, which is why larger
            // ones are refused above.
            go_to(arg(1) & 0x0F, true);
            return true;
        }
        default:
            return false;
    }
}

bool Si4438::set_property(std::uint8_t group, std::uint8_t start, const std::uint8_t *v,
                          unsigned n) {
    // The store comes first, as the follow-ups below have to work with the new values; a rejected
    // write triggers none of them.
    if (!props_.set(group, start, v, n)) {
        return false;
    }
    if (group == kGlobal) {
        wut_reconfigure();
    }
    if (group == kIntCtl) {
        update_nirq();
    }
    if (group == kPkt) {
        fifo_levels_changed();
    }
    return true;
}

void Si4438::boot_done() {
    // POWER_UP brings every property back to its reset value.
    const auto keep_pend = pend_.chip;
    props_.reset();
    gpio_cfg_ = kGpioDefaults;
    tx_fifo_.clear();
    rx_fifo_.clear();
    // Pending packet and modem flags are dropped, while those of the chip group survive the boot.
    pend_.ph = pend_.modem = 0;
    pend_.chip = keep_pend;
    last_rx_length_ = 0;
    powered_up_ = true;
    wut_running_ = {};
    tx_almost_empty_ = rx_almost_full_ = false;
    // Set directly and not through enter_state(), so booting latches no state-change flag, only
    // the chip-ready one. That comes last, once the properties and powered_up_ are in place.
    state_ = ChipState::Ready;
    latch_chip(kChipReady);
}

}  // namespace sim
