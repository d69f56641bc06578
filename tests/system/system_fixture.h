// Helpers of the system tests: whole firmware images from reset on virtual
// boards joined by the air, driven and observed only from outside (USART1
// lines, the air log), in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/world.h"

namespace systest {

using sim::kMs;
using sim::kSec;
using sim::kUs;
using sim::Time;
using sim::board::Board;
using sim::board::World;
using sim::board::WorldOptions;
using Bytes = std::vector<std::uint8_t>;

inline const std::string kBanner = " Start to work!\r\n";

/// A burst of `n` bytes that differs from burst to burst (`seed`).
inline Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>((i * 7 + seed * 31 + (i >> 3)) & 0xFF);
    }
    return b;
}

/// Does `hay` contain `needle` as one contiguous run?
inline bool contains(const Bytes &hay, const Bytes &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

/// The bridge is running on a board once it has set up the radio line's
/// interrupt (its set-up step after standby, frequency and receive mode).
inline bool bridge_up(Board &b) {
    return b.bridge_up();
}

/// Boards from reset, run until every bridge is up.
inline std::unique_ptr<World> boot(WorldOptions o = {}) {
    auto w = std::make_unique<World>(o);
    const bool up = w->run_until_bridges_up(3 * kSec);
    EXPECT_TRUE(up) << "bridges not up after 3 s of virtual time";
    return w;
}

/// Runs until board `b` has written at least `n` more bytes than `from`.
inline bool wait_output(World &w, Board &b, std::size_t from, std::size_t n, Time limit) {
    return w.run_until([&] { return b.uart_out().size() >= from + n; }, w.now() + limit);
}

}  // namespace systest
