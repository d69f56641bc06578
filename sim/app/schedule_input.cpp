/*
 * Turns JSON Lines text into ScheduleItem values, steered by one table that also supplies the help
 * text. read_schedule takes the lines of a file or standard input, skips blanks and comments,
 * hands the rest to parse_schedule_line and sorts the results by time. parse_schedule_line picks
 * the table row by the line's selecting key, and for faults by that key's string, refuses keys
 * foreign to that row, then sets time and board before the row's own function fills in the
 * payload. Those functions read through ScheduleLine, whose checked getters throw UsageError;
 * read_schedule adds the source name and line number to the message.
 */
#include "schedule_input.h"

#include <algorithm>
#include <array>

#include "cli_input.h"
#include "sim/board/event_log.h"

namespace sim::app {

using board::ScheduleItem;

namespace {

// The result refers into `j`, so it is valid only while that object lives and is not changed. A
// missing key becomes a UsageError naming it, which is how a form's required keys are enforced:
// nothing checks for them up front, the getters simply fail here.
const nlohmann::json &at(const nlohmann::json &j, const char *key) {
    const auto it = j.find(key);
    if (it == j.end()) {
        throw UsageError(std::string("missing key \"") + key + "\"");
    }
    return *it;
}

// One row per form; a new schedule item is a new row here.
const std::array kForms = {
    ScheduleForm{
        "hex",
        nullptr,
        true,
        {},
        "{\"t_ms\": T, \"board\": \"B\", \"hex\": \"68690d\"}   bytes into B's USART1 at line "
        "rate",
        [](const ScheduleLine &l, ScheduleItem &item) {
            item.kind = ScheduleItem::Kind::UartBytes;
            item.bytes = l.hex("hex");
        }},
    ScheduleForm{"text",
                 nullptr,
                 true,
                 {},
                 "{\"t_ms\": T, \"board\": \"B\", \"text\": \"hi\\r\\n\"}  the same, a JSON string "
                 "(its UTF-8 bytes)",
                 [](const ScheduleLine &l, ScheduleItem &item) {
                     // Same kind as the "hex" form: once parsed, the two differ only in how the
                     // bytes were written.
                     item.kind = ScheduleItem::Kind::UartBytes;
                     item.bytes = l.text("text");
                 }},
    ScheduleForm{"air",
                 nullptr,
                 false,
                 {},
                 "{\"t_ms\": T, \"air\": \"HEX\"}   a foreign frame: these bytes after preamble "
                 "and sync word, at A's radio settings, to every board",
                 [](const ScheduleLine &l, ScheduleItem &item) {
                     item.kind = ScheduleItem::Kind::AirBytes;
                     item.bytes = l.hex("air");
                 }},
    ScheduleForm{"air_packet",
                 nullptr,
                 false,
                 {},
                 "{\"t_ms\": T, \"air_packet\": \"HEX\"}   the same with the length byte and a "
                 "valid CRC added",
                 [](const ScheduleLine &l, ScheduleItem &item) {
                     // The item holds just the bytes as given; its kind is what tells it apart
                     // from an "air" item with the same bytes.
                     item.kind = ScheduleItem::Kind::AirPacket;
                     item.bytes = l.hex("air_packet");
                 }},
    ScheduleForm{
        "mcu_fault",
        "missed_edge",
        true,
        {},
        "{\"t_ms\": T, \"board\": \"B\", \"mcu_fault\": \"missed_edge\"}   B's EXTI misses "
        "the next falling edge of the radio's nIRQ",
        [](const ScheduleLine &, ScheduleItem &item) {
            // The line is not needed here: matching the row already consumed the value
            // "missed_edge", and the form has no further keys.
            item.kind = ScheduleItem::Kind::MissedEdge;
        }},
    ScheduleForm{"mcu_fault",
                 "hardfault",
                 true,
                 {},
                 "{\"t_ms\": T, \"board\": \"B\", \"mcu_fault\": \"hardfault\"}   B's core "
                 "takes a HardFault: its handler records it and resets the board",
                 [](const ScheduleLine &, ScheduleItem &item) {
                     item.kind = ScheduleItem::Kind::HardFault;
                 }},
    ScheduleForm{
        "mcu_fault",
        "hang",
        true,
        {},
        "{\"t_ms\": T, \"board\": \"B\", \"mcu_fault\": \"hang\"}   B's thread "
        "stops making progress (interrupts still run): the watchdog resets the board",
        [](const ScheduleLine &, ScheduleItem &item) { item.kind = ScheduleItem::Kind::Hang; }},
    ScheduleForm{"chip_fault",
                 "fifo_count",
                 true,
                 {"value"},
                 "{\"t_ms\": T, \"board\": \"B\", \"chip_fault\": \"fifo_count\", \"value\": N}   "
                 "B's chip reports N (0-255) bytes in its next FIFO_INFO",
                 [](const ScheduleLine &l, ScheduleItem &item) {
                     item.kind = ScheduleItem::Kind::FifoCount;
                     // The limit is checked while parsing, so 256 is refused here and not cut down
                     // to fit a byte.
                     item.value = l.count("value", 255);
                 }},
    ScheduleForm{
        "chip_fault",
        "no_cts",
        true,
        {"ms"},
        "{\"t_ms\": T, \"board\": \"B\", \"chip_fault\": \"no_cts\", \"ms\": D}   B's chip "
        "shows no CTS for D ms",
        [](const ScheduleLine &l, ScheduleItem &item) {
            item.kind = ScheduleItem::Kind::NoCts;
            item.duration = l.ms("ms");
        }},
    ScheduleForm{"chip_fault",
                 "reset",
                 true,
                 {},
                 "{\"t_ms\": T, \"board\": \"B\", \"chip_fault\": \"reset\"}   B's chip goes "
                 "through its power-on reset (a power glitch): its configuration is lost",
                 [](const ScheduleLine &, ScheduleItem &item) {
                     item.kind = ScheduleItem::Kind::ChipReset;
                 }},
};

// Index 0 gives "A" and 2 gives "C"; the names are letters only up to index 25.
std::string board_name(unsigned i) {
    return std::string(1, static_cast<char>('A' + i));
}

/// The keys of the forms that `key` selects, for a message: "a, b or c".
std::string alternatives(const std::vector<std::string> &names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The parentheses matter, since + binds tighter than ?:. With three names the separators
        // are "", ", " and " or ", giving "a, b or c"; a single name stands alone because the i ==
        // 0 test comes first.
        s += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return s;
}

}  // namespace

Time ScheduleLine::ms(const char *key) const {
    const auto &v = at(j_, key);
    if (!v.is_number()) {
        throw UsageError(std::string(key) + " is not a number");
    }
    // Read as a double, so fractions of a millisecond such as 1.5 pass the number check above.
    return ms_to_time(v.get<double>(), key);
}

unsigned ScheduleLine::count(const char *key, unsigned max) const {
    const auto &v = at(j_, key);
    // The type test comes first so that get() only runs on a non-negative integer; -1, 3.0 and "3"
    // all fail it. The comparison is done in 64 bits before the narrowing below, otherwise
    // 4294967296 would turn into 0 and pass.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw UsageError(std::string(key) + " is not a whole number 0.." + std::to_string(max));
    }
    return static_cast<unsigned>(v.get<std::uint64_t>());
}

std::string ScheduleLine::string(const char *key) const {
    const auto &v = at(j_, key);
    if (!v.is_string()) {
        throw UsageError(std::string(key) + " is not a string");
    }
    return v.get<std::string>();
}

std::vector<std::uint8_t> ScheduleLine::hex(const char *key) const {
    try {
        return board::from_hex(string(key));
    } catch (const UsageError &) {
        // Errors from string() already name the key, so they go on unchanged; the handler below
        // would put the key in front a second time. This one has to come first, as the first
        // matching handler wins.
        throw;
    } catch (const std::exception &e) {
        throw UsageError(std::string(key) + ": " + excerpt(e.what(), 120));
    }
}

std::vector<std::uint8_t> ScheduleLine::text(const char *key) const {
    const std::string s = string(key);
    // The JSON parser has already resolved the escapes: "hi\r\n" yields the four bytes 68 69 0D
    // 0A.
    return {s.begin(), s.end()};
}

std::span<const ScheduleForm> schedule_forms() {
    return kForms;
}

std::string schedule_help() {
    std::string s;
    for (const ScheduleForm &f : kForms) {
        s += "  ";
        s += f.help;
        s += "\n";
    }
    return s;
}

ScheduleItem parse_schedule_line(const std::string &line, unsigned boards) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(line);
    } catch (const nlohmann::json::parse_error &e) {
        // The parser's own message may quote a whole token: keep it short.
        throw UsageError("not JSON: " + excerpt(e.what(), 160));
    }
    if (!j.is_object()) {
        throw UsageError("not a JSON object");
    }
    // The form: the one selecting key the line has.
    const char *key = nullptr;
    std::vector<std::string> selectors;
    for (const ScheduleForm &f : kForms) {
        // Several rows share a key ("mcu_fault" has three), so each key is listed once in the
        // message.
        if (std::find(selectors.begin(), selectors.end(), f.key) == selectors.end()) {
            selectors.emplace_back(f.key);
        }
        // Compares text, not pointers: further rows with the key already found are no conflict,
        // while a line with both "hex" and "text" is refused.
        if (j.contains(f.key) && key != nullptr && std::string(key) != f.key) {
            throw UsageError(std::string("both \"") + key + "\" and \"" + f.key +
                             "\": one item a line");
        }
        if (j.contains(f.key)) {
            key = f.key;
        }
    }
    if (key == nullptr) {
        throw UsageError("no key saying what the line does (" + alternatives(selectors) + ")");
    }
    const ScheduleForm *form = nullptr;
    std::vector<std::string> values;
    for (const ScheduleForm &f : kForms) {
        if (std::string(f.key) != key) {
            continue;
        }
        // A row without a value takes whatever the key holds; the type is checked later, when the
        // row's parse function reads it.
        if (f.value == nullptr) {
            form = &f;
            break;
        }
        values.emplace_back(f.value);
        const auto &v = j.at(key);
        // get<std::string>() throws on a non-string, hence the type test before it. A number or
        // object matches no row and is reported below in its dumped JSON form.
        if (v.is_string() && v.get<std::string>() == f.value) {
            form = &f;
            break;
        }
    }
    if (form == nullptr) {
        const auto &v = j.at(key);
        throw UsageError(std::string(key) + " \"" +
                         excerpt(v.is_string() ? v.get<std::string>() : v.dump()) + "\" is not " +
                         alternatives(values));
    }
    // Every key the line has belongs to its form.
    for (const auto &[k, v] : j.items()) {
        // Depends on the chosen form: "board" is refused on an "air" line, and "ms" on a
        // "fifo_count" one. This catches surplus keys only; absent ones surface when they are read
        // below.
        const bool known = k == "t_ms" || k == form->key || (form->board && k == "board") ||
                           std::any_of(form->keys.begin(), form->keys.end(),
                                       [&k = k](const char *name) { return k == name; });
        if (!known) {
            throw UsageError("unknown key \"" + excerpt(k) + "\" in a \"" + form->key + "\" line");
        }
    }
    // Keeps a reference to `j`, which therefore has to outlive it.
    const ScheduleLine l(j);
    ScheduleItem item;
    item.t = l.ms("t_ms");
    if (form->board) {
        const std::string b = l.string("board");
        bool exists = false;
        for (unsigned i = 0; i < boards; ++i) {
            // The whole name must match: with two boards "A" and "B" are found, "b" and "AB" are
            // not.
            exists = exists || board_name(i) == b;
        }
        if (!exists) {
            throw UsageError("no board \"" + excerpt(b) + "\" (the boards are A to " +
                             board_name(boards - 1) + ")");
        }
        item.board = b;
    }
    form->parse(l, item);
    return item;
}

std::vector<ScheduleItem> read_schedule(const std::string &path, unsigned boards) {
    std::vector<ScheduleItem> out;
    std::vector<std::string> lines;
    try {
        lines = read_lines(path);
    } catch (const RuntimeError &e) {
        throw UsageError(e.what());  // a schedule that cannot be read is the caller's to mend
    }
    const std::string name = path == "-" ? "stdin" : excerpt(path, 256);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string &line = lines[n];
        // With \r among the skipped characters, an empty line of a CR LF file still counts as
        // blank. A # after indentation starts a comment too.
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        try {
            out.push_back(parse_schedule_line(line, boards));
        } catch (const std::exception &e) {
            // Numbers count from 1 and include skipped lines, so they match an editor's. The first
            // bad line ends the whole read, and no partial schedule is returned.
            throw UsageError(name + ":" + std::to_string(n + 1) + ": " + excerpt(e.what(), 200) +
                             " in \"" + excerpt(line) + "\"");
        }
    }
    // Stability keeps file order among equal times: 5, 2, 5 becomes 2, then the first 5, then the
    // second.
    std::stable_sort(out.begin(), out.end(),
                     [](const ScheduleItem &a, const ScheduleItem &b) { return a.t < b.t; });
    return out;
}

}  // namespace sim::app
