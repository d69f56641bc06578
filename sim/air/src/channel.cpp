#include "sim/air.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {

double Air::adjacent_interference_mw(const std::string &receiver, const RxSetting &s, Time from,
                                     Time to, FrameId except) const {
    // The next channel: beyond the receiver's own channel by up to its
    // bandwidth (Carson: bit rate + 2 x deviation).
    const double bandwidth = s.bit_rate + 2.0 * s.deviation_hz;
    double mw = 0;
    for (const FrameId id : overlapping(from, to)) {
        const AirLogEntry &g = entry(id);
        if (id == except || g.frame.sender == receiver) {
            continue;
        }
        const double offset = std::abs(g.frame.carrier_hz - s.carrier_hz);
        const double own = carrier_tolerance_hz(g.frame.deviation_hz, s.deviation_hz);
        if (offset <= own || offset > own + bandwidth) {
            continue;
        }
        mw += link_budget::dbm_to_mw(rx_power(g.frame, receiver) - kAdjacentRejectionDb);
    }
    return mw;
}

double Air::mean_power_mw(const std::string &receiver, const RxSetting &s, Time from,
                          Time to) const {
    wait_turn(receiver);
    const Time span = to > from ? to - from : 0;
    const double bandwidth = s.bit_rate + 2.0 * s.deviation_hz;
    double mw = 0;
    for (const FrameId id : overlapping(from, span == 0 ? from + 1 : to)) {
        const AirLogEntry &g = entry(id);
        if (g.frame.sender == receiver) {
            continue;
        }
        const double offset = std::abs(g.frame.carrier_hz - s.carrier_hz);
        const double own = carrier_tolerance_hz(g.frame.deviation_hz, s.deviation_hz);
        double p_dbm = rx_power(g.frame, receiver);
        if (offset > own + bandwidth) {
            continue;
        }
        if (offset > own) {
            p_dbm -= kAdjacentRejectionDb;
        }
        double share = 1.0;
        if (span != 0) {
            const Time on = std::min(frame_end(g), to) - std::max(g.frame.start, from);
            share = static_cast<double>(on) / static_cast<double>(span);
        }
        mw += share * link_budget::dbm_to_mw(p_dbm);
    }
    return mw;
}

std::set<Air::FrameId> Air::overlapping(Time from, Time to) const {
    // Frames are logged about in the order they start (lockstep boards differ
    // by less than the decision delay, and a frame is announced at most
    // longest_lead_ ahead of its start), so the scan stops once frames start
    // too early to reach `from`. Carriers (CW, open-ended) are few and kept
    // aside, so a long one does not stretch the scan.
    std::set<FrameId> r;
    auto take = [&](const AirLogEntry &g) {
        if (g.frame.start < to && frame_end(g) > from) {
            r.insert(g.id);
        }
    };
    const Time reach = longest_airtime_ + 2 * kDecisionDelay + longest_lead_;  // lockstep skew
    for (auto it = log_.end(); it != log_.begin();) {
        const AirLogEntry &g = *--it;
        if (g.frame.start + reach < from) {
            break;
        }
        if (!g.frame.cw) {
            take(g);
        }
    }
    for (const auto &[id, g] : aside_) {
        if (!g.frame.cw) {
            take(g);
        }
    }
    for (const FrameId id : carriers_) {
        take(entry(id));
    }
    return r;
}

double Air::signal_dbm(const std::string &receiver, Time t, double carrier_hz,
                       double rx_deviation_hz) const {
    wait_turn(receiver);
    double best = -std::numeric_limits<double>::infinity();
    for (const FrameId id : overlapping(t, t + 1)) {
        const AirLogEntry &g = entry(id);
        if (g.frame.sender == receiver) {
            continue;
        }
        if (std::abs(g.frame.carrier_hz - carrier_hz) >
            carrier_tolerance_hz(g.frame.deviation_hz, rx_deviation_hz)) {
            continue;
        }
        best = std::max(best, rx_power(g.frame, receiver));
    }
    return best;
}

Time Air::frame_end(const AirLogEntry &e) const {
    return end_of_airtime(e.frame.start, e.frame.airtime);
}

double Air::rx_power(const AirFrame &f, const std::string &receiver) const {
    return f.power_dbm - link_budget::path_loss_db(link(f.sender, receiver), f.carrier_hz);
}

}  // namespace sim
