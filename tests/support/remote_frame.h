/// A frame from another transmitter, as a board of ours would send it to
/// `chip`: its carrier, bit rate, deviation and sync word, 0 dBm, the
/// default preamble; the bytes after the sync word as given.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/air.h"
#include "sim/si4438.h"

namespace testsupport {

inline sim::AirFrame remote_frame(const sim::Si4438 &chip, std::vector<std::uint8_t> bytes) {
    sim::AirFrame f;
    f.sender = "remote";
    f.carrier_hz = chip.carrier_hz();
    f.bit_rate = chip.bit_rate();
    f.deviation_hz = chip.deviation_hz();
    f.sync = {0xB4, 0x2B};
    f.bytes = std::move(bytes);
    return f;
}

}  // namespace testsupport
