/// Collisions at one receiver: which overlapping emissions on its channel
/// ruin a frame (the capture rule), whether the receiver followed the frame
/// at all, and the garbage it then reads where they overlapped. Pure
/// functions; the air picks the emissions on the receiver's channel.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/kernel.h"

namespace sim::interference {

/// A frame survives only if it is at least this much stronger than every
/// emission that overlaps it at the receiver.
inline constexpr double kCaptureDb = 10.0;

/// An emission as one receiver has it.
struct Emission {
    std::uint64_t id = 0;  ///< order on the air: of two starting together the lower came first
    Time start = 0, end = 0;
    double rssi_dbm = 0;
};

struct Verdict {
    bool collided = false;
    /// The receiver followed another emission (one that started earlier, or
    /// together and first, or is the stronger by the capture ratio), or lost
    /// the sync word: the frame is not delivered.
    bool lost = false;
    /// Byte ranges after the sync word that overlap a colliding emission
    /// (fractional, may start before 0), in the order the emissions came.
    std::vector<std::pair<double, double>> hit;
};

/// The frame `f` (`bit_rate`, `header_bits` of preamble and sync word before
/// its bytes) against the emissions `others` on its channel at the receiver.
[[nodiscard]] Verdict judge(const Emission &f, double bit_rate, double header_bits,
                            const std::vector<Emission> &others);

/// The receiver demodulates garbage where the frames overlapped: each byte
/// of a hit range is XORed with a non-zero byte from `rng`. Returns the bits
/// flipped.
unsigned garble(std::vector<std::uint8_t> &bytes, const Verdict &v, std::uint64_t &rng);

}  // namespace sim::interference
