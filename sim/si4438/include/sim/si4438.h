/// Behavioural model of the Si4438 sub-GHz transceiver, as its SPI master,
/// its nIRQ line and the air see it: the command/reply protocol with CTS and
/// realistic busy times, the property space, the 64-byte FIFOs, the chip
/// states, the packet handler (length field, variable payload, CRC), RF
/// parameters decoded from the properties, RSSI, the battery ADC, the wake-up
/// timer with low-duty-cycle receive windows, and fault injection. See
/// sim/si4438/README.md for what is modelled and every choice the model makes
/// where the chip's documentation is silent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/air.h"
#include "sim/devices.h"
#include "sim/kernel.h"
#include "sim/si4438/interrupts.h"
#include "sim/si4438/properties.h"
#include "sim/si4438/spi_transport.h"

namespace sim {

struct Si4438Options {
    double supply_volts = 3.3;
    double temperature_c = 25.0;
    /// SDN low until the chip is out of its power-on reset and takes POWER_UP
    /// (the start-up article's bound is 14 ms; until then it does not drive
    /// SDO, so a CTS poll reads the pulled-up MISO, 0xFF).
    Time reset_release = 10 * kMs;
    /// The first transaction after the power-on reset must end within this
    /// (NSEL low time); a longer one is lost and the chip goes back to its
    /// inactive state until the next reset.
    Time first_transaction_limit = 4 * kMs;
    /// Out of reset with no SPI activity for this long, the chip goes back
    /// to its inactive state (the article names the time-out, not its
    /// length: 0 = not modelled).
    Time inactive_timeout = 0;
    Time power_up_time = 6 * kMs;     ///< POWER_UP until CTS
    Time command_time = 20 * kUs;     ///< a simple command (properties, status reads) until CTS
    Time tune_time = 100 * kUs;       ///< READY -> TX or RX (synthesizer tune)
    Time adc_time = 100 * kUs;        ///< GET_ADC_READING conversion
    double noise_floor_dbm = -125.0;  ///< what RSSI reads in RX with nothing on the air
    /// Transactions kept in the log; past this the older half is dropped.
    std::size_t transaction_log_limit = 200'000;
};

enum class ChipState { Shutdown, Booting, Sleep, SpiActive, Ready, TxTune, Tx, RxTune, Rx };

class Si4438 : public SpiDevice, public AirNode {
  public:
    explicit Si4438(Kernel &k, Si4438Options o = {});
    ~Si4438() override;
    Si4438(const Si4438 &) = delete;
    Si4438 &operator=(const Si4438 &) = delete;

    // --- bus side (the board wires SPI2, NSEL on PA6, SDN on PA7, nIRQ on PC4)
    /// One byte while NSEL is low; 0xFF (nothing drives MISO) when NSEL is
    /// high or the chip is in shutdown. Clocked faster than kMaxSpiHz, the
    /// chip samples every bit late: what it takes in and what it answers are
    /// garbled.
    std::uint8_t exchange(std::uint8_t mosi, double sck_hz) override;
    /// The master's SPI mode. The chip samples SDI on rising SCK edges and
    /// changes SDO on falling ones whatever the mode: in mode 1 it takes
    /// every bit one place late (the master changes MOSI on the rising edge
    /// it samples on); in mode 3 its first falling edge comes before the
    /// master's first sample, so the master reads every reply bit one place
    /// early; modes 0 and 2 meet its edges.
    bool clock_mode(bool cpol, bool cpha) override;
    /// Falling edge opens a transaction, rising edge ends (and executes) it.
    void set_nsel(bool high);
    /// High for at least kSdnMinPulse: shutdown, all state lost (a shorter
    /// pulse leaves the chip as it was). Low: the chip comes out of reset.
    void set_sdn(bool high);
    static constexpr double kMaxSpiHz = 10e6;
    static constexpr Time kSdnMinPulse = 10 * kUs;
    [[nodiscard]] bool nirq_high() const { return nirq_high_; }
    /// Called on every level change of nIRQ (true = high).
    void on_nirq(LevelHook hook) { nirq_hook_ = std::move(hook); }

    // --- air
    /// Becomes a node of the medium under `name`.
    void join(Air &air, std::string name);
    [[nodiscard]] const std::string &name() const { return name_; }

    // --- test back door (never through the bus)
    using Transaction = si4438::SpiTransaction;
    [[nodiscard]] const std::vector<Transaction> &transactions() const { return spi_.log(); }
    void clear_transactions() { spi_.clear_log(); }
    [[nodiscard]] std::uint8_t property(std::uint8_t group, std::uint8_t prop) const;
    [[nodiscard]] ChipState state() const { return state_; }
    [[nodiscard]] bool powered_up() const { return powered_up_; }
    [[nodiscard]] bool cts() const;  ///< what a CTS poll would read now (without counting as one)
    [[nodiscard]] std::vector<std::uint8_t> tx_fifo() const { return tx_fifo_; }
    [[nodiscard]] std::vector<std::uint8_t> rx_fifo() const { return rx_fifo_; }
    [[nodiscard]] std::uint8_t ph_pend() const { return pend_.ph; }
    [[nodiscard]] std::uint8_t modem_pend() const { return pend_.modem; }
    [[nodiscard]] std::uint8_t chip_pend() const { return pend_.chip; }
    /// Carrier on the channel last given to START_TX / START_RX.
    [[nodiscard]] double carrier_hz() const;
    /// The transmit bit rate (MODEM_DATA_RATE and MODEM_TX_NCO_MODE).
    [[nodiscard]] double bit_rate() const;
    /// The rate the receiver's bit-clock recovery follows (MODEM_BCR_NCO_OFFSET
    /// and the decimation): the receive side's own setting.
    [[nodiscard]] double rx_bit_rate() const;
    /// MODEM_MOD_TYPE bits 2:0 (AirFrame::modulation).
    [[nodiscard]] unsigned modulation() const;
    /// Manchester coding and whitening of the transmit or receive fields, as
    /// AirFrame::manchester and AirFrame::whitening.
    [[nodiscard]] unsigned manchester(bool rx) const;
    [[nodiscard]] std::uint64_t whitening(bool rx) const;
    [[nodiscard]] double deviation_hz() const;
    [[nodiscard]] double tx_power_dbm() const;
    /// The modulation puts an unmodulated carrier (or non-packet data) on
    /// the air: TX sends no packets.
    [[nodiscard]] bool cw_mode() const;
    /// Raw CURR_RSSI the chip would report now: the power in its channel
    /// over the last kRssiAverageBits bit periods in RX (0 outside RX).
    [[nodiscard]] std::uint8_t current_rssi() const;
    static constexpr double kRssiAverageBits = 4.0;
    void set_supply_volts(double v);
    /// A frame as this chip would put it on the air now (carrier, bit rate,
    /// deviation, modulation and coding, power, preamble, sync word), without
    /// bytes: what a transmitter set up like this chip sends.
    [[nodiscard]] AirFrame air_frame_template() const;
    /// The bytes after the sync word that a receiver configured as this chip
    /// takes as a good packet carrying `payload`: length field, payload and
    /// the CRC (as the packet configuration computes it) after every field
    /// that sends or checks one.
    [[nodiscard]] std::vector<std::uint8_t> packet_for(
        const std::vector<std::uint8_t> &payload) const;
    /// The last frame this chip put on the air (packets only).
    [[nodiscard]] const std::optional<AirFrame> &last_tx_frame() const { return last_tx_; }
    /// Receive intervals so far (start, end; end = kNever while open).
    [[nodiscard]] std::vector<std::pair<Time, Time>> rx_intervals() const;

    // --- faults
    void fault_never_cts(bool on) { fault_never_cts_ = on; }
    /// The next command's CTS shows only on the nth poll after it.
    void fault_cts_after_polls(unsigned n) { fault_cts_polls_ = n; }
    /// The nth command from now (1 = the next) is refused (CMD_ERROR) and ignored.
    void fault_refuse_command(unsigned nth) { fault_refuse_nth_ = nth; }
    /// Never raise PACKET_SENT / PACKET_RX.
    void fault_no_packet_irq(bool on) { fault_no_packet_irq_ = on; }
    /// FIFO_INFO reports this RX count (e.g. > 64); -1 = off.
    void fault_fifo_count(int count) { fault_fifo_count_ = count; }
    /// The unconfirmed alternative for a variable-length packet whose length
    /// byte is not to be stored (PKT_LEN IN_FIFO clear): the chip stores it
    /// anyway ahead of the payload, so the FIFO count is PACKET_INFO's
    /// length plus one.
    void fault_store_length_byte(bool on) { fault_store_length_ = on; }
    /// A power glitch on the module: the chip goes through its power-on
    /// reset (state, properties, FIFOs and interrupts lost, `reset_release`
    /// in reset with SDN still low) and then waits for POWER_UP, as after an
    /// SDN pulse. In shutdown nothing happens.
    void fault_power_on_reset();
    /// Flip bits in the next received frame.
    void fault_corrupt_next_rx() { fault_corrupt_next_ = true; }
    /// The next FIFO_INFO reply (one only) reports `n` received bytes.
    void inject_fifo_count(unsigned n) { inject_fifo_count_ = n; }
    /// From now for `d` the chip shows no CTS: polls read busy and a command
    /// sent meanwhile is ignored (CMD_ERROR), as while it is busy.
    void inject_no_cts(Time d);
    /// Length of the last packet taken in, as PACKET_INFO reports it.
    [[nodiscard]] unsigned last_rx_length() const { return last_rx_length_; }

    // --- AirNode
    Kernel &air_kernel() override { return k_; }
    [[nodiscard]] std::optional<RxSetting> listening_through(Time start, Time end) const override;
    std::string on_air_frame(const AirFrame &f, const std::vector<std::uint8_t> &bytes,
                             double rssi_dbm) override;

    // PH_PEND bits
    static constexpr std::uint8_t kPhPacketSent = si4438::kPhPacketSent,
                                  kPhPacketRx = si4438::kPhPacketRx,
                                  kPhCrcError = si4438::kPhCrcError,
                                  kPhTxAlmostEmpty = si4438::kPhTxAlmostEmpty,
                                  kPhRxAlmostFull = si4438::kPhRxAlmostFull;
    // MODEM_PEND bits
    static constexpr std::uint8_t kModemSyncDetect = si4438::kModemSyncDetect,
                                  kModemPreambleDetect = si4438::kModemPreambleDetect,
                                  kModemRssi = si4438::kModemRssi;
    // CHIP_PEND bits
    static constexpr std::uint8_t kChipWut = si4438::kChipWut, kChipLowBatt = si4438::kChipLowBatt,
                                  kChipReady = si4438::kChipReady,
                                  kChipCmdError = si4438::kChipCmdError,
                                  kChipStateChange = si4438::kChipStateChange,
                                  kChipFifoError = si4438::kChipFifoError;

  private:
    struct RxInterval {
        Time start, end;
        RxSetting setting;
    };
    struct WutConfig {
        std::uint8_t config = 0, clk = 0, r = 0, ldc = 0;
        unsigned m = 0;
        bool operator==(const WutConfig &) const = default;
    };

    void reset_all();
    void boot_done();
    /// The power-on reset is over: the chip takes POWER_UP.
    void reset_released();
    /// SDN low (or a power-on reset with SDN low): the chip starts its power-on reset.
    void begin_power_on_reset();
    void execute(const std::vector<std::uint8_t> &cmd, bool arrived_busy);
    bool run_command(const std::vector<std::uint8_t> &cmd);
    void finish_busy_at(Time t);
    void refuse(std::uint8_t cmd);
    [[nodiscard]] bool cts_ready() const;

    bool set_property(std::uint8_t group, std::uint8_t start, const std::uint8_t *v, unsigned n);
    [[nodiscard]] RxSetting rx_setting_now() const;

    /// CURR_RSSI now, with the RSSI-threshold status brought up to date.
    std::uint8_t rssi_check();
    /// Fast response register `reg` (0 = A) as FRR_CTL_x_MODE selects.
    std::uint8_t frr_value(unsigned reg);
    [[nodiscard]] std::uint8_t modem_status() const { return pend_.modem_status(rssi_above_); }
    [[nodiscard]] std::uint8_t ph_status() const {
        return pend_.ph_status(tx_almost_empty_, rx_almost_full_);
    }
    [[nodiscard]] std::uint8_t chip_status() const { return pend_.chip_status(powered_up_); }
    /// One byte of a frame, after the command byte, once the chip is out of
    /// reset: what MISO carries.
    std::uint8_t frame_byte(std::uint8_t cmd, std::size_t i, std::uint8_t mosi);
    /// The first bit of the byte the chip would put out next in this frame
    /// (SDO carries it after the byte's last falling edge).
    [[nodiscard]] bool next_sdo_bit() const;

    void enter_state(ChipState s);
    void leave_current();
    void go_to(std::uint8_t next, bool from_command);
    void start_tx(std::uint8_t channel, std::uint8_t next, unsigned tx_len);
    void start_rx_tune(bool from_command);
    /// The frame a transmission starting at `start` sends, its bytes taken from `fifo`.
    AirFrame tx_frame(Time start, std::vector<std::uint8_t> &fifo, bool &underflow) const;
    /// Puts the frame of a transmission starting at `start` (the tune's end) on the air.
    void announce_tx(Time start);
    /// TX entered: the bytes leave the TX FIFO.
    void begin_tx();
    void end_tx();
    void open_rx();
    void close_rx();
    void stop_emission();

    void latch_ph(std::uint8_t bits);
    void latch_modem(std::uint8_t bits);
    void latch_chip(std::uint8_t bits);
    void update_nirq();
    void fifo_levels_changed();

    void wut_reconfigure();
    [[nodiscard]] Time wut_period() const;
    [[nodiscard]] Time ldc_window() const;
    void wut_fire();
    void ldc_window_end();

    Kernel::EventId schedule(Time t, std::function<void()> fn);
    void cancel(Kernel::EventId &ev);
    void cancel_all();

    Kernel &k_;
    Si4438Options opt_;
    std::string name_;

    // lines
    bool nsel_high_ = true;
    bool sdn_high_ = true;
    Kernel::EventId sdn_event_ = 0;  ///< the shutdown once SDN has been high long enough
    bool nirq_high_ = true;
    LevelHook nirq_hook_;
    bool cpol_ = false, cpha_ = false;  ///< the master's SPI mode

    // the SPI side
    si4438::SpiFrames spi_;
    si4438::CommandBuffer cmd_buf_;
    bool cmd_arrived_busy_ = false;

    // chip core
    ChipState state_ = ChipState::Shutdown;
    bool out_of_reset_ = false;
    /// Out of reset, no transaction yet: the first one is timed.
    bool awaiting_first_ = false;
    /// Back to the inactive state after the power-on reset (a first
    /// transaction too long, or the time-out): nothing is answered until the
    /// next reset.
    bool inactive_ = false;
    Time first_nsel_low_ = 0;
    Kernel::EventId inactive_event_ = 0;
    bool powered_up_ = false;
    double xo_hz_ = 30e6;
    bool busy_ = false;
    Kernel::EventId busy_event_ = 0;
    si4438::PropertyStore props_;
    std::array<std::uint8_t, 7> gpio_cfg_{};

    std::vector<std::uint8_t> tx_fifo_, rx_fifo_;
    si4438::PendingInterrupts pend_;
    std::uint8_t latch_rssi_ = 0;
    bool rssi_above_ = false;      ///< CURR_RSSI above MODEM_RSSI_THRESH at the last look
    unsigned last_rx_length_ = 0;  ///< PACKET_INFO: variable field of the last packet
    std::uint8_t last_error_cmd_ = 0;
    bool tx_almost_empty_ = false, rx_almost_full_ = false;

    // START_TX / START_RX arguments
    std::uint8_t channel_ = 0;
    std::uint8_t tx_next_ = 0;
    std::uint8_t tx_return_ = 3;  ///< state number before TX: where TXCOMPLETE_STATE 0 goes
    unsigned rx_len_ = 0;
    std::uint8_t rx_next_timeout_ = 0, rx_next_valid_ = 0, rx_next_invalid_ = 0;
    unsigned tx_len_ = 0;

    Kernel::EventId transition_event_ = 0;
    Kernel::EventId tx_end_event_ = 0;
    std::optional<Air::FrameId> on_air_;
    std::vector<RxInterval> rx_history_;
    bool rx_is_ldc_window_ = false;

    Kernel::EventId wut_event_ = 0;
    Kernel::EventId ldc_event_ = 0;
    WutConfig wut_running_;
    std::optional<AirFrame> last_tx_;
    std::array<std::uint8_t, 4> frr_{};  ///< FRR A..D as the last FRR read took them

    std::set<Kernel::EventId> events_;

    // faults
    bool fault_never_cts_ = false;
    unsigned fault_cts_polls_ = 0;
    unsigned fault_refuse_nth_ = 0;
    bool fault_no_packet_irq_ = false;
    int fault_fifo_count_ = -1;
    bool fault_corrupt_next_ = false;
    bool fault_store_length_ = false;
    std::optional<unsigned> inject_fifo_count_;
    Time no_cts_until_ = 0;
};

}  // namespace sim
