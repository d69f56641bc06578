/// Frames as the boards' packet configuration lays them out on the air: a
/// length byte, the payload, and a CRC-16 (polynomial 0x8005, seed 0xFFFF,
/// MSB first) over both; and the checks the fuzz targets make on them.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// A packet of at most 63 payload bytes whose payload was whole on the air
/// but whose CRC stops short (one byte of it or none): the CRC bytes there
/// match. Whether the receiver's noise completed it is its chip's say.
inline bool crc_prefix_ok(const Bytes &frame) {
    if (frame.empty() || frame[0] > 63) {
        return false;
    }
    const std::size_t n = 1U + frame[0];
    if (frame.size() < n || frame.size() >= n + 2U) {
        return false;
    }
    const std::uint16_t c = crc16(frame.data(), n);
    return frame.size() == n || frame[n] == (c >> 8);
}

inline Bytes payload_of(const Bytes &frame) {
    return Bytes(frame.begin() + 1, frame.begin() + 1 + frame[0]);
}

/// `out` is the concatenation of some of `packets`, in their order, each
/// used at most once.
inline bool whole_payloads_in_order(const Bytes &out, const std::vector<Bytes> &packets) {
    // reach[k]: out[0, k) is made of packets among those seen so far.
    std::vector<bool> reach(out.size() + 1, false);
    reach[0] = true;
    for (const Bytes &p : packets) {
        if (p.empty() || p.size() > out.size()) {
            continue;
        }
        // Downwards, so that each packet is used once.
        for (std::size_t k = out.size() - p.size() + 1; k-- > 0;) {
            if (reach[k] && !reach[k + p.size()] &&
                std::equal(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(k))) {
                reach[k + p.size()] = true;
            }
        }
    }
    return reach[out.size()];
}

}  // namespace wexra_fuzz
