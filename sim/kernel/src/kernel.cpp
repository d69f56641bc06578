/*
 * Keeps a heap of (time, sequence) entries beside a map of callbacks keyed by sequence. An event
 * is live only while the map holds its callback. Cancelling erases just that, and the stale entry
 * is dropped on reaching the top.
 */
#include "sim/kernel.h"

#include <utility>

namespace sim {

Kernel::EventId Kernel::at(Time t, Callback cb) {
    const std::uint64_t seq = next_seq_++;
    const Time when = t < now_ ? now_ : t;
    queue_.push(Entry{when, seq});
    if (limit_watch_ != nullptr && when < *limit_watch_) {
        *limit_watch_ = when;
    }
    callbacks_.emplace(seq, std::move(cb));
    return seq;
}

bool Kernel::cancel(EventId id) {
    return callbacks_.erase(id) != 0;
}

void Kernel::drop_cancelled() const {
    while (!queue_.empty() && callbacks_.find(queue_.top().seq) == callbacks_.end()) {
        queue_.pop();
    }
}

Time Kernel::next_event_time() const {
    drop_cancelled();
    return queue_.empty() ? kNever : queue_.top().t;
}

void Kernel::fire_front() {
    const Entry e = queue_.top();
    queue_.pop();
    auto it = callbacks_.find(e.seq);
    // Moved out and erased before the call, so cb() can schedule events freely and cancelling its
    // own id returns false.
    Callback cb = std::move(it->second);
    callbacks_.erase(it);
    now_ = e.t;
    if (fire_count_ != nullptr) {
        ++*fire_count_;
    }
    cb();
}

void Kernel::advance_slow(Time t) {
    for (;;) {
        // Repeated each turn, since the callback just fired may have cancelled the next event.
        drop_cancelled();
        if (queue_.empty() || queue_.top().t > t) {
            break;
        }
        fire_front();
    }
    if (t > now_) {
        now_ = t;
    }
}

bool Kernel::step() {
    drop_cancelled();
    if (queue_.empty()) {
        return false;
    }
    fire_front();
    return true;
}

}  // namespace sim
