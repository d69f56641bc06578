// Two-way traffic through the bridges, followed byte by byte from the
// sender's UART over the air to every other board's UART (sim/traffic.h):
// boundary sizes with random overlaps, bursts at the same instant, random
// traffic between two and four boards. Long runs with their figures are in
// the benchmark; these are short enough for the sanitizer build.
#include <random>

#include "sim/traffic.h"
#include "system_fixture.h"

namespace systest {
namespace {

using sim::traffic::Burst;
using sim::traffic::random_bytes;
using sim::traffic::Report;
using sim::traffic::Traffic;

std::string losses(const Report &r) {
    std::string s = r.summary();
    for (const auto &l : r.losses) {
        s += "  burst " + std::to_string(l.burst) + " -> board " + std::to_string(l.receiver) +
             ": " + std::to_string(l.bytes) + " bytes, " + l.cause + " (frame at " +
             std::to_string(l.at / kUs) + " us) " + l.detail + "\n";
    }
    return s;
}

Time line_time(std::size_t n) {
    return static_cast<Time>(static_cast<double>(n) * sim::board::kByteTimeNs);
}

// Every boundary size of the 63-byte parts from both boards, the other
// board's burst placed at a random moment around it, so that its radio
// packets arrive at any point of this board's UART burst, while this board
// gathers, writes out or sends its parts: everything arrives byte-exact, both
// ways.
TEST(TwoWay, BoundarySizesWithRandomOverlapsArriveByteExact) {
    const std::vector<std::size_t> sizes = {1, 62, 63, 64, 126, 127, 189, 190, 255, 256};
    auto w = boot();
    w->run_for(50 * kMs);
    Traffic t(*w);
    std::mt19937_64 rng(4242);
    Time at = w->now() + 10 * kMs;
    for (std::size_t r = 0; r < 2 * sizes.size(); ++r) {
        const std::size_t na = sizes[r % sizes.size()];
        const std::size_t nb = sizes[(r * 3 + 5) % sizes.size()];
        // B's burst from well before A's (its packets reach A as A's burst
        // arrives) to well after it (A's reach B during B's).
        const auto lo = -static_cast<double>(line_time(nb) + 45 * kMs);
        const auto hi = static_cast<double>(line_time(na) + 45 * kMs);
        const double offset = std::uniform_real_distribution<double>(lo, hi)(rng);
        const Time a_at = at + 60 * kMs;
        const auto b_at = static_cast<Time>(static_cast<double>(a_at) + offset);
        t.add(Burst{0, a_at, random_bytes(na, rng())});
        t.add(Burst{1, b_at, random_bytes(nb, rng())});
        at = std::max(a_at, b_at) + 300 * kMs;
    }
    t.run_until(at + 100 * kMs);
    const Report r = t.report();
    EXPECT_EQ(r.bursts, 4 * sizes.size());
    EXPECT_EQ(r.altered_bytes, 0U) << losses(r);
    EXPECT_EQ(r.lost_bytes, 0U) << losses(r);
    EXPECT_EQ(r.delivered_bytes, r.expected_bytes);
}

// A and B given a burst at the same instant, for sizes of one part and of
// several: both arrive. Their bridges run in step, so they would check the
// channel at the same moment; each listens a random number of slots first
// (seeded from its MCU's unique ID), and the later one hears the earlier.
TEST(TwoWay, BurstsAtTheSameInstantBothArrive) {
    auto w = boot();
    w->run_for(50 * kMs);
    Traffic t(*w);
    Time at = w->now() + 10 * kMs;
    unsigned seed = 1;
    for (const std::size_t n : {1U, 20U, 63U, 64U, 200U}) {
        t.add(Burst{0, at, random_bytes(n, ++seed)});
        t.add(Burst{1, at, random_bytes(n, ++seed)});
        at += 400 * kMs;
    }
    t.run_until(at);
    const Report r = t.report();
    EXPECT_EQ(r.altered_bytes, 0U) << losses(r);
    EXPECT_EQ(r.lost_bytes, 0U) << losses(r);
}

// Random two-way traffic (1-63 bytes, 40 ms quiet, then a random pause of
// 200 ms on average) between two boards and among four: nothing altered,
// every burst whole or not at all, and what is lost is lost to frames that
// began within the blind window of each other.
TEST(TwoWay, RandomTrafficLosesOnlyToBlindWindowCollisions) {
    for (const unsigned boards : {2U, 4U}) {
        SCOPED_TRACE(std::to_string(boards) + " boards");
        WorldOptions o;
        o.boards = boards;
        auto w = boot(o);
        w->run_for(50 * kMs);
        Traffic t(*w);
        sim::traffic::RandomTraffic traffic;
        traffic.bursts_per_board = 12;
        traffic.seed = boards;
        t.add(sim::traffic::random_traffic(boards, w->now(), traffic));
        t.run_until(t.last_input() + 200 * kMs);
        const Report r = t.report();
        EXPECT_EQ(r.altered_bytes, 0U) << losses(r);
        EXPECT_EQ(r.partial_bursts, 0U) << losses(r);
        for (const auto &[cause, n] : r.lost_by_cause) {
            EXPECT_EQ(cause, "collision_blind") << n << " bytes\n" << losses(r);
        }
        EXPECT_GT(r.delivered_bytes, 0U);
    }
}

}  // namespace
}  // namespace systest
