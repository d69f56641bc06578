/// The record of a run: what reached and left every board's USART1 and what
/// went over the air, in virtual time. One event per line as JSON when
/// written out; events are ordered by time, ties by board order and then by
/// the order they happened in, so the same run gives the same log, byte for
/// byte.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/kernel.h"

namespace sim::board {

struct LogEvent {
    Time t_ns = 0;
    std::string board;
    std::string event;  ///< uart_in, uart_out, air_tx, air_rx
    std::vector<std::uint8_t> bytes;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    unsigned board_order = 0;
    std::uint64_t seq = 0;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

std::string to_hex(const std::vector<std::uint8_t> &bytes);
std::vector<std::uint8_t> from_hex(const std::string &hex);  ///< throws on odd or bad digits

class EventLog {
  public:
    void add(LogEvent e);
    /// Writes, in order, every event older than `watermark` not yet written.
    void flush(std::ostream &out, Time watermark);
    /// All events so far, in order (those already flushed included).
    [[nodiscard]] std::vector<LogEvent> events() const;
    /// The whole log as JSON Lines.
    [[nodiscard]] std::string jsonl() const;

  private:
    std::vector<LogEvent> written_;
    std::vector<LogEvent> pending_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace sim::board
