/*
 * Works out what overlapping frames on the air do to one frame, then applies the damage. judge
 * turns each harmful overlap into a range of byte offsets counted from the end of the header, and
 * garble flips bits in the bytes those ranges touch. A range may start below zero, inside the
 * header, so garble clips it to the buffer.
 */
#include "sim/interference.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sim/link_budget.h"

namespace sim::interference {

Verdict judge(const Emission &f, double bit_rate, double header_bits,
              const std::vector<Emission> &others) {
    Verdict v;
    bool locked_elsewhere = false;
    for (const Emission &g : others) {
        if (g.id == f.id || g.start >= f.end || g.end <= f.start) {
            continue;
        }
        if (f.rssi_dbm >= g.rssi_dbm + kCaptureDb) {
            continue;  // captured: the weaker signal does no harm
        }
        v.collided = true;
        // On equal start times the lower id counts as first, so the result does not depend on list
        // order.
        if (g.rssi_dbm >= f.rssi_dbm + kCaptureDb || g.start < f.start ||
            (g.start == f.start && g.id < f.id)) {
            locked_elsewhere = true;
        }
        // Nanoseconds from this frame's start. At 8000 bit/s with a 48-bit header, 10 ms gives 1e7
        // * 8000 / 8e9 - 6 = byte 4.
        const double t0 = static_cast<double>(std::max(g.start, f.start) - f.start);
        const double t1 = static_cast<double>(std::min(g.end, f.end) - f.start);
        v.hit.emplace_back(t0 * bit_rate / 8e9 - header_bits / 8.0,
                           t1 * bit_rate / 8e9 - header_bits / 8.0);
    }
    if (v.collided) {
        const bool in_payload =
            std::any_of(v.hit.begin(), v.hit.end(), [](const auto &h) { return h.second > 0; });
        // The sync word was lost, or the receiver followed the other frame.
        v.lost = locked_elsewhere || !in_payload;
    }
    return v;
}

unsigned garble(std::vector<std::uint8_t> &bytes, const Verdict &v, std::uint64_t &rng) {
    unsigned flipped = 0;
    for (const auto &[b0, b1] : v.hit) {
        // Bytes hit in part count whole: {-2.5, 3.2} covers bytes 0 to 3, and a range that ends in
        // the header covers none.
        const auto first = static_cast<std::size_t>(std::max(0.0, std::floor(b0)));
        const auto last =
            std::min(bytes.size(), static_cast<std::size_t>(std::max(0.0, std::ceil(b1))));
        for (std::size_t i = first; i < last; ++i) {
            // The mask is 1 to 255, never 0, so each XOR changes the byte.
            const auto x = static_cast<std::uint8_t>(1 + link_budget::splitmix(rng) % 255);
            flipped += static_cast<unsigned>(std::popcount(static_cast<unsigned>(x)));
            bytes[i] ^= x;
        }
    }
    return flipped;
}

}  // namespace sim::interference
