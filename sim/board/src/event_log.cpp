/*
 * Collects events from the boards in memory and writes them out as JSON lines in one reproducible
 * order: time, then board order, then order of arrival. Events are held in arrival order and
 * sorted only when they are dropped, flushed or read. Flushing removes what it writes, so the
 * read-only views show just the events still held. The hex helpers turn event bytes into text and
 * back.
 */
#include "sim/board/event_log.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim::board {

namespace {

// The sequence number is unique within a log, so no two of its events tie.
bool before(const LogEvent &a, const LogEvent &b) {
    if (a.t_ns != b.t_ns) {
        return a.t_ns < b.t_ns;
    }
    if (a.board_order != b.board_order) {
        return a.board_order < b.board_order;
    }
    return a.seq < b.seq;
}

}  // namespace

std::string to_hex(const std::vector<std::uint8_t> &bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 0xF];
    }
    return s;
}

std::vector<std::uint8_t> from_hex(const std::string &hex) {
    // The messages name the position, never the whole text: a bad digit in a
    // line of megabytes must not come back as megabytes of message.
    auto digit = [&](std::size_t at) -> unsigned {
        const char c = hex[at];
        if (c >= '0' && c <= '9') {
            return static_cast<unsigned>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<unsigned>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<unsigned>(c - 'A' + 10);
        }
        // Unsigned, so that a byte such as 0xe9 prints as e9 and not as a sign-extended negative
        // number.
        const auto u = static_cast<unsigned char>(c);
        char what[64];
        if (u >= 0x20 && u < 0x7f) {
            std::snprintf(what, sizeof what, "'%c'", c);
        } else {
            std::snprintf(what, sizeof what, "byte 0x%02x", u);
        }
        throw std::invalid_argument(std::string("not a hex digit: ") + what + " at position " +
                                    std::to_string(at));
    };
    std::vector<std::size_t> at;  // positions of the digits, spaces skipped
    at.reserve(hex.size());
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (hex[i] != ' ') {
            at.push_back(i);
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(at.size() / 2);
    // Pairs ignore where the spaces stood: "4 1f" gives 0x41, then the lone f ends in the
    // odd-count error.
    for (std::size_t i = 0; i + 1 < at.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(at[i]) << 4 | digit(at[i + 1])));
    }
    if (at.size() % 2 != 0) {
        digit(at.back());  // a bad last digit is named as such
        throw std::invalid_argument("odd number of hex digits (" + std::to_string(at.size()) + ")");
    }
    return out;
}

nlohmann::ordered_json LogEvent::to_json() const {
    nlohmann::ordered_json j;
    j["t_ns"] = t_ns;
    j["board"] = board;
    j["event"] = event;
    j["hex"] = to_hex(bytes);
    // Set last, so an extra key with the name of a fixed field replaces that field's value.
    for (const auto &[k, v] : extra.items()) {
        j[k] = v;
    }
    return j;
}

// The number is used up even when the event is not kept. At the limit the earlier half goes at
// once, which spares a sort on every call: with keep_ at 5, the fifth event drops 2 and leaves 3.
void EventLog::add(LogEvent e) {
    e.seq = next_seq_++;
    if (keep_ == 0) {
        ++dropped_;
        return;
    }
    pending_.push_back(std::move(e));
    if (pending_.size() >= keep_) {
        std::stable_sort(pending_.begin(), pending_.end(), before);
        const std::size_t drop = pending_.size() / 2;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
        dropped_ += drop;
    }
}

void EventLog::flush(std::ostream &out, Time watermark) {
    std::stable_sort(pending_.begin(), pending_.end(), before);
    // An event exactly at the watermark stays: times 10, 20, 30 with watermark 20 write only 10.
    auto split = std::find_if(pending_.begin(), pending_.end(),
                              [&](const LogEvent &e) { return e.t_ns >= watermark; });
    for (auto it = pending_.begin(); it != split; ++it) {
        out << it->to_json().dump() << '\n';
    }
    pending_.erase(pending_.begin(), split);
    out.flush();
}

std::vector<LogEvent> EventLog::events() const {
    std::vector<LogEvent> held = pending_;
    std::stable_sort(held.begin(), held.end(), before);
    return held;
}

std::string EventLog::jsonl() const {
    std::string s;
    for (const auto &e : events()) {
        s += e.to_json().dump();
        s += '\n';
    }
    return s;
}

}  // namespace sim::board
