/// Frames as the boards' packet configuration lays them out on the air: a
/// length byte, the payload, and a CRC-16 (polynomial 0x8005, seed 0xFFFF,
/// MSB first) over both; and the checks the fuzz targets make on them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../tests/support/crc16.h"

namespace wexra_fuzz {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t crc16(const std::uint8_t *p, std::size_t n) {
    return testsupport::crc16_8005(p, n);
}

/// Length, payload, CRC.
inline Bytes air_packet(const Bytes &payload) {
    Bytes out{static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    const std::uint16_t c = crc16(out.data(), out.size());
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

/// A whole packet of at most 63 payload bytes whose CRC matches; bytes after
/// the CRC (a receiver may hear more than the packet) do not count.
inline bool crc_ok(const Bytes &frame) {
    if (frame.empty() || frame[0] > 63 || frame.size() < std::size_t{frame[0]} + 3U) {
        return false;
    }
    const std::size_t n = 1U + frame[0];
    return crc16(frame.data(), n) == (frame[n] << 8 | frame[n + 1]);
}

inline Bytes payload_of(const Bytes &frame) {
    return Bytes(frame.begin() + 1, frame.begin() + 1 + frame[0]);
}

/// A packet as a receiver may write it out: the payload's bytes that were on
/// the air, and its length. Bytes past `known` are noise the receiving chip
/// clocked in after the frame stopped; nobody outside that chip knows them.
struct Heard {
    Bytes known;
    std::size_t size = 0;
};

/// What a receiver may write for a frame it met on the air, if anything: the
/// payload of a whole packet whose CRC matches; or, when the receiving chip
/// took the packet in (`chip_took_it`) although the frame stopped before its
/// CRC's end, the part of its payload that was on the air. The chip then
/// clocked noise for the rest, and its CRC check passed over that noise: once
/// in 256 for a missing last CRC byte (the one on the air must match), once in
/// 65,536 for missing payload bytes. A 16-bit CRC cannot tell; the chip's
/// verdict stands.
inline std::optional<Heard> heard_of(const Bytes &frame, bool chip_took_it) {
    if (crc_ok(frame)) {
        return Heard{payload_of(frame), frame[0]};
    }
    if (!chip_took_it || frame.empty() || frame[0] > 63) {
        return std::nullopt;
    }
    const std::size_t n = 1U + frame[0];
    if (frame.size() >= n + 2U) {
        return std::nullopt;  // the whole CRC was on the air and does not match
    }
    if (frame.size() == n + 1U && frame[n] != (crc16(frame.data(), n) >> 8)) {
        return std::nullopt;
    }
    const std::size_t on_air = std::min(frame.size(), n);
    return Heard{Bytes(frame.begin() + 1, frame.begin() + static_cast<std::ptrdiff_t>(on_air)),
                 frame[0]};
}

/// `out` is the concatenation of some of `packets`, in their order, each
/// used at most once; a packet's bytes past its known ones match anything.
inline bool whole_payloads_in_order(const Bytes &out, const std::vector<Heard> &packets) {
    // reach[k]: out[0, k) is made of packets among those seen so far.
    std::vector<bool> reach(out.size() + 1, false);
    reach[0] = true;
    for (const Heard &p : packets) {
        if (p.size == 0 || p.size > out.size()) {
            continue;
        }
        // Downwards, so that each packet is used once.
        for (std::size_t k = out.size() - p.size + 1; k-- > 0;) {
            if (reach[k] && !reach[k + p.size] &&
                std::equal(p.known.begin(), p.known.end(),
                           out.begin() + static_cast<std::ptrdiff_t>(k))) {
                reach[k + p.size] = true;
            }
        }
    }
    return reach[out.size()];
}

}  // namespace wexra_fuzz
