// Two-way traffic through the bridges, followed byte by byte from the
// sender's UART over the air to every other board's UART (sim/traffic.h):
// boundary sizes with random overlaps, bursts at the same instant, random
// traffic between two and four boards. Long runs with their figures are in
// the benchmark; these are short enough for the sanitizer build.
#include <random>

#include "si4438.h"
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

// A packet that ends at B while B's own send listens its random slots before
// the channel check: B reads it at once and is receiving again within the
// usual deaf time and B's set-up, not only after the slots (it steps aside
// for them as for a back-off). B's burst follows A's by a little more each round, so that
// A's packet ends at every point of B's send set-up and listening.
TEST(TwoWay, PacketEndingWhileTheOtherSendListensIsReadAtOnce) {
    auto w = boot();
    w->run_for(50 * kMs);
    Traffic t(*w);
    Time at = w->now() + 10 * kMs;
    for (unsigned k = 0; k < 16; ++k) {
        t.add(Burst{0, at, random_bytes(63, 2 * k + 1)});
        t.add(Burst{1, at + (1000 + 250 * k) * kUs, random_bytes(20, 2 * k + 2)});
        at += 100 * kMs;
    }
    t.run_until(at);
    const Report r = t.report();
    EXPECT_EQ(r.altered_bytes, 0U) << losses(r);
    EXPECT_EQ(r.lost_bytes, 0U) << losses(r);
    // Every packet heard (with the link: its answers and hellos too).
    ASSERT_GE(r.deaf.size(), 32U) << r.summary();
    const Time worst = sim::traffic::percentile(r.deaf, 100);
    std::printf("packet ending in the other's send: deaf at most %.3f ms\n",
                static_cast<double>(worst) / 1e6);
    // A 63-byte packet's read-out and re-arm take 1.5 ms; ending in the
    // middle of B's set-up (its TX FIFO written, its field length set) adds
    // that, some 0.5 ms. Held through B's slots, it was up to 4 ms.
    EXPECT_LE(worst, 2500 * kUs) << r.summary();
}

// A carrier from a third transmitter jams the channel: A's packet still goes,
// after the longest wait of its listen before talk, and is lost to the
// carrier at B; once the carrier stops, packets cross again.
TEST(TwoWay, JammedChannelPacketStillGoesAfterTheLongestWait) {
    auto w = boot();
    w->run_for(50 * kMs);
    Board &a = w->board(0);
    sim::AirFrame jam;
    jam.sender = "J";
    jam.start = w->now() + 5 * kMs;
    jam.airtime = 200 * kMs;
    jam.carrier_hz = a.chip().carrier_hz();
    jam.deviation_hz = a.chip().deviation_hz();
    jam.power_dbm = a.chip().tx_power_dbm();  // as strong as A at B: no capture
    jam.cw = true;
    w->air().inject(jam, a.kernel());
    Traffic t(*w);
    const Bytes during = random_bytes(20, 1), after = random_bytes(20, 2);
    t.add(Burst{0, jam.start + 10 * kMs, during});
    t.add(Burst{0, jam.start + jam.airtime + 20 * kMs, after});
    a.chip().clear_transactions();
    // The world directly: the follower would take A's transactions.
    w->run_until(jam.start + jam.airtime + 200 * kMs);

    // When A's send began: its driver loads the packet into the TX FIFO.
    Time loaded = 0;
    for (const auto &tr : a.chip().transactions()) {
        if (loaded == 0 && !tr.mosi.empty() && tr.mosi[0] == 0x66) {
            loaded = tr.start;
        }
    }
    Time sent = 0;
    for (const auto &e : w->air().log()) {
        if (e.frame.sender == "A" && sent == 0) {
            sent = e.frame.start;
        }
    }
    ASSERT_NE(loaded, 0U);
    ASSERT_NE(sent, 0U);
    EXPECT_GE(sent, loaded + SI4438_LBT_MAX_WAIT_US * kUs);
    EXPECT_LE(sent, loaded + (SI4438_LBT_MAX_WAIT_US + SI4438_LBT_BACKOFF_MAX_US +
                              SI4438_LBT_SLOTS * SI4438_LBT_SLOT_US + 1000) *
                                 kUs);
    EXPECT_LT(sent, jam.start + jam.airtime);
    const Report r = t.report();
    EXPECT_EQ(r.lost_by_cause.count("jammed") != 0 ? r.lost_by_cause.at("jammed") : 0U,
              during.size())
        << losses(r);
    EXPECT_EQ(r.lost_bytes, during.size()) << losses(r);
    EXPECT_EQ(r.altered_bytes, 0U);
}

// The follower itself: bytes on a UART that were never given as a burst, and
// a burst that never went, are counted, not taken for delivered.
TEST(TwoWay, FollowerCountsBytesNobodySentAndBurstsThatNeverWent) {
    auto w = boot();
    w->run_for(50 * kMs);
    Traffic t(*w);
    const Bytes stray = random_bytes(30, 7);
    w->board(0).uart_send(stray, w->now() + 5 * kMs);  // behind the follower's back
    t.run_for(150 * kMs);
    // A burst queued on a board whose radio is gone: it never goes on the air.
    w->board(1).chip().fault_never_cts(true);
    t.add(Burst{1, w->now() + 5 * kMs, random_bytes(10, 8)});
    t.run_for(150 * kMs);
    const Report r = t.report();
    EXPECT_EQ(r.altered_bytes, stray.size());
    EXPECT_EQ(r.lost_bytes, 10U);
    EXPECT_EQ(r.lost_by_cause.count("not_sent"), 1U) << losses(r);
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
