#include "terminal.h"

#include <algorithm>

namespace sim::app {

namespace {

constexpr std::uint8_t kCtrlC = 0x03;
constexpr std::uint8_t kBs = 0x08;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kCtrlU = 0x15;
constexpr std::uint8_t kDel = 0x7F;

/// How a typed byte is shown: control bytes as ^X, UTF-8 continuation bytes
/// take no column of their own.
std::string glyph(std::uint8_t c) {
    if (c < 0x20) {
        return std::string{'^', static_cast<char>(c + 0x40)};
    }
    return std::string(1, static_cast<char>(c));
}

unsigned glyph_width(std::uint8_t c) {
    if (c < 0x20) {
        return 2;
    }
    return (c & 0xC0U) == 0x80U ? 0 : 1;
}

}  // namespace

bool parse_line_map(const std::string &name, LineMap &out) {
    if (name == "lines") {
        out = LineMap::kLines;
    } else if (name == "crcrlf") {
        out = LineMap::kCrCrLf;
    } else if (name == "none") {
        out = LineMap::kNone;
    } else {
        return false;
    }
    return true;
}

Terminal::Keys Terminal::type(const std::vector<std::uint8_t> &keys, Time now) {
    Keys k;
    std::vector<std::uint8_t> raw;
    for (const std::uint8_t c : keys) {
        if (c == kCtrlC) {
            k.interrupt = true;
            break;
        }
        if (!opt_.echo) {
            raw.push_back(c);
            continue;
        }
        const bool after_cr = key_last_cr_;
        key_last_cr_ = c == kCr;
        if (c == kCr || (c == kLf && !after_cr)) {
            // Enter: the line goes out as typed, ended by the CR the key sends.
            std::vector<std::uint8_t> bytes(line_.begin(), line_.end());
            bytes.push_back(kCr);
            line_.clear();
            widths_.clear();
            k.screen += "\r\n";
            rx_row_.clear();  // that row is finished, whatever the board adds to it
            send(std::move(bytes), now, k);
        } else if (c == kLf) {
            // The LF of a pasted CR LF: the CR was the Enter.
        } else if (c == kBs || c == kDel) {
            erase_key(k.screen);
        } else if (c == kCtrlU) {
            k.screen += clear_bottom() + rx_row_;
            line_.clear();
            widths_.clear();
        } else {
            append_key(c, k.screen);
            if (line_.size() >= opt_.max_line) {
                // A line that long (a paste) goes out as it is, with no CR:
                // what is typed on stays bounded.
                std::vector<std::uint8_t> bytes(line_.begin(), line_.end());
                line_.clear();
                widths_.clear();
                k.screen += "\r\n";
                rx_row_.clear();
                send(std::move(bytes), now, k);
            }
        }
    }
    if (!raw.empty()) {
        send(std::move(raw), now, k);
    }
    return k;
}

void Terminal::send(std::vector<std::uint8_t> bytes, Time now, Keys &k) {
    // The bytes go on the board's input line back to back; bytes sent before
    // them without a pause of the bridge's character time-out join the same
    // packet.
    const Time start = std::max(now, run_end_);
    if (start >= run_end_ + opt_.packet_gap || run_bytes_ == 0) {
        run_bytes_ = 0;
        run_noted_ = false;
    }
    run_bytes_ += bytes.size();
    run_end_ = start + static_cast<Time>(bytes.size()) * opt_.byte_time;
    if (run_bytes_ > opt_.bridge_packet_max && !run_noted_) {
        run_noted_ = true;
        if (!rx_row_.empty() || (opt_.echo && !line_.empty())) {
            k.screen += "\r\n";
            rx_row_.clear();
        }
        k.screen +=
            "[wexra-sim: " + std::to_string(run_bytes_) + " bytes in one run; the bridge carries " +
            std::to_string(opt_.bridge_packet_max) + " whole: it may arrive split or short]\r\n";
    }
    k.to_board.insert(k.to_board.end(), bytes.begin(), bytes.end());
}

void Terminal::append_key(std::uint8_t c, std::string &screen) {
    line_.push_back(static_cast<char>(c));
    widths_.push_back(glyph_width(c));
    screen += glyph(c);
}

void Terminal::erase_key(std::string &screen) {
    if (line_.empty()) {
        return;
    }
    // A row that has wrapped (or waits to) is drawn again: a backspace does
    // not go back over a row's start.
    const bool redraw = opt_.columns > 0 && bottom_width() >= opt_.columns;
    const std::string clear = redraw ? clear_bottom() : std::string();
    // One character: a UTF-8 sequence goes with its lead byte.
    unsigned w = 0;
    while (!line_.empty() && w == 0) {
        w = widths_.back();
        line_.pop_back();
        widths_.pop_back();
    }
    if (redraw) {
        screen += clear + rx_row_ + line_display();
        return;
    }
    for (unsigned i = 0; i < w; ++i) {
        screen += "\b \b";
    }
}

unsigned Terminal::bottom_width() const {
    unsigned w = 0;
    for (const char c : rx_row_) {
        const auto b = static_cast<std::uint8_t>(c);
        w += b >= 0x20 && b != kDel && (b & 0xC0U) != 0x80U ? 1 : 0;
    }
    for (const unsigned g : widths_) {
        w += g;
    }
    return w;
}

std::string Terminal::clear_bottom() const {
    const unsigned w = bottom_width();
    if (opt_.columns == 0 || w <= opt_.columns) {
        return "\r\x1b[K";
    }
    // The cursor is on the last of the rows the bottom row took.
    return "\r\x1b[" + std::to_string((w - 1) / opt_.columns) + "A\x1b[J";
}

std::string Terminal::line_display() const {
    std::string s;
    for (const char c : line_) {
        s += glyph(static_cast<std::uint8_t>(c));
    }
    return s;
}

void Terminal::map_into(std::uint8_t c, std::string &screen) {
    const bool after_cr = rx_last_cr_;
    rx_last_cr_ = c == kCr;
    if (c == kCr || c == kLf) {
        rx_row_.clear();
        switch (opt_.map) {
            case LineMap::kLines:
                if (!(c == kLf && after_cr)) {
                    screen += "\r\n";
                }
                return;
            case LineMap::kCrCrLf:
                screen += c == kCr ? "\r\n" : "\n";
                return;
            case LineMap::kNone:
                break;
        }
    } else {
        rx_row_.push_back(static_cast<char>(c));
    }
    screen.push_back(static_cast<char>(c));
}

std::string Terminal::receive(const std::vector<std::uint8_t> &bytes) {
    std::string screen;
    if (bytes.empty()) {
        return screen;
    }
    const bool typing = opt_.echo && !line_.empty();
    if (typing) {
        // The typed line moves out of the way and comes back after the output.
        screen = clear_bottom() + rx_row_;
    }
    for (const std::uint8_t c : bytes) {
        map_into(c, screen);
    }
    if (typing) {
        screen += line_display();
    }
    return screen;
}

std::string Terminal::note(const std::string &text) {
    // The board's unfinished row and the typed line are set aside, the note
    // takes a row of its own, and both come back below it.
    std::string screen = clear_bottom();
    if (!rx_row_.empty()) {
        screen += rx_row_ + "\r\n";
        rx_row_.clear();
        rx_last_cr_ = false;
    }
    screen += "[wexra-sim: " + text + "]\r\n";
    if (opt_.echo) {
        screen += line_display();
    }
    return screen;
}

std::string DropNotes::update(Time now, std::uint64_t full, std::uint64_t overrun) {
    if (full != full_seen_ || overrun != overrun_seen_) {
        if (full_ == 0 && overrun_ == 0) {
            // Drops that go on through a note are the same episode: its next
            // note is due a second after the last one.
            first_ = any_noted_ && now < last_ + quiet_ ? noted_ : now;
        }
        full_ += full - full_seen_;
        overrun_ += overrun - overrun_seen_;
        full_seen_ = full;
        overrun_seen_ = overrun;
        last_ = now;
    }
    if (full_ == 0 && overrun_ == 0) {
        return {};
    }
    const bool episode_over = now >= last_ + quiet_ || now >= first_ + min_gap_;
    if (!episode_over || (any_noted_ && now < noted_ + min_gap_)) {
        return {};
    }
    noted_ = now;
    any_noted_ = true;
    return text();
}

std::string DropNotes::finish() {
    return full_ == 0 && overrun_ == 0 ? std::string() : text();
}

std::string DropNotes::text() {
    const std::uint64_t n = full_ + overrun_;
    std::string s =
        board_ + " lost " + std::to_string(n) + (n == 1 ? " input byte" : " input bytes");
    if (full_ != 0 && overrun_ != 0) {
        s += ": " + std::to_string(full_) + " with its UART receiver full, " +
             std::to_string(overrun_) + " to overruns";
    } else {
        s += full_ != 0 ? ": its UART receiver was full" : ": overruns";
    }
    full_ = 0;
    overrun_ = 0;
    return s;
}

}  // namespace sim::app
