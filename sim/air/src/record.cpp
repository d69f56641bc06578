#include "sim/air.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sim {

AirLogEntry &Air::entry(FrameId id) {
    return const_cast<AirLogEntry &>(std::as_const(*this).entry(id));
}

const AirLogEntry &Air::entry(FrameId id) const {
    if (const AirLogEntry *e = id != 0 ? log_.find(id - 1) : nullptr) {
        return *e;
    }
    return aside_.at(id);
}

Time Air::nodes_now() const {
    if (held_) {
        return held_now_;
    }
    Time now = kNever;
    for (const Node &n : nodes_) {
        now = std::min(now, n.kernel->now());
    }
    return now;
}

bool Air::needed(const AirLogEntry &g) const {
    if (outstanding_.contains(g.id)) {
        return true;
    }
    const Time end = frame_end(g);
    if (end == kNever || nodes_.empty()) {
        return true;
    }
    // Every question the air is asked reaches back from a node's present by
    // at most a frame's airtime, its lead and the decision delay (the frames
    // that overlap one being judged, the RSSI's averaging window); boards in
    // lockstep are within a quantum of each other. A second more, to spare.
    return end + longest_airtime_ + longest_lead_ + 3 * kDecisionDelay + kSec >= nodes_now();
}

void Air::set_log_keep(std::size_t frames) {
    log_keep_ = std::max<std::size_t>(1, frames);
    if (!held_) {
        forget_settled();
    }
}

void Air::forget_settled() {
    while (log_.size() - log_.first() > log_keep_) {
        AirLogEntry e = log_.pop_front();
        const FrameId id = e.id;
        if (needed(e)) {
            aside_.emplace(id, std::move(e));
        } else {
            std::erase(carriers_, id);
        }
    }
    std::erase_if(carriers_, [this](FrameId id) {
        const bool held = id > log_.first() || aside_.contains(id);
        return !held || !needed(entry(id));
    });
    std::erase_if(aside_, [this](const auto &kv) { return !needed(kv.second); });
}

void Air::finish_if_done(FrameId id) {
    const auto it = outstanding_.find(id);
    if (it == outstanding_.end() || it->second != 0) {
        return;
    }
    outstanding_.erase(it);
    const AirLogEntry *e = id != 0 ? log_.find(id - 1) : nullptr;
    if (e == nullptr) {
        const auto aside = aside_.find(id);
        if (aside == aside_.end()) {
            return;  // (cannot happen: a frame not done is needed, so held)
        }
        e = &aside->second;
    }
    if (on_log_) {
        on_log_(*e);
    }
    for (const auto &[lid, cb] : listeners_) {
        cb(*e);
    }
}

std::string describe(const AirLogEntry &e) {
    const AirFrame &f = e.frame;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.6f s %s %.6f MHz %.0f bit/s %.1f dBm", f.start / 1e9,
                  f.sender.c_str(), f.carrier_hz / 1e6, f.bit_rate, f.power_dbm);
    std::string out = buf;
    if (f.cw) {
        out += " carrier";
    } else {
        // Appended piece by piece: `" " + std::string` trips a false -Wrestrict in g++ 12 at -O3.
        out += ' ';
        out += std::to_string(f.bytes.size());
        out += " B [";
        for (std::size_t i = 0; i < f.bytes.size(); ++i) {
            std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", f.bytes[i]);
            out += buf;
        }
        out += "]";
    }
    if (e.aborted) {
        out += " aborted";
    }
    for (const AirDelivery &d : e.deliveries) {
        std::snprintf(buf, sizeof buf, " -> %s %s %.1f dBm", d.receiver.c_str(), d.fate.c_str(),
                      d.rssi_dbm);
        out += buf;
    }
    return out;
}

}  // namespace sim
