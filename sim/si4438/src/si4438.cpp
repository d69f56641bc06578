#include "sim/si4438.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "packet.h"

namespace sim {

namespace {

// Command bytes.
constexpr std::uint8_t kNop = 0x00;
constexpr std::uint8_t kPartInfo = 0x01;
constexpr std::uint8_t kPowerUp = 0x02;
constexpr std::uint8_t kFuncInfo = 0x10;
constexpr std::uint8_t kSetProperty = 0x11;
constexpr std::uint8_t kGetProperty = 0x12;
constexpr std::uint8_t kGpioPinCfg = 0x13;
constexpr std::uint8_t kGetAdcReading = 0x14;
constexpr std::uint8_t kFifoInfo = 0x15;
constexpr std::uint8_t kPacketInfo = 0x16;
constexpr std::uint8_t kGetIntStatus = 0x20;
constexpr std::uint8_t kGetPhStatus = 0x21;
constexpr std::uint8_t kGetModemStatus = 0x22;
constexpr std::uint8_t kGetChipStatus = 0x23;
constexpr std::uint8_t kStartTx = 0x31;
constexpr std::uint8_t kStartRx = 0x32;
constexpr std::uint8_t kRequestDeviceState = 0x33;
constexpr std::uint8_t kChangeState = 0x34;
constexpr std::uint8_t kReadCmdBuff = 0x44;
constexpr std::uint8_t kWriteTxFifo = 0x66;
constexpr std::uint8_t kReadRxFifo = 0x77;
constexpr std::uint8_t kFrrARead = 0x50;
constexpr std::uint8_t kFrrBRead = 0x51;
constexpr std::uint8_t kFrrCRead = 0x53;
constexpr std::uint8_t kFrrDRead = 0x57;

/// The first fast response register a FRR_x_READ returns (0 = A), or -1.
int frr_first(std::uint8_t cmd) {
    switch (cmd) {
        case kFrrARead:
            return 0;
        case kFrrBRead:
            return 1;
        case kFrrCRead:
            return 2;
        case kFrrDRead:
            return 3;
        default:
            return -1;
    }
}

// Property groups.
constexpr std::uint8_t kGlobal = 0x00;
constexpr std::uint8_t kIntCtl = 0x01;
constexpr std::uint8_t kFrrCtl = 0x02;
constexpr std::uint8_t kPreamble = 0x10;
constexpr std::uint8_t kSync = 0x11;
constexpr std::uint8_t kPkt = 0x12;
constexpr std::uint8_t kModem = 0x20;
constexpr std::uint8_t kPa = 0x22;
constexpr std::uint8_t kFreqControl = 0x40;

constexpr std::size_t kFifoSize = 64;
constexpr std::uint8_t kNirqFunction = 39;
constexpr std::uint8_t kSdoFunction = 11;

/// The property space after reset: each group with its number of
/// properties and the values the chip starts with (the rest are 0).
struct GroupDefaults {
    std::uint8_t group;
    std::uint8_t size;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> values;
};

const std::vector<GroupDefaults> &defaults() {
    static const std::vector<GroupDefaults> d{
        {0x00, 0x0B, {{0x00, 0x40}, {0x02, 0x18}, {0x03, 0x20}, {0x06, 0x01}, {0x07, 0x60}}},
        {0x01, 0x04, {{0x00, 0x04}, {0x03, 0x04}}},
        {0x02, 0x04, {{0x00, 0x01}, {0x01, 0x02}, {0x02, 0x09}}},
        {0x10, 0x0E, {{0x00, 0x08}, {0x01, 0x14}, {0x03, 0x0F}, {0x04, 0x21}}},
        {0x11, 0x0B, {{0x00, 0x01}, {0x01, 0x2D}, {0x02, 0xD4}, {0x03, 0x2D}, {0x04, 0xD4}}},
        {0x12,
         0x40,
         {{0x01, 0x01}, {0x02, 0x08}, {0x03, 0xFF}, {0x04, 0xFF}, {0x0B, 0x30}, {0x0C, 0x30}}},
        {0x20, 0x60, {{0x00, 0x02}, {0x01, 0x80}, {0x02, 0x07}, {0x03, 0x0F}, {0x04, 0x42},
                      {0x05, 0x40}, {0x06, 0x01}, {0x07, 0xC9}, {0x08, 0xC3}, {0x09, 0x80},
                      {0x0C, 0x06}, {0x1E, 0x10}, {0x1F, 0x20}, {0x23, 0x4B}, {0x24, 0x06},
                      {0x25, 0xD3}, {0x26, 0xA0}, {0x4A, 0xFF}, {0x4E, 0x40}, {0x51, 0x08}}},
        {0x21, 0x24, {}},
        {0x22, 0x07, {{0x00, 0x08}, {0x01, 0x7F}, {0x03, 0x5D}, {0x04, 0x80}, {0x05, 0x23}}},
        {0x23,
         0x08,
         {{0x00, 0x2C},
          {0x01, 0x0E},
          {0x02, 0x0B},
          {0x03, 0x04},
          {0x04, 0x0C},
          {0x05, 0x73},
          {0x06, 0x03},
          {0x07, 0x05}}},
        {0x30, 0x0C, {}},
        {0x40, 0x08, {{0x00, 0x3C}, {0x01, 0x08}, {0x06, 0x20}, {0x07, 0xFF}}},
        {0x50, 0x43, {}},
        {0x51, 0x04, {}},
    };
    return d;
}

// Default pin functions (GPIO0..3, NIRQ, SDO, GEN_CONFIG).
constexpr std::array<std::uint8_t, 7> kGpioDefaults{0x01, 0x08, 0x01, 0x01, 0x27, 0x0B, 0x00};

/// The driver's power points (PA_PWR_LVL -> dBm); the model interpolates.
constexpr std::array<std::pair<double, double>, 8> kPaCurve{{{1, -18.95},
                                                             {2, -12.3},
                                                             {4, -6.03},
                                                             {7, -2.917},
                                                             {13, 4.54},
                                                             {23, 9.63},
                                                             {42, 14.65},
                                                             {127, 20.0}}};

std::uint8_t state_number(ChipState s) {
    switch (s) {
        case ChipState::Sleep:
            return 1;
        case ChipState::SpiActive:
            return 2;
        case ChipState::Ready:
            return 3;
        case ChipState::TxTune:
            return 5;
        case ChipState::RxTune:
            return 6;
        case ChipState::Tx:
            return 7;
        case ChipState::Rx:
            return 8;
        default:
            return 0;
    }
}

Time seconds_to_ns(double s) {
    return static_cast<Time>(std::llround(s * 1e9));
}

}  // namespace

Si4438::Si4438(Kernel &k, Si4438Options o) : k_(k), opt_(o) {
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
    busy_event_ = transition_event_ = tx_end_event_ = wut_event_ = ldc_event_ = sdn_event_ = 0;
}

// ---------------------------------------------------------------- reset

void Si4438::reset_all() {
    stop_emission();
    close_rx();
    cancel_all();
    props_.clear();
    for (const GroupDefaults &g : defaults()) {
        std::vector<std::uint8_t> v(g.size, 0);
        for (const auto &[p, val] : g.values) {
            v[p] = val;
        }
        props_[g.group] = std::move(v);
    }
    gpio_cfg_ = kGpioDefaults;
    tx_fifo_.clear();
    rx_fifo_.clear();
    ph_pend_ = modem_pend_ = chip_pend_ = 0;
    latch_rssi_ = 0;
    last_rx_length_ = 0;
    reply_.clear();
    busy_ = false;
    out_of_reset_ = false;
    powered_up_ = false;
    channel_ = 0;
    tx_next_ = 0;
    tx_return_ = 3;
    tx_len_ = 0;
    rx_len_ = 0;
    rx_next_timeout_ = rx_next_valid_ = rx_next_invalid_ = 0;
    rx_is_ldc_window_ = false;
    wut_running_ = {};
    polls_since_cmd_ = polls_needed_ = 0;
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
    state_ = ChipState::Booting;
    // The chip comes out of reset on its own; until then CTS reads busy.
    busy_ = true;
    busy_event_ = schedule(k_.now() + opt_.reset_release, [this]() {
        busy_event_ = 0;
        out_of_reset_ = true;
        busy_ = false;
    });
}

// ---------------------------------------------------------------- SPI

void Si4438::set_nsel(bool high) {
    if (high == nsel_high_) {
        return;
    }
    nsel_high_ = high;
    if (!high) {
        cur_ = Transaction{k_.now(), k_.now(), {}, {}};
        in_frame_ = true;
        spi_last_bit_ = false;
        reply_pos_ = 0;
        cts_ok_in_frame_ = false;
        cmd_arrived_busy_ = false;
        // SPI activity wakes a sleeping chip.
        if (state_ == ChipState::Sleep) {
            enter_state(ChipState::SpiActive);
        }
        return;
    }
    if (!in_frame_) {
        return;
    }
    in_frame_ = false;
    cur_.end = k_.now();
    if (opt_.transaction_log_limit != 0) {
        if (log_.size() >= opt_.transaction_log_limit) {
            log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_.size() / 2));
        }
        log_.push_back(cur_);
    }
    if (state_ == ChipState::Shutdown || !out_of_reset_ || cur_.mosi.empty()) {
        return;
    }
    const std::uint8_t cmd = cur_.mosi[0];
    if (cmd == kReadCmdBuff) {
        return;
    }
    if (cmd == kWriteTxFifo || cmd == kReadRxFifo || frr_first(cmd) >= 0) {
        if (!powered_up_) {
            refuse(cmd);
        }
        return;
    }
    execute(cur_.mosi, cmd_arrived_busy_);
}

bool Si4438::cts_ready() const {
    return state_ != ChipState::Shutdown && out_of_reset_ && !busy_ && !fault_never_cts_ &&
           k_.now() >= no_cts_until_;
}

void Si4438::inject_no_cts(Time d) {
    no_cts_until_ = std::max(no_cts_until_, k_.now() + d);
}

bool Si4438::cts() const {
    return cts_ready() && polls_since_cmd_ + 1 >= polls_needed_;
}

std::uint8_t Si4438::exchange(std::uint8_t mosi_on_wire, double sck_hz) {
    if (nsel_high_ || !in_frame_) {
        return 0xFF;
    }
    // Above its SPI clock limit the chip's shift register lags a bit: it
    // takes in every bit one place late and its answer reaches the master one
    // place early (model choice: the garbling is deterministic).
    const bool too_fast = sck_hz > kMaxSpiHz;
    std::uint8_t mosi = mosi_on_wire;
    if (too_fast) {
        mosi = static_cast<std::uint8_t>((spi_last_bit_ ? 0x80U : 0U) | (mosi_on_wire >> 1U));
    }
    spi_last_bit_ = (mosi_on_wire & 1U) != 0;
    cur_.mosi.push_back(mosi);
    std::uint8_t miso = 0xFF;
    const std::size_t i = cur_.mosi.size() - 1;
    if (state_ != ChipState::Shutdown) {
        const std::uint8_t cmd = cur_.mosi[0];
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
        } else if (frr_first(cmd) >= 0 && powered_up_) {
            miso = frr_[(static_cast<unsigned>(frr_first(cmd)) + i - 1) % frr_.size()];
        } else if (cmd == kReadCmdBuff) {
            if (i == 1) {
                ++polls_since_cmd_;
                cts_ok_in_frame_ = cts_ready() && polls_since_cmd_ >= polls_needed_;
                if (cts_ok_in_frame_) {
                    polls_needed_ = 0;
                }
                miso = cts_ok_in_frame_ ? 0xFF : 0x00;
            } else if (cts_ok_in_frame_) {
                miso = reply_pos_ < reply_.size() ? reply_[reply_pos_] : 0x00;
                ++reply_pos_;
            } else {
                miso = 0x00;
            }
        } else if (cmd == kWriteTxFifo && powered_up_) {
            // The FIFO commands need no CTS: bytes go straight in.
            if (tx_fifo_.size() < kFifoSize) {
                tx_fifo_.push_back(mosi);
            } else {
                latch_chip(kChipFifoError);
            }
            fifo_levels_changed();
        } else if (cmd == kReadRxFifo && powered_up_) {
            if (!rx_fifo_.empty()) {
                miso = rx_fifo_.front();
                rx_fifo_.erase(rx_fifo_.begin());
            } else {
                miso = 0x00;
                latch_chip(kChipFifoError);
            }
            fifo_levels_changed();
        }
    }
    // SDO given another function no longer drives MISO (the pull-up wins).
    if (powered_up_ && (gpio_cfg_[5] & 0x3F) != kSdoFunction) {
        miso = 0xFF;
    }
    if (too_fast) {
        miso = static_cast<std::uint8_t>((miso << 1U) | 1U);
    }
    cur_.miso.push_back(miso);
    return miso;
}

// ---------------------------------------------------------------- commands

void Si4438::refuse(std::uint8_t cmd) {
    last_error_cmd_ = cmd;
    reply_.clear();
    latch_chip(kChipCmdError);
}

void Si4438::finish_busy_at(Time t) {
    cancel(busy_event_);
    busy_ = true;
    busy_event_ = schedule(t, [this]() {
        busy_event_ = 0;
        busy_ = false;
    });
}

void Si4438::execute(const std::vector<std::uint8_t> &cmd, bool arrived_busy) {
    const std::uint8_t id = cmd[0];
    bool refused_by_fault = false;
    if (fault_refuse_nth_ != 0 && --fault_refuse_nth_ == 0) {
        refused_by_fault = true;
    }
    if (arrived_busy || refused_by_fault || (!powered_up_ && id != kPowerUp)) {
        refuse(id);
        return;
    }
    polls_since_cmd_ = 0;
    polls_needed_ = fault_cts_polls_;
    fault_cts_polls_ = 0;
    if (!run_command(cmd)) {
        refuse(id);
    }
}

bool Si4438::run_command(const std::vector<std::uint8_t> &cmd) {
    const std::size_t n = cmd.size();
    const Time now = k_.now();
    // An optional argument that was left out reads as 0.
    auto arg = [&](std::size_t i) -> std::uint8_t { return i < n ? cmd[i] : 0; };
    auto simple = [&](std::vector<std::uint8_t> reply) {
        reply_ = std::move(reply);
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
            if (n != 7) {
                return false;
            }
            // Only the PRO function without a patch, a crystal or TCXO of 25-32 MHz.
            const std::uint32_t xo = (std::uint32_t{cmd[3]} << 24) | (std::uint32_t{cmd[4]} << 16) |
                                     (std::uint32_t{cmd[5]} << 8) | cmd[6];
            if (cmd[1] != 0x01 || cmd[2] > 0x01 || xo < 25'000'000 || xo > 32'000'000) {
                return false;
            }
            xo_hz_ = xo;
            reply_.clear();
            stop_emission();
            close_rx();
            cancel(transition_event_);
            cancel(wut_event_);
            cancel(ldc_event_);
            powered_up_ = false;
            state_ = ChipState::Booting;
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
            if (n < 5 || cmd[2] < 1 || cmd[2] > 12 || n != 4u + cmd[2]) {
                return false;
            }
            if (!set_property(cmd[1], cmd[3], &cmd[4], cmd[2])) {
                return false;
            }
            return simple({});
        }
        case kGetProperty: {
            if (n != 4 || cmd[2] < 1 || cmd[2] > 16) {
                return false;
            }
            const auto it = props_.find(cmd[1]);
            if (it == props_.end() || cmd[3] + cmd[2] > it->second.size()) {
                return false;
            }
            return simple(std::vector<std::uint8_t>(it->second.begin() + cmd[3],
                                                    it->second.begin() + cmd[3] + cmd[2]));
        }
        case kGpioPinCfg: {
            if (n != 8) {
                return false;
            }
            for (std::size_t i = 0; i < 6; ++i) {
                // Mode 0 leaves the pin as it is.
                if ((cmd[1 + i] & 0x3F) != 0) {
                    gpio_cfg_[i] = cmd[1 + i] & 0x7F;
                }
            }
            gpio_cfg_[6] = cmd[7];
            update_nirq();
            return simple(std::vector<std::uint8_t>(gpio_cfg_.begin(), gpio_cfg_.end()));
        }
        case kGetAdcReading: {
            if (n != 3) {
                return false;
            }
            const std::uint8_t en = cmd[1];
            const unsigned batt =
                (en & 0x08) ? static_cast<unsigned>(std::lround(opt_.supply_volts * 1280.0 / 3.0))
                            : 0;
            // Temperature sensor: T = 899 / 4096 * TEMP_ADC - 293.
            const unsigned temp = (en & 0x10) ? static_cast<unsigned>(std::lround(
                                                    (opt_.temperature_c + 293.0) * 4096.0 / 899.0))
                                              : 0;
            reply_ = {0x00,
                      0x00,
                      static_cast<std::uint8_t>(batt >> 8),
                      static_cast<std::uint8_t>(batt),
                      static_cast<std::uint8_t>(temp >> 8),
                      static_cast<std::uint8_t>(temp)};
            finish_busy_at(now + opt_.adc_time);
            return true;
        }
        case kFifoInfo: {
            if (n != 2) {
                return false;
            }
            if (cmd[1] & 0x01) {
                tx_fifo_.clear();
            }
            if (cmd[1] & 0x02) {
                rx_fifo_.clear();
            }
            fifo_levels_changed();
            int rx = fault_fifo_count_ >= 0 ? fault_fifo_count_ : static_cast<int>(rx_fifo_.size());
            if (inject_fifo_count_) {
                rx = static_cast<int>(*inject_fifo_count_);
                inject_fifo_count_.reset();
            }
            return simple({static_cast<std::uint8_t>(std::min(rx, 255)),
                           static_cast<std::uint8_t>(kFifoSize - tx_fifo_.size())});
        }
        case kPacketInfo: {
            // FIELD_NUMBER, LEN and LEN_DIFF are optional; FIELD_NUMBER 0 (or
            // none) only reports. Overriding a field's length is not modelled.
            if (n != 1 && !(n == 6 && cmd[1] == 0)) {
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
            std::vector<std::uint8_t> r{int_pend(),  int_pend(),     ph_pend_,   ph_status(),
                                        modem_pend_, modem_status(), chip_pend_, chip_status()};
            // A 0 bit in a clear mask clears that pending flag; a mask left
            // out counts as 0, so the command byte alone clears everything.
            ph_pend_ &= arg(1);
            modem_pend_ &= arg(2);
            chip_pend_ &= arg(3);
            update_nirq();
            return simple(std::move(r));
        }
        case kGetPhStatus: {
            if (n > 2) {
                return false;
            }
            std::vector<std::uint8_t> r{ph_pend_, ph_status()};
            ph_pend_ &= arg(1);
            update_nirq();
            return simple(std::move(r));
        }
        case kGetModemStatus: {
            if (n > 2) {
                return false;
            }
            // The modem's own group only: pending packet events stay.
            const std::uint8_t rssi = rssi_check();
            std::vector<std::uint8_t> r{modem_pend_, modem_status(), rssi, latch_rssi_,
                                        rssi,        rssi,           0x00, 0x00};
            modem_pend_ &= arg(1);
            update_nirq();
            return simple(std::move(r));
        }
        case kGetChipStatus: {
            if (n > 2) {
                return false;
            }
            std::vector<std::uint8_t> r{chip_pend_, chip_status(),
                                        static_cast<std::uint8_t>(last_error_cmd_ ? 0x10 : 0x00),
                                        last_error_cmd_};
            chip_pend_ &= arg(1);
            update_nirq();
            return simple(std::move(r));
        }
        case kRequestDeviceState:
            return n == 1 && simple({state_number(state_), channel_});
        case kStartTx: {
            if (n != 7 || (cmd[2] >> 4) > 8) {
                return false;
            }
            // TX_DELAY and NUM_REPEAT are not modelled; START on the WUT is taken as "now".
            start_tx(cmd[1], static_cast<std::uint8_t>(cmd[2] >> 4),
                     ((cmd[3] & 0x1Fu) << 8) | cmd[4]);
            return true;
        }
        case kStartRx: {
            if (n != 8 || (cmd[5] & 0x0F) > 8 || (cmd[6] & 0x0F) > 8 || (cmd[7] & 0x0F) > 8) {
                return false;
            }
            channel_ = cmd[1];
            rx_len_ = ((cmd[3] & 0x1Fu) << 8) | cmd[4];
            rx_next_timeout_ = cmd[5] & 0x0F;
            rx_next_valid_ = cmd[6] & 0x0F;
            rx_next_invalid_ = cmd[7] & 0x0F;
            reply_.clear();
            start_rx_tune(true);
            return true;
        }
        case kChangeState: {
            if (n != 2 || (cmd[1] & 0x0F) > 8) {
                return false;
            }
            reply_.clear();
            go_to(cmd[1] & 0x0F, true);
            return true;
        }
        default:
            return false;
    }
}

bool Si4438::set_property(std::uint8_t group, std::uint8_t start, const std::uint8_t *v,
                          unsigned n) {
    const auto it = props_.find(group);
    if (it == props_.end() || start + n > it->second.size()) {
        return false;
    }
    std::copy(v, v + n, it->second.begin() + start);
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

std::uint8_t Si4438::property(std::uint8_t group, std::uint8_t prop) const {
    const auto it = props_.find(group);
    if (it == props_.end() || prop >= it->second.size()) {
        return 0;
    }
    return it->second[prop];
}

unsigned Si4438::prop16(std::uint8_t g, std::uint8_t p) const {
    return (unsigned{property(g, p)} << 8) | property(g, static_cast<std::uint8_t>(p + 1));
}

std::uint32_t Si4438::prop24(std::uint8_t g, std::uint8_t p) const {
    return (std::uint32_t{property(g, p)} << 16) | prop16(g, static_cast<std::uint8_t>(p + 1));
}

std::uint32_t Si4438::prop32(std::uint8_t g, std::uint8_t p) const {
    return (std::uint32_t{property(g, p)} << 24) | prop24(g, static_cast<std::uint8_t>(p + 1));
}

void Si4438::boot_done() {
    // POWER_UP brings every property back to its reset value.
    const auto keep_pend = chip_pend_;
    for (const GroupDefaults &g : defaults()) {
        std::vector<std::uint8_t> v(g.size, 0);
        for (const auto &[p, val] : g.values) {
            v[p] = val;
        }
        props_[g.group] = std::move(v);
    }
    gpio_cfg_ = kGpioDefaults;
    tx_fifo_.clear();
    rx_fifo_.clear();
    ph_pend_ = modem_pend_ = 0;
    chip_pend_ = keep_pend;
    last_rx_length_ = 0;
    powered_up_ = true;
    wut_running_ = {};
    tx_almost_empty_ = rx_almost_full_ = false;
    state_ = ChipState::Ready;
    latch_chip(kChipReady);
}

// ---------------------------------------------------------------- status

std::uint8_t Si4438::int_pend() const {
    std::uint8_t r = 0;
    if (ph_pend_ & property(kIntCtl, 0x01)) {
        r |= 0x01;
    }
    if (modem_pend_ & property(kIntCtl, 0x02)) {
        r |= 0x02;
    }
    if (chip_pend_ & property(kIntCtl, 0x03)) {
        r |= 0x04;
    }
    return r;
}

std::uint8_t Si4438::ph_status() const {
    std::uint8_t s = ph_pend_ & static_cast<std::uint8_t>(~(kPhTxAlmostEmpty | kPhRxAlmostFull));
    if (tx_almost_empty_) {
        s |= kPhTxAlmostEmpty;
    }
    if (rx_almost_full_) {
        s |= kPhRxAlmostFull;
    }
    return s;
}

std::uint8_t Si4438::chip_status() const {
    std::uint8_t s = chip_pend_;
    if (powered_up_) {
        s |= kChipReady;
    }
    return s;
}

void Si4438::latch_ph(std::uint8_t bits) {
    ph_pend_ |= bits;
    update_nirq();
}

void Si4438::latch_modem(std::uint8_t bits) {
    modem_pend_ |= bits;
    update_nirq();
}

void Si4438::latch_chip(std::uint8_t bits) {
    chip_pend_ |= bits;
    update_nirq();
}

void Si4438::update_nirq() {
    bool low = false;
    if (state_ != ChipState::Shutdown && powered_up_) {
        const std::uint8_t en = property(kIntCtl, 0x00);
        low = ((en & 0x01) && (ph_pend_ & property(kIntCtl, 0x01))) ||
              ((en & 0x02) && (modem_pend_ & property(kIntCtl, 0x02))) ||
              ((en & 0x04) && (chip_pend_ & property(kIntCtl, 0x03)));
        switch (gpio_cfg_[4] & 0x3F) {
            case kNirqFunction:
                break;
            case 0x02:  // DRIVE0
                low = true;
                break;
            default:  // DRIVE1, tristate with the pull-up, or a function not modelled
                low = false;
                break;
        }
    }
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
        ph_pend_ |= kPhTxAlmostEmpty;
    }
    if (powered_up_ && rx && !rx_almost_full_) {
        ph_pend_ |= kPhRxAlmostFull;
    }
    tx_almost_empty_ = tx;
    rx_almost_full_ = rx;
    update_nirq();
}

void Si4438::set_supply_volts(double v) {
    opt_.supply_volts = v;
}

// ---------------------------------------------------------------- RF

double Si4438::synth_step_hz() const {
    // The synthesizer's unit: prescaler (2 in high-performance mode, else 4)
    // times the crystal over the output divider, per 2^19 of fraction.
    const std::uint8_t band = property(kModem, 0x51);
    static constexpr std::array<double, 8> kOutdiv{4, 6, 8, 12, 16, 24, 24, 24};
    const double presc = (band & 0x08) ? 2.0 : 4.0;
    return presc * xo_hz_ / kOutdiv[band & 0x07];
}

double Si4438::carrier_on(std::uint8_t channel) const {
    const double unit = synth_step_hz();
    const double inte = property(kFreqControl, 0x00);
    const double frac = static_cast<double>(prop24(kFreqControl, 0x01) & 0x0FFFFF) / 524288.0;
    const double step = static_cast<double>(prop16(kFreqControl, 0x04)) / 524288.0;
    return (inte + frac + step * channel) * unit;
}

double Si4438::carrier_hz() const {
    return carrier_on(channel_);
}

double Si4438::bit_rate() const {
    const double rate = prop24(kModem, 0x03);
    const std::uint32_t nco = prop32(kModem, 0x06);
    static constexpr std::array<double, 4> kOsr{10, 40, 20, 10};
    const double nco_clk = nco & 0x03FFFFFF;
    if (nco_clk == 0) {
        return 0;
    }
    return rate / kOsr[(nco >> 26) & 0x03] * xo_hz_ / nco_clk;
}

double Si4438::rx_bit_rate() const {
    // The bit clock recovery runs at BCR_NCO_OFFSET / 2^22 of the modem's
    // sample rate, the crystal over 8 x the decimation: 2^(NDEC2 + NDEC1 +
    // NDEC0) from MODEM_DECIMATION_CFG1, times 2 and 3 for the two stages
    // MODEM_DECIMATION_CFG0 does not bypass (bits 4 and 5). The nine rate
    // tables of the firmware give back their rates by this rule.
    const double nco = prop24(kModem, 0x24) & 0x3FFFFF;
    const std::uint8_t cfg1 = property(kModem, 0x1E);
    const std::uint8_t cfg0 = property(kModem, 0x1F);
    const int ndec = ((cfg1 >> 6) & 0x03) + ((cfg1 >> 4) & 0x03) + ((cfg1 >> 1) & 0x07);
    double dec = 8.0 * std::ldexp(1.0, ndec);
    if ((cfg0 & 0x10) == 0) {
        dec *= 2.0;
    }
    if ((cfg0 & 0x20) == 0) {
        dec *= 3.0;
    }
    return nco * xo_hz_ / (4194304.0 * dec);
}

unsigned Si4438::modulation() const {
    return property(kModem, 0x00) & 0x07U;
}

unsigned Si4438::manchester(bool rx) const {
    // MODEM_MAP_CONTROL bit 7 codes the whole frame; PKT_FIELD_n_CONFIG bit 0
    // one field.
    unsigned m = (property(kModem, 0x01) & 0x80) != 0 ? 1U : 0U;
    const si4438::Layout l = layout(rx);
    for (unsigned i = 0; i < l.fields.size(); ++i) {
        if ((l.fields[i].length != 0 || l.variable_field == i + 1) &&
            (l.fields[i].config & 0x01) != 0) {
            m |= 2U << i;
        }
    }
    return m;
}

std::uint64_t Si4438::whitening(bool rx) const {
    // PKT_FIELD_n_CONFIG bit 1 whitens a field with PKT_WHT_POLY, PKT_WHT_SEED
    // and PKT_WHT_BIT_NUM.
    std::uint64_t fields = 0;
    const si4438::Layout l = layout(rx);
    for (unsigned i = 0; i < l.fields.size(); ++i) {
        if ((l.fields[i].length != 0 || l.variable_field == i + 1) &&
            (l.fields[i].config & 0x02) != 0) {
            fields |= 1U << i;
        }
    }
    if (fields == 0) {
        return 0;
    }
    return fields | (std::uint64_t{prop16(kPkt, 0x01)} << 8U) |
           (std::uint64_t{prop16(kPkt, 0x03)} << 24U) |
           (std::uint64_t{property(kPkt, 0x05)} << 40U);
}

double Si4438::deviation_hz() const {
    return static_cast<double>(prop24(kModem, 0x0A) & 0x1FFFF) * synth_step_hz() / 524288.0;
}

double Si4438::tx_power_dbm() const {
    const double lvl = property(kPa, 0x01) & 0x7F;
    if (lvl < kPaCurve.front().first) {
        return -40.0;  // PA level 0: only leakage
    }
    for (std::size_t i = 1; i < kPaCurve.size(); ++i) {
        const auto &[x1, y1] = kPaCurve[i];
        if (lvl <= x1) {
            const auto &[x0, y0] = kPaCurve[i - 1];
            return y0 + (y1 - y0) * (lvl - x0) / (x1 - x0);
        }
    }
    return kPaCurve.back().second;
}

bool Si4438::cw_mode() const {
    const std::uint8_t m = property(kModem, 0x00);
    return (m & 0x07) == 0 || ((m >> 3) & 0x03) != 0;
}

std::uint8_t Si4438::rssi_raw(double dbm) const {
    // Raw = 2 * (dBm + MODEM_RSSI_COMP + 70): with the default compensation
    // 0x40, 0 is -134 dBm and 255 is -6.5 dBm.
    const double raw = 2.0 * (dbm + property(kModem, 0x4E) + 70.0);
    return static_cast<std::uint8_t>(std::clamp(std::lround(raw), 0L, 255L));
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
    return rssi_raw(10.0 * std::log10(mw));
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
            return int_pend();  // INT_STATUS
        case 2:
            return ph_pend_;
        case 3:
            return ph_status();
        case 4:
            rssi_check();
            return modem_pend_;
        case 5:
            rssi_check();
            return modem_status();
        case 6:
            return chip_pend_;
        case 7:
            return chip_status();
        default:
            return 0;
    }
}

std::uint8_t Si4438::modem_status() const {
    return static_cast<std::uint8_t>((modem_pend_ & ~kModemRssi) | (rssi_above_ ? kModemRssi : 0));
}

std::vector<std::uint8_t> Si4438::sync_word() const {
    const unsigned len = (property(kSync, 0x00) & 0x03) + 1;
    std::vector<std::uint8_t> s;
    for (unsigned i = 0; i < len; ++i) {
        s.push_back(property(kSync, static_cast<std::uint8_t>(1 + i)));
    }
    return s;
}

RxSetting Si4438::rx_setting_now() const {
    RxSetting s;
    s.carrier_hz = carrier_hz();
    s.bit_rate = rx_bit_rate();
    s.modulation = modulation();
    s.manchester = manchester(true);
    s.whitening = whitening(true);
    s.deviation_hz = deviation_hz();
    s.sync = sync_word();
    s.preamble_threshold_bits = property(kPreamble, 0x01) & 0x7F;
    return s;
}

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
    reply_.clear();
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

si4438::Layout Si4438::layout(bool rx) const {
    si4438::Layout l;
    const bool split = (property(kPkt, 0x06) & 0x80) != 0;
    const std::uint8_t base = (rx && split) ? 0x21 : 0x0D;
    for (unsigned i = 0; i < 5; ++i) {
        const auto p = static_cast<std::uint8_t>(base + 4 * i);
        l.fields[i].length = prop16(kPkt, p) & 0x1FFF;
        l.fields[i].config = property(kPkt, static_cast<std::uint8_t>(p + 2));
        l.fields[i].crc = property(kPkt, static_cast<std::uint8_t>(p + 3));
    }
    const std::uint8_t len = property(kPkt, 0x08);
    l.variable_field = len & 0x07;
    if (l.variable_field > 5) {
        l.variable_field = 0;
    }
    l.length_in_fifo = (len & 0x08) != 0;
    l.length_size = (len & 0x10) ? 2 : 1;
    l.length_big_endian = (len & 0x20) != 0;
    l.length_source = property(kPkt, 0x09) & 0x07;
    // The length adjust is a signed byte.
    l.length_adjust =
        static_cast<std::int8_t>(property(kPkt, 0x0A));  // NOLINT(bugprone-signed-char-misuse)
    return l;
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
        f.sync = sync_word();
    }
    return f;
}

std::vector<std::uint8_t> Si4438::packet_for(const std::vector<std::uint8_t> &payload) const {
    const si4438::Crc crc(property(kPkt, 0x00), property(kPkt, 0x06));
    return si4438::packet_for(layout(true), crc, payload);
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
    const si4438::Crc crc(property(kPkt, 0x00), property(kPkt, 0x06));
    si4438::Layout l = layout(false);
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
    latch_rssi_ = rssi_raw(rssi_dbm);
    latch_modem(kModemPreambleDetect | kModemSyncDetect);

    si4438::Layout l = layout(true);
    if (rx_len_ != 0) {
        // START_RX with a length: one field of RX_LEN bytes, no CRC checked.
        l = si4438::single_field(l, rx_len_);
    }
    const si4438::Crc crc(property(kPkt, 0x00), property(kPkt, 0x06));
    const si4438::RxResult r = si4438::parse_rx(l, crc, data);
    if (!r.valid) {
        // A length the variable field cannot hold is an invalid packet:
        // nothing stored, no packet-handler event (none is documented for
        // it), and START_RX's invalid-packet next state.
        go_to(rx_next_invalid_, false);
        return "invalid";
    }
    last_rx_length_ = r.length;
    for (const std::uint8_t b : r.fifo) {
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

// ---------------------------------------------------------------- wake-up timer

void Si4438::wut_reconfigure() {
    WutConfig c;
    if (powered_up_) {
        c.config = property(kGlobal, 0x04);
        c.clk = property(kGlobal, 0x01) & 0x03;
        c.m = prop16(kGlobal, 0x05);
        c.r = property(kGlobal, 0x07) & 0x1F;
        c.ldc = property(kGlobal, 0x08);
    }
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
        cancel(ldc_event_);
        ldc_event_ = schedule(k_.now() + ldc_window(), [this]() {
            ldc_event_ = 0;
            ldc_window_end();
        });
    }
}

void Si4438::ldc_window_end() {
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
