#include "sim/si4438.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "chip.h"

namespace sim {

using namespace si4438;  // NOLINT(google-build-using-namespace): the chip's own units

Si4438::Si4438(Kernel &k, Si4438Options o) : k_(k), opt_(o), spi_(o.transaction_log_limit) {
    reset_all();
}

Si4438::~Si4438() {
    cancel_all();
    if (air() != nullptr) {
        if (on_air_) {
            air()->end_transmission(*on_air_, k_.now());
        }
        air()->leave(*this);
    }
}

void Si4438::join(Air &air, std::string name) {
    name_ = std::move(name);
    air.join(*this, name_);
}

// ---------------------------------------------------------------- events

Kernel::EventId Si4438::schedule(Time t, std::function<void()> fn) {
    auto id = std::make_shared<Kernel::EventId>(0);
    const Kernel::EventId ev = k_.at(t, [this, id, fn = std::move(fn)]() {
        events_.erase(*id);
        fn();
    });
    *id = ev;
    events_.insert(ev);
    return ev;
}

void Si4438::cancel(Kernel::EventId &ev) {
    if (ev != 0) {
        k_.cancel(ev);
        events_.erase(ev);
        ev = 0;
    }
}

void Si4438::cancel_all() {
    for (const Kernel::EventId ev : events_) {
        k_.cancel(ev);
    }
    events_.clear();
    busy_event_ = transition_event_ = tx_end_event_ = wut_event_ = ldc_event_ = sdn_event_ =
        inactive_event_ = 0;
}

// ---------------------------------------------------------------- reset

void Si4438::reset_all() {
    stop_emission();
    close_rx();
    cancel_all();
    props_.reset();
    gpio_cfg_ = kGpioDefaults;
    tx_fifo_.clear();
    rx_fifo_.clear();
    pend_.ph = pend_.modem = pend_.chip = 0;
    latch_rssi_ = 0;
    last_rx_length_ = 0;
    cmd_buf_.reset();
    busy_ = false;
    out_of_reset_ = false;
    awaiting_first_ = false;
    inactive_ = false;
    powered_up_ = false;
    channel_ = 0;
    tx_next_ = 0;
    tx_return_ = 3;
    tx_len_ = 0;
    rx_len_ = 0;
    rx_next_timeout_ = rx_next_valid_ = rx_next_invalid_ = 0;
    rx_is_ldc_window_ = false;
    wut_running_ = {};
    last_error_cmd_ = 0;
    tx_almost_empty_ = rx_almost_full_ = false;
    state_ = ChipState::Shutdown;
}

void Si4438::set_sdn(bool high) {
    if (high == sdn_high_) {
        return;
    }
    sdn_high_ = high;
    if (high) {
        // The chip shuts down only when SDN stays high for the documented
        // minimum; a shorter pulse is not a reset.
        sdn_event_ = schedule(k_.now() + kSdnMinPulse, [this]() {
            sdn_event_ = 0;
            reset_all();
            update_nirq();
        });
        return;
    }
    if (sdn_event_ != 0) {
        cancel(sdn_event_);
        return;
    }
    if (state_ != ChipState::Shutdown) {
        return;  // released before the reset took: the chip runs on as it was
    }
    begin_power_on_reset();
}

void Si4438::fault_power_on_reset() {
    if (sdn_high_) {
        return;
    }
    reset_all();
    update_nirq();
    begin_power_on_reset();
}

void Si4438::begin_power_on_reset() {
    state_ = ChipState::Booting;
    // The chip comes out of reset on its own; until then it does not drive
    // SDO (MISO reads the pull-up) and takes nothing.
    busy_ = true;
    busy_event_ = schedule(k_.now() + opt_.reset_release, [this]() {
        busy_event_ = 0;
        reset_released();
    });
}

void Si4438::reset_released() {
    out_of_reset_ = true;
    busy_ = false;
    awaiting_first_ = true;
    if (opt_.inactive_timeout > 0) {
        inactive_event_ = schedule(k_.now() + opt_.inactive_timeout, [this]() {
            inactive_event_ = 0;
            if (awaiting_first_ && nsel_high_) {
                inactive_ = true;
            }
        });
    }
}

// ---------------------------------------------------------------- SPI

void Si4438::set_nsel(bool high) {
    if (high == nsel_high_) {
        return;
    }
    nsel_high_ = high;
    if (!high) {
        first_nsel_low_ = k_.now();
        if (awaiting_first_) {
            cancel(inactive_event_);
        }
        spi_.open(k_.now());
        cmd_buf_.open_frame();
        cmd_arrived_busy_ = false;
        // SPI activity wakes a sleeping chip.
        if (state_ == ChipState::Sleep) {
            enter_state(ChipState::SpiActive);
        }
        return;
    }
    if (!spi_.close(k_.now())) {
        return;
    }
    if (awaiting_first_ && !inactive_ && out_of_reset_) {
        awaiting_first_ = false;
        if (k_.now() - first_nsel_low_ > opt_.first_transaction_limit) {
            // Too long a first transaction: the chip times out back to its
            // inactive state and the command is lost.
            inactive_ = true;
        }
    }
    if (inactive_) {
        return;
    }
    const std::vector<std::uint8_t> &mosi = spi_.current().mosi;
    if (state_ == ChipState::Shutdown || !out_of_reset_ || mosi.empty()) {
        return;
    }
    const std::uint8_t cmd = mosi[0];
    if (cmd == kReadCmdBuff) {
        return;
    }
    if (cmd == kWriteTxFifo || cmd == kReadRxFifo || frr_first(cmd) >= 0) {
        if (!powered_up_) {
            refuse(cmd);
        }
        return;
    }
    execute(mosi, cmd_arrived_busy_);
}

bool Si4438::cts_ready() const {
    return state_ != ChipState::Shutdown && out_of_reset_ && !inactive_ && !busy_ &&
           !fault_never_cts_ && k_.now() >= no_cts_until_;
}

void Si4438::inject_no_cts(Time d) {
    no_cts_until_ = std::max(no_cts_until_, k_.now() + d);
}

bool Si4438::cts() const {
    return cmd_buf_.would_show(cts_ready());
}

std::uint8_t Si4438::exchange(std::uint8_t mosi_on_wire, double sck_hz) {
    if (nsel_high_ || !spi_.in_frame()) {
        return 0xFF;
    }
    // Above its SPI clock limit the chip's shift register lags a bit: it
    // takes in every bit one place late and its answer reaches the master one
    // place early (model choice: the garbling is deterministic).
    const bool too_fast = sck_hz > kMaxSpiHz;
    // Mode 1 (CPOL 0, CPHA 1): the master changes MOSI on the rising edge the
    // chip samples on, so the chip takes the bit before; the shift register
    // lags as it does for a clock too fast.
    const bool sdi_late = too_fast || (!cpol_ && cpha_);
    const std::uint8_t mosi = spi_.take_in(mosi_on_wire, sdi_late);
    std::uint8_t miso = 0xFF;
    const std::size_t i = spi_.current().mosi.size() - 1;
    // In shutdown, in the power-on reset and back in the inactive state the
    // chip does not drive SDO: MISO reads the pull-up.
    if (state_ != ChipState::Shutdown && out_of_reset_ && !inactive_) {
        const std::uint8_t cmd = spi_.current().mosi[0];
        if (i == 0) {
            cmd_arrived_busy_ = !cts_ready();
            if (frr_first(cmd) >= 0 && powered_up_) {
                // The fast response registers need no CTS and leave it as it
                // is: their values, as they are once the command byte is in,
                // follow it.
                for (unsigned r = 0; r < frr_.size(); ++r) {
                    frr_[r] = frr_value(r);
                }
            }
        } else {
            miso = frame_byte(cmd, i, mosi);
        }
    }
    // SDO given another function no longer drives MISO (the pull-up wins).
    if (powered_up_ && (gpio_cfg_[5] & 0x3F) != kSdoFunction) {
        miso = 0xFF;
    }
    if (cpol_ && cpha_) {
        // Mode 3: the clock idles high, the chip's first falling edge moves
        // SDO on before the master's first rising-edge sample: the master
        // reads bits 6..0 and then the next byte's first bit.
        miso = static_cast<std::uint8_t>((miso << 1U) | (next_sdo_bit() ? 1U : 0U));
    }
    return spi_.put_out(miso, too_fast);
}

bool Si4438::clock_mode(bool cpol, bool cpha) {
    cpol_ = cpol;
    cpha_ = cpha;
    return true;
}

bool Si4438::next_sdo_bit() const {
    const std::size_t next = spi_.current().mosi.size();
    if (state_ == ChipState::Shutdown || !out_of_reset_ || inactive_ || next == 0 ||
        (powered_up_ && (gpio_cfg_[5] & 0x3F) != kSdoFunction)) {
        return true;  // the pull-up
    }
    const std::uint8_t cmd = spi_.current().mosi[0];
    std::uint8_t b = 0xFF;
    if (frr_first(cmd) >= 0 && powered_up_) {
        b = frr_[(static_cast<unsigned>(frr_first(cmd)) + next - 1) % frr_.size()];
    } else if (cmd == kReadCmdBuff) {
        b = next == 1 ? (cmd_buf_.would_show(cts_ready()) ? 0xFF : 0x00)
                      : cmd_buf_.peek_reply_byte();
    } else if (cmd == kReadRxFifo && powered_up_) {
        b = rx_fifo_.empty() ? 0x00 : rx_fifo_.front();
    }
    return (b & 0x80U) != 0;
}

std::uint8_t Si4438::frame_byte(std::uint8_t cmd, std::size_t i, std::uint8_t mosi) {
    if (frr_first(cmd) >= 0 && powered_up_) {
        return frr_[(static_cast<unsigned>(frr_first(cmd)) + i - 1) % frr_.size()];
    }
    if (cmd == kReadCmdBuff) {
        return i == 1 ? cmd_buf_.poll(cts_ready()) : cmd_buf_.reply_byte();
    }
    if (cmd == kWriteTxFifo && powered_up_) {
        // The FIFO commands need no CTS: bytes go straight in.
        if (tx_fifo_.size() < kFifoSize) {
            tx_fifo_.push_back(mosi);
        } else {
            latch_chip(kChipFifoError);
        }
        fifo_levels_changed();
        return 0xFF;
    }
    if (cmd == kReadRxFifo && powered_up_) {
        std::uint8_t miso = 0x00;
        if (!rx_fifo_.empty()) {
            miso = rx_fifo_.front();
            rx_fifo_.erase(rx_fifo_.begin());
        } else {
            latch_chip(kChipFifoError);
        }
        fifo_levels_changed();
        return miso;
    }
    return 0xFF;
}

std::uint8_t Si4438::property(std::uint8_t group, std::uint8_t prop) const {
    return props_.get(group, prop);
}

// ---------------------------------------------------------------- status

void Si4438::latch_ph(std::uint8_t bits) {
    pend_.ph |= bits;
    update_nirq();
}

void Si4438::latch_modem(std::uint8_t bits) {
    pend_.modem |= bits;
    update_nirq();
}

void Si4438::latch_chip(std::uint8_t bits) {
    pend_.chip |= bits;
    update_nirq();
}

void Si4438::update_nirq() {
    const bool low = state_ != ChipState::Shutdown && powered_up_ &&
                     nirq_pin_low(pend_.asserted(props_), gpio_cfg_[4]);
    const bool high = !low;
    if (high != nirq_high_) {
        nirq_high_ = high;
        if (nirq_hook_) {
            nirq_hook_(high);
        }
    }
}

void Si4438::fifo_levels_changed() {
    // TX almost empty: at least PKT_TX_THRESHOLD bytes free; RX almost full:
    // at least PKT_RX_THRESHOLD bytes held. Each latches on its rising edge.
    const bool tx = kFifoSize - tx_fifo_.size() >= property(kPkt, 0x0B);
    const bool rx = rx_fifo_.size() >= property(kPkt, 0x0C) && property(kPkt, 0x0C) != 0;
    if (powered_up_ && tx && !tx_almost_empty_) {
        pend_.ph |= kPhTxAlmostEmpty;
    }
    if (powered_up_ && rx && !rx_almost_full_) {
        pend_.ph |= kPhRxAlmostFull;
    }
    tx_almost_empty_ = tx;
    rx_almost_full_ = rx;
    update_nirq();
}

void Si4438::set_supply_volts(double v) {
    opt_.supply_volts = v;
}

// ---------------------------------------------------------------- RF

double Si4438::carrier_hz() const {
    return si4438::carrier_hz(props_, xo_hz_, channel_);
}

double Si4438::bit_rate() const {
    return tx_bit_rate(props_, xo_hz_);
}

double Si4438::rx_bit_rate() const {
    return si4438::rx_bit_rate(props_, xo_hz_);
}

unsigned Si4438::modulation() const {
    return si4438::modulation(props_);
}

unsigned Si4438::manchester(bool rx) const {
    return si4438::manchester(props_, rx);
}

std::uint64_t Si4438::whitening(bool rx) const {
    return si4438::whitening(props_, rx);
}

double Si4438::deviation_hz() const {
    return si4438::deviation_hz(props_, xo_hz_);
}

double Si4438::tx_power_dbm() const {
    return si4438::tx_power_dbm(props_);
}

bool Si4438::cw_mode() const {
    return si4438::cw_mode(props_);
}

std::uint8_t Si4438::current_rssi() const {
    if (state_ != ChipState::Rx || rx_history_.empty()) {
        return 0;
    }
    // The power in the channel (the channel filter's view: its own channel,
    // the next ones rejected) averaged over the last four bit periods, or
    // since RX was entered if that is shorter; the receiver's own noise
    // floor under it.
    const Time now = k_.now();
    const double rate = rx_history_.back().setting.bit_rate;
    const Time window =
        rate > 0 ? static_cast<Time>(std::llround(kRssiAverageBits * 1e9 / rate)) : Time{0};
    const Time from = std::max(rx_history_.back().start, now > window ? now - window : Time{0});
    double mw = std::pow(10.0, opt_.noise_floor_dbm / 10.0);
    if (air() != nullptr) {
        mw += air()->mean_power_mw(name_, rx_history_.back().setting, from, now);
    }
    return rssi_raw(props_, 10.0 * std::log10(mw));
}

std::uint8_t Si4438::rssi_check() {
    // MODEM_STATUS RSSI follows CURR_RSSI against MODEM_RSSI_THRESH; the
    // pending bit latches when the chip finds it set.
    const std::uint8_t rssi = current_rssi();
    rssi_above_ = state_ == ChipState::Rx && rssi > property(kModem, 0x4A);
    if (rssi_above_) {
        latch_modem(kModemRssi);
    }
    return rssi;
}

std::uint8_t Si4438::frr_value(unsigned reg) {
    // FRR_CTL_x_MODE: what the register shows, the bytes GET_INT_STATUS
    // would reply (without clearing anything). Other modes read 0 (not
    // modelled).
    switch (property(kFrrCtl, static_cast<std::uint8_t>(reg))) {
        case 1:
            return pend_.int_pend(props_);  // INT_STATUS
        case 2:
            return pend_.ph;
        case 3:
            return ph_status();
        case 4:
            rssi_check();
            return pend_.modem;
        case 5:
            rssi_check();
            return modem_status();
        case 6:
            return pend_.chip;
        case 7:
            return chip_status();
        default:
            return 0;
    }
}

RxSetting Si4438::rx_setting_now() const {
    RxSetting s;
    s.carrier_hz = carrier_hz();
    s.bit_rate = rx_bit_rate();
    s.modulation = modulation();
    s.manchester = manchester(true);
    s.whitening = whitening(true);
    s.deviation_hz = deviation_hz();
    s.sync = sync_word(props_);
    s.preamble_threshold_bits = property(kPreamble, 0x01) & 0x7F;
    s.channel_filter_hz = channel_filter_hz(props_, xo_hz_);
    s.afc_range_hz = afc_range_hz(props_, xo_hz_);
    return s;
}
}  // namespace sim
