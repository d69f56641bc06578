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
    std::string event;  ///< uart_in, uart_out, uart_error, air_tx, air_rx
    std::vector<std::uint8_t> bytes;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    unsigned board_order = 0;
    std::uint64_t seq = 0;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

std::string to_hex(const std::vector<std::uint8_t> &bytes);
std::vector<std::uint8_t> from_hex(const std::string &hex);  ///< throws on odd or bad digits

/// Bounded: written events are gone from memory (the log streams to its
/// file), and of the events never written only the latest `keep()` stay.
class EventLog {
  public:
    /// Events held in memory at most (a run that never writes its log keeps
    /// the latest ones; the older half is dropped at once when this is reached).
    static constexpr std::size_t kKeep = std::size_t{1} << 17;
    /// Events held unwritten at most from now on (0: none is kept, every
    /// event counts as dropped: a run that writes no log).
    void set_keep(std::size_t n) { keep_ = n; }
    [[nodiscard]] std::size_t keep() const { return keep_; }

    void add(LogEvent e);
    /// Writes, in order, every event older than `watermark` not yet written,
    /// and forgets them.
    void flush(std::ostream &out, Time watermark);
    /// The events held (not yet written), in order.
    [[nodiscard]] std::vector<LogEvent> events() const;
    /// Those as JSON Lines.
    [[nodiscard]] std::string jsonl() const;
    /// Events dropped unwritten because more than keep() were held.
    [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

  private:
    std::vector<LogEvent> pending_;
    std::uint64_t next_seq_ = 0;
    std::uint64_t dropped_ = 0;
    std::size_t keep_ = kKeep;
};

}  // namespace sim::board
