/// What a person at the terminal sees of a board's console, and what the
/// board gets from the keyboard: the screen logic of wexra-sim's terminal
/// endpoint, without any I/O, so that it can be tested byte for byte.
///
/// With local echo (the default on a terminal) the line being typed is shown
/// on the bottom row as it is typed (backspace and Ctrl-U edit it) and goes to
/// the board when Enter is pressed, as typed, ended by one CR. The board's
/// output is shown above it: when output arrives while a line is being typed,
/// the row is redrawn as the board's unfinished row followed by the typed line,
/// so the two never overwrite each other. Without echo every key goes to the
/// board at once and nothing is shown locally (a plain serial terminal).
///
/// Line ends of the board's output are mapped for the screen: with
/// `LineMap::kLines` a CR, an LF and a CR LF pair each end a row (the board
/// ends its lines with CR LF, the bridge's echo with the CR that Enter sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel.h"

namespace sim::app {

enum class LineMap {
    kLines,   ///< CR, LF and CR LF each end a row
    kCrCrLf,  ///< CR becomes CR LF, LF stays (picocom's crcrlf)
    kNone,    ///< bytes as they come
};

/// Parses "lines", "crcrlf" or "none"; false for anything else.
bool parse_line_map(const std::string &name, LineMap &out);

struct TerminalOptions {
    bool echo = true;
    LineMap map = LineMap::kLines;
    /// The longest run of bytes the bridge takes in as one packet: its UART
    /// receiver keeps 256 bytes; what comes on without a pause goes in a later
    /// packet, or is lost when that one fills as well.
    std::size_t bridge_packet_max = 256;
    /// A run of input bytes ends after this much quiet line (the bridge's
    /// character time-out).
    Time packet_gap = 25 * kMs;
    /// One character on the line (115200 baud, 8N1).
    Time byte_time = 86806;
    /// The longest line kept while it is typed (a terminal's line buffer):
    /// at this length it goes to the board as it is, with no CR.
    std::size_t max_line = 4096;
    /// The terminal's width, to redraw a bottom row that has wrapped (0:
    /// unknown, rows taken as never wrapping).
    unsigned columns = 0;
};

class Terminal {
  public:
    explicit Terminal(TerminalOptions options = {}) : opt_(options) {}

    struct Keys {
        std::vector<std::uint8_t> to_board;  ///< what the board's input gets
        std::string screen;                  ///< what goes to the screen
        bool interrupt = false;              ///< Ctrl-C was typed (bytes after it are dropped)
    };
    /// Bytes from the keyboard at virtual time `now`.
    Keys type(const std::vector<std::uint8_t> &keys, Time now);
    /// Bytes the board wrote out; returns what goes to the screen.
    std::string receive(const std::vector<std::uint8_t> &bytes);

    /// A note of wexra-sim's own on a row of its own, above the line being
    /// typed (which is drawn again below it); returns what goes to the screen.
    std::string note(const std::string &text);

    /// The line typed so far (echo mode).
    [[nodiscard]] const std::string &line() const { return line_; }
    /// The terminal was resized.
    void set_columns(unsigned columns) { opt_.columns = columns; }

  private:
    void send(std::vector<std::uint8_t> bytes, Time now, Keys &k);
    void append_key(std::uint8_t c, std::string &screen);
    void erase_key(std::string &screen);
    [[nodiscard]] std::string line_display() const;
    /// Columns the bottom row takes: the board's unfinished row and the line.
    [[nodiscard]] unsigned bottom_width() const;
    /// Moves to the start of the bottom row (of its first screen row, when
    /// it has wrapped) and clears it.
    [[nodiscard]] std::string clear_bottom() const;
    void map_into(std::uint8_t c, std::string &screen);

    TerminalOptions opt_;
    std::string line_;              ///< typed, not yet sent
    std::vector<unsigned> widths_;  ///< screen columns of each byte of line_
    std::string rx_row_;            ///< the board's unfinished bottom row, as shown
    bool rx_last_cr_ = false;       ///< the board's last byte was a CR
    bool key_last_cr_ = false;      ///< the last key was a CR (a pasted CR LF is one Enter)
    Time run_end_ = 0;              ///< when the bytes sent so far have left
    std::size_t run_bytes_ = 0;     ///< bytes in the current back-to-back run
    bool run_noted_ = false;
};

/// The notes of the bytes a board lost on its way in: its UART receiver full
/// (the firmware's count of bytes it had no room for) or an overrun (a byte
/// USART1 lost). Drops close together are one episode and one note, with
/// every byte it lost; at most one note per `min_gap`, so a board that goes
/// on losing bytes gets a note a second with the bytes of that second.
class DropNotes {
  public:
    explicit DropNotes(std::string board, Time min_gap = kSec, Time quiet = 100 * kMs)
        : board_(std::move(board)), min_gap_(min_gap), quiet_(quiet) {}
    /// The board's totals so far at `now`; the note when one is due, else "".
    std::string update(Time now, std::uint64_t full, std::uint64_t overrun);
    /// At the end of the run: the note of what is not noted yet, else "".
    std::string finish();

  private:
    std::string text();

    std::string board_;
    Time min_gap_;
    Time quiet_;
    std::uint64_t full_seen_ = 0, overrun_seen_ = 0;  ///< totals at the last look
    std::uint64_t full_ = 0, overrun_ = 0;            ///< lost since the last note
    Time first_ = 0, last_ = 0;                       ///< this episode's first and last drop
    Time noted_ = 0;
    bool any_noted_ = false;
};

}  // namespace sim::app
