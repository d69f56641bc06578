/// Discrete-event kernel of the virtual board: a virtual clock in nanoseconds
/// and an event queue. Models schedule their own events; the kernel runs the
/// earliest first, ties in the order they were scheduled, and time never goes
/// backwards. Event callbacks belong to the models: they change model state
/// and raise interrupt requests, they never call firmware code.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>
#include <vector>

namespace sim {

using Time = std::uint64_t;  ///< virtual time in nanoseconds

constexpr Time kNs = 1;
constexpr Time kUs = 1000 * kNs;
constexpr Time kMs = 1000 * kUs;
constexpr Time kSec = 1000 * kMs;
constexpr Time kNever = std::numeric_limits<Time>::max();

class Kernel {
  public:
    using Callback = std::function<void()>;
    using EventId = std::uint64_t;

    [[nodiscard]] Time now() const { return now_; }
    /// The clock itself, for the MCU's inline interrupt points: they move it
    /// on by their cost without a call, only while that ends before
    /// next_event_hint() (so nothing is due), never backwards.
    Time *clock() { return &now_; }
    /// A limit the kernel lowers to the time of every event scheduled before
    /// it (the MCU's fast path stops there); null: none.
    void set_limit_watch(Time *limit) { limit_watch_ = limit; }
    /// A count the kernel increments at every event it fires (the MCU's
    /// epoch of register values); null: none.
    void set_fire_count(std::uint64_t *count) { fire_count_ = count; }

    /// Schedule `cb` at absolute time `t` (a time in the past means now).
    EventId at(Time t, Callback cb);
    /// Schedule `cb` `dt` after now.
    EventId after(Time dt, Callback cb) { return at(now_ + dt, std::move(cb)); }
    /// Cancel a scheduled event; false if it already ran or was cancelled.
    bool cancel(EventId id);

    /// Time of the earliest pending event, kNever if there is none.
    [[nodiscard]] Time next_event_time() const;

    /// Move the clock to `t` (never backwards), firing in order every event due
    /// at or before `t`; each event sees now() equal to its own time.
    /// The common case (nothing due) stays inline: the MCU calls it at every
    /// register access.
    void advance_to(Time t) {
        if (queue_.empty() || queue_.top().t > t) {
            if (t > now_) {
                now_ = t;
            }
            return;
        }
        advance_slow(t);
    }
    void advance_by(Time dt) { advance_to(now_ + dt); }

    /// Fire the earliest pending event (moving the clock to it); false if none.
    bool step();

    [[nodiscard]] std::size_t pending() const { return callbacks_.size(); }

    /// A lower bound of next_event_time() without clean-up: a cancelled event
    /// may still stand at the front. Cheap enough for a per-access check.
    [[nodiscard]] Time next_event_hint() const { return queue_.empty() ? kNever : queue_.top().t; }

  private:
    struct Entry {
        Time t;
        std::uint64_t seq;
        bool operator>(const Entry &o) const { return t != o.t ? t > o.t : seq > o.seq; }
    };
    void drop_cancelled() const;
    void fire_front();
    void advance_slow(Time t);

    Time now_ = 0;
    Time *limit_watch_ = nullptr;
    std::uint64_t *fire_count_ = nullptr;
    std::uint64_t next_seq_ = 1;
    mutable std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
    std::unordered_map<std::uint64_t, Callback> callbacks_;
};

}  // namespace sim
