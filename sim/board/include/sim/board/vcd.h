/// A Value Change Dump of every board's pins, for PulseView, sigrok-cli and
/// GTKWave: per board (A, B, ...) the signals `<board>_uart_tx`,
/// `<board>_uart_rx`, `<board>_spi_sck`, `<board>_spi_mosi`,
/// `<board>_spi_miso`, `<board>_nsel`, `<board>_nirq` and `<board>_sdn`, on a
/// 1 ns timescale (sigrok's VCD input drops scopes, so every name carries its
/// board).
///
/// The models report whole bytes, so the waveforms are rebuilt from what is
/// known about them: a USART character from its stop bit's end and its baud
/// rate (start bit low, eight data bits LSB first, stop bit high), an SPI byte
/// from its last clock edge and the SCK rate (mode 0: data out before each
/// rising edge, MSB first, SCK idle low), the control lines as they change.
/// NSEL and SDN show as floating (`z`) while the MCU does not drive them.
/// A trace can keep some boards, some signals and a window of time
/// (`VcdOptions`); in a window, the first timestamp gives every kept signal's
/// level then.
/// Reports come up to a byte's length after its first edge (and input bytes
/// before their time), so changes wait in a queue until the world has moved
/// past them by more than the longest byte seen, then go out in time order.
#pragma once

#include <cstdint>
#include <cstddef>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board/pins.h"

namespace sim::board {

/// What a trace keeps.
struct VcdOptions {
    std::vector<std::string> boards;   ///< the boards kept; empty: all
    std::vector<std::string> signals;  ///< signal names kept (uart_tx, nsel, ...); empty: all
    Time from = 0;                     ///< the window of virtual time kept
    Time to = kNever;
};

class VcdWriter {
  public:
    /// Signals of the boards named (A, B, ...), written to `out` (kept open by
    /// the caller until finish()). Each board's taps: observer(i), given to
    /// Board::add_pin_observer. Throws std::invalid_argument for a board or
    /// signal in `options` that is not there.
    VcdWriter(std::ostream &out, const std::vector<std::string> &boards,
              const VcdOptions &options = {});
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    [[nodiscard]] PinObserver &observer(unsigned board);

    /// Writes the changes that can no longer be preceded by a later report
    /// (call between quanta with the world's time).
    void flush(Time now);
    /// Writes everything left and the end time.
    void finish(Time end);

    /// Changes written so far (after dropping those that change nothing).
    [[nodiscard]] std::uint64_t changes_written() const { return written_; }

    enum Signal : unsigned {
        kUartTx,
        kUartRx,
        kSpiSck,
        kSpiMosi,
        kSpiMiso,
        kNsel,
        kNirq,
        kSdn,
        kSignals
    };
    static const char *signal_name(Signal s);
    /// The signal of that name; kSignals if none.
    static Signal signal_of(const std::string &name);

  private:
    class Tap;
    static constexpr int kFloating = 2;
    struct Change {
        unsigned signal;  ///< board index * kSignals + Signal
        int value;        ///< 0, 1 or kFloating
    };
    void add(unsigned signal, Time t, int value);
    void add(unsigned signal, Time t, bool high) { add(signal, t, high ? 1 : 0); }
    void stamp(Time t);
    void open_window();
    void write_until(Time limit);
    void note_span(Time span);

    std::ostream &out_;
    std::vector<std::unique_ptr<Tap>> taps_;
    /// Pending changes by time; at one time in the order they were reported.
    std::multimap<Time, Change> pending_;
    std::vector<int> level_;  ///< per signal: -1 not yet known, else 0 / 1 / kFloating
    std::vector<bool> kept_;  ///< per signal: in the trace
    Time from_, to_;
    bool window_open_ = false;  ///< the levels at from_ are written
    Time written_until_ = 0;    ///< last timestamp written
    bool time_written_ = false;
    Time window_;
    std::uint64_t written_ = 0;
};

}  // namespace sim::board
