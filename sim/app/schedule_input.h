/// wexra-sim's schedule (--inject): JSON Lines, one item a line, `#` comment
/// lines and blank lines skipped. Every form a line can take is one row of
/// schedule_forms(): the key that selects it (and the value, for the faults),
/// the keys it needs beside "t_ms" and, with a board, "board", how --help
/// shows it, and how it fills a ScheduleItem. A line with a key no form of
/// it has, or without one it needs, is refused naming the key, the file and
/// the line.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "sim/board/schedule.h"

namespace sim::app {

/// A schedule line's keys, each checked as it is read; every message names
/// the key (UsageError).
class ScheduleLine {
  public:
    explicit ScheduleLine(const nlohmann::json &j) : j_(j) {}
    /// A time in ms (0 to 1e9) as virtual time.
    [[nodiscard]] Time ms(const char *key) const;
    /// A whole number 0 to `max`.
    [[nodiscard]] unsigned count(const char *key, unsigned max) const;
    /// Bytes given as hex digits.
    [[nodiscard]] std::vector<std::uint8_t> hex(const char *key) const;
    /// Bytes given as a JSON string (its escapes: "hello\r\n"), as UTF-8.
    [[nodiscard]] std::vector<std::uint8_t> text(const char *key) const;
    /// A string.
    [[nodiscard]] std::string string(const char *key) const;

  private:
    const nlohmann::json &j_;
};

struct ScheduleForm {
    const char *key;                 ///< the key that selects the form
    const char *value;               ///< the string that key must have, or null for any value
    bool board;                      ///< the item is on a board: "board" is needed
    std::vector<const char *> keys;  ///< the other keys it needs
    const char *help;                ///< the form, for --help
    /// Fills `item` (its time and board are set already).
    void (*parse)(const ScheduleLine &line, board::ScheduleItem &item);
};

/// Every form a schedule line can take.
std::span<const ScheduleForm> schedule_forms();

/// The forms, one a line, for --help.
std::string schedule_help();

/// One line's item; `boards` boards exist (A, B, ...). Throws UsageError
/// naming the key at fault.
board::ScheduleItem parse_schedule_line(const std::string &line, unsigned boards);

/// The whole schedule from `path` ("-": standard input), in time order
/// (items with the same time in file order). A bad line, a missing or
/// unreadable file: UsageError, with the file and the line.
std::vector<board::ScheduleItem> read_schedule(const std::string &path, unsigned boards);

}  // namespace sim::app
