#include "sim/si4438.h"

#include <algorithm>
#include <utility>

#include "chip.h"

namespace sim {

using namespace si4438;  // NOLINT(google-build-using-namespace): the chip's own units

// ---------------------------------------------------------------- states

void Si4438::enter_state(ChipState s) {
    if (s == state_) {
        return;
    }
    state_ = s;
    if (s != ChipState::Shutdown && s != ChipState::Booting) {
        latch_chip(kChipStateChange);
    }
}

void Si4438::leave_current() {
    stop_emission();
    close_rx();
    cancel(transition_event_);
}

void Si4438::go_to(std::uint8_t next, bool from_command) {
    const Time now = k_.now();
    if (from_command) {
        rx_is_ldc_window_ = false;
    }
    auto settle = [&](Time dt) {
        if (from_command) {
            finish_busy_at(now + dt);
        }
    };
    auto move = [&](ChipState to, Time dt) {
        leave_current();
        enter_state(to);
        settle(dt);
    };
    switch (next) {
        case 0:
            settle(opt_.command_time);
            return;
        case 1:
            move(ChipState::Sleep, opt_.command_time);
            return;
        case 2:
            move(ChipState::SpiActive, opt_.command_time);
            return;
        case 3:
        case 4:
            move(ChipState::Ready, opt_.command_time);
            return;
        case 5:
            move(ChipState::TxTune, opt_.tune_time);
            return;
        case 6:
            move(ChipState::RxTune, opt_.tune_time);
            return;
        case 7:
            if (from_command) {
                // Back to READY once the packet is out (model choice).
                start_tx(channel_, 3, 0);
            } else {
                leave_current();
                enter_state(ChipState::TxTune);
                announce_tx(now + opt_.tune_time);
                transition_event_ = schedule(now + opt_.tune_time, [this]() {
                    transition_event_ = 0;
                    begin_tx();
                });
            }
            return;
        case 8:
            if (state_ == ChipState::Rx) {
                settle(opt_.command_time);  // already listening
                return;
            }
            start_rx_tune(from_command);
            return;
        default:
            return;
    }
}

void Si4438::start_tx(std::uint8_t channel, std::uint8_t next, unsigned tx_len) {
    leave_current();
    rx_is_ldc_window_ = false;
    // TXCOMPLETE_STATE 0 returns to the state the chip was in before TX
    // (a transmission started while one is being tuned or sent keeps the
    // first one's); RX_TUNE counts as RX.
    if (state_ != ChipState::TxTune && state_ != ChipState::Tx) {
        tx_return_ = state_ == ChipState::RxTune ? 8 : state_number(state_);
    }
    channel_ = channel;
    tx_next_ = next;
    tx_len_ = tx_len;
    cmd_buf_.clear_reply();
    enter_state(ChipState::TxTune);
    const Time t = k_.now() + opt_.tune_time;
    announce_tx(t);
    transition_event_ = schedule(t, [this]() {
        transition_event_ = 0;
        begin_tx();
    });
    // CTS comes back once the chip is in TX.
    finish_busy_at(t);
}

void Si4438::start_rx_tune(bool from_command) {
    leave_current();
    if (from_command) {
        rx_is_ldc_window_ = false;
    }
    enter_state(ChipState::RxTune);
    const Time t = k_.now() + opt_.tune_time;
    transition_event_ = schedule(t, [this]() {
        transition_event_ = 0;
        open_rx();
    });
    if (from_command) {
        finish_busy_at(t);
    }
}

AirFrame Si4438::air_frame_template() const {
    AirFrame f;
    f.sender = name_;
    f.start = k_.now();
    f.carrier_hz = carrier_hz();
    f.bit_rate = bit_rate();
    f.modulation = modulation();
    f.manchester = manchester(false);
    f.whitening = whitening(false);
    f.deviation_hz = deviation_hz();
    f.power_dbm = tx_power_dbm();
    const std::uint8_t pre_cfg = property(kPreamble, 0x04);
    const unsigned pre_len = property(kPreamble, 0x00);
    f.preamble_bits = (pre_cfg & 0x20) ? 8 * pre_len : 4 * pre_len;
    if (!(property(kSync, 0x00) & 0x80)) {  // SKIP_TX clear: the sync word goes out
        f.sync = sync_word(props_);
    }
    return f;
}

std::vector<std::uint8_t> Si4438::packet_for(const std::vector<std::uint8_t> &payload) const {
    return si4438::packet_for(layout(props_, true), crc(props_), payload);
}

AirFrame Si4438::tx_frame(Time start, std::vector<std::uint8_t> &fifo, bool &underflow) const {
    AirFrame f = air_frame_template();
    f.start = start;
    underflow = false;
    if (cw_mode() || f.bit_rate <= 0) {
        // An unmodulated carrier until the state changes; no packet, no PACKET_SENT.
        f.cw = true;
        f.preamble_bits = 0;
        f.sync.clear();
        f.airtime = kNever;
        return f;
    }
    const si4438::Crc crc = si4438::crc(props_);
    si4438::Layout l = layout(props_, false);
    if (tx_len_ != 0) {
        // TX_LEN bytes as one field under field 1's settings, without the
        // packet handler's field features: no CRC goes out.
        l = si4438::single_field(l, tx_len_);
    }
    const si4438::TxResult r = si4438::build_tx(l, crc, fifo);
    underflow = r.underflow;
    f.bytes = r.air;
    f.airtime = Air::airtime_of(f);
    return f;
}

void Si4438::announce_tx(Time start) {
    // The frame is given to the air when the tune begins, starting at the
    // tune's end: boards in lockstep run up to a quantum apart, and a frame
    // the air learned of only at its first bit would stay unknown that long
    // to a board that ran ahead (its carrier sense would miss it). No
    // command changes the setting meanwhile (the chip is busy through the
    // tune and refuses commands); the bytes are taken from the TX FIFO as
    // it will be when TX is entered, which begin_tx() checks.
    std::vector<std::uint8_t> fifo = tx_fifo_;
    bool underflow = false;
    AirFrame f = tx_frame(start, fifo, underflow);
    last_tx_ = f;
    if (air() != nullptr) {
        on_air_ = air()->transmit(*this, f);
    }
    if (!f.cw) {
        tx_end_event_ = schedule(f.start + f.airtime, [this]() {
            tx_end_event_ = 0;
            end_tx();
        });
    }
}

void Si4438::begin_tx() {
    enter_state(ChipState::Tx);
    bool underflow = false;
    AirFrame f = tx_frame(k_.now(), tx_fifo_, underflow);
    if (f.cw) {
        return;
    }
    if (underflow) {
        latch_chip(kChipFifoError);
    }
    fifo_levels_changed();
    if (!last_tx_ || last_tx_->start != f.start || last_tx_->bytes != f.bytes) {
        // Bytes written into the TX FIFO during the tune: the frame is what
        // the FIFO holds now.
        if (air() != nullptr && on_air_) {
            air()->amend(*on_air_, f.bytes, f.airtime);
        }
        cancel(tx_end_event_);
        tx_end_event_ = schedule(f.start + f.airtime, [this]() {
            tx_end_event_ = 0;
            end_tx();
        });
    }
    last_tx_ = f;
}

void Si4438::end_tx() {
    on_air_.reset();
    if (!fault_no_packet_irq_) {
        latch_ph(kPhPacketSent);
    }
    go_to(tx_next_ == 0 ? tx_return_ : tx_next_, false);
}

void Si4438::stop_emission() {
    if (tx_end_event_ != 0) {
        k_.cancel(tx_end_event_);
        events_.erase(tx_end_event_);
        tx_end_event_ = 0;
    }
    if (on_air_) {
        if (air() != nullptr) {
            air()->end_transmission(*on_air_, k_.now());
        }
        on_air_.reset();
    }
}

void Si4438::open_rx() {
    enter_state(ChipState::Rx);
    rx_history_.push_back(RxInterval{k_.now(), kNever, rx_setting_now()});
    // Keep the history bounded: closed intervals older than a minute go.
    if (rx_history_.size() > 512) {
        const Time now = k_.now();
        std::erase_if(rx_history_, [now](const RxInterval &iv) {
            return iv.end != kNever && iv.end + 60 * kSec < now;
        });
    }
}

void Si4438::close_rx() {
    if (!rx_history_.empty() && rx_history_.back().end == kNever) {
        rx_history_.back().end = k_.now();
    }
}

std::vector<std::pair<Time, Time>> Si4438::rx_intervals() const {
    std::vector<std::pair<Time, Time>> r;
    for (const RxInterval &iv : rx_history_) {
        r.emplace_back(iv.start, iv.end);
    }
    return r;
}

std::optional<RxSetting> Si4438::listening_through(Time start, Time /*end*/) const {
    if (state_ != ChipState::Rx || rx_history_.empty()) {
        return std::nullopt;
    }
    const RxInterval &iv = rx_history_.back();
    if (iv.end != kNever || iv.start > start) {
        return std::nullopt;
    }
    return iv.setting;
}

std::string Si4438::on_air_frame(const AirFrame & /*f*/, const std::vector<std::uint8_t> &bytes,
                                 double rssi_dbm) {
    if (state_ != ChipState::Rx) {
        return "not_listening";
    }
    std::vector<std::uint8_t> data = bytes;
    if (fault_corrupt_next_ && !data.empty()) {
        fault_corrupt_next_ = false;
        // Flip a bit in the middle of the payload and one in the last byte.
        data[data.size() / 2] ^= 0x10;
        data.back() ^= 0x01;
    }
    latch_rssi_ = rssi_raw(props_, rssi_dbm);
    latch_modem(kModemPreambleDetect | kModemSyncDetect);

    si4438::Layout l = layout(props_, true);
    if (rx_len_ != 0) {
        // START_RX with a length: one field of RX_LEN bytes, no CRC checked.
        l = si4438::single_field(l, rx_len_);
    }
    const si4438::Crc crc = si4438::crc(props_);
    const si4438::RxResult r = si4438::parse_rx(l, crc, data);
    if (!r.valid) {
        // A length the variable field cannot hold is an invalid packet:
        // nothing stored, no packet-handler event (none is documented for
        // it), and START_RX's invalid-packet next state.
        go_to(rx_next_invalid_, false);
        return "invalid";
    }
    last_rx_length_ = r.length;
    std::vector<std::uint8_t> fifo = r.fifo;
    if (fault_store_length_ && rx_len_ == 0 && l.variable_field != 0 && !l.length_in_fifo &&
        l.length_source == 1 && l.length_size == 1 && !data.empty()) {
        fifo.insert(fifo.begin(), data[0]);
    }
    for (const std::uint8_t b : fifo) {
        if (rx_fifo_.size() < kFifoSize) {
            rx_fifo_.push_back(b);
        } else {
            latch_chip(kChipFifoError);
        }
    }
    fifo_levels_changed();
    if (!r.crc_ok) {
        latch_ph(kPhCrcError);
        go_to(rx_next_invalid_, false);
        return "crc_error";
    }
    if (!fault_no_packet_irq_) {
        latch_ph(kPhPacketRx);
    }
    go_to(rx_next_valid_, false);
    return "received";
}

}  // namespace sim
