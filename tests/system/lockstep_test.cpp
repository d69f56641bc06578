// Boards in lockstep on several threads: the run is the same, byte for byte,
// for any number of threads (the log, the air's record, every board's UART).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sim/air.h"
#include "system_fixture.h"

namespace systest {
namespace {

struct Outcome {
    std::string log;
    std::vector<std::string> air;
    std::vector<Bytes> out;
    Time last_activity = 0;
    std::uint64_t parallel_quanta = 0;
    std::uint64_t quanta = 0;
};

/// Four boards from reset with bursts from every board that overlap on the
/// air, frames lost and bits flipped by the seeded link, a foreign packet
/// and a missed edge, run on `threads` threads.
Outcome run_on(unsigned threads) {
    WorldOptions o;
    o.boards = 4;
    o.threads = threads;
    o.seed = 7;
    o.link.loss = 0.05;
    o.link.ber = 1e-4;
    auto w = boot(o);
    if (threads != WorldOptions::kAutoThreads) {
        EXPECT_EQ(w->threads(), threads);
    }
    const Time t0 = w->now();
    for (unsigned k = 0; k < 6; ++k) {
        for (unsigned i = 0; i < 4; ++i) {
            // Bursts of every board close together: their packets contend for the channel.
            w->board(i).uart_send(pattern(20 + 9 * i + k, k * 4 + i), t0 + k * 45 * kMs + i * kMs);
        }
    }
    sim::board::ScheduleItem foreign;
    foreign.kind = sim::board::ScheduleItem::Kind::AirPacket;
    foreign.t = t0 + 100 * kMs;
    foreign.bytes = {1, 2, 3, 4, 5};
    w->apply(foreign);
    sim::board::ScheduleItem missed;
    missed.kind = sim::board::ScheduleItem::Kind::MissedEdge;
    missed.board = "C";
    missed.t = t0 + 140 * kMs;
    w->apply(missed);
    w->run_for(400 * kMs);
    w->close_log_runs();
    Outcome r;
    r.log = w->log().jsonl();
    for (const auto &e : w->air().log()) {
        r.air.push_back(sim::describe(e));
    }
    for (unsigned i = 0; i < 4; ++i) {
        r.out.push_back(w->board(i).uart_out_bytes());
    }
    r.last_activity = w->last_activity();
    r.parallel_quanta = w->parallel_quanta();
    r.quanta = w->now() / World::kQuantum;
    return r;
}

TEST(Lockstep, AnyNumberOfThreadsGivesTheSameRunByteForByte) {
    const Outcome one = run_on(1);
    // The run is one worth comparing: packets crossed, some were judged
    // otherwise than received, the foreign one went out.
    EXPECT_GT(one.air.size(), 20u);
    EXPECT_NE(one.log.find("\"fate\":\"received\""), std::string::npos);
    EXPECT_NE(one.log.find("\"board\":\"foreign\""), std::string::npos);
    EXPECT_NE(one.log.find("\"mcu_fault\":\"missed_edge\""), std::string::npos);
    // 3: boards unevenly spread; auto: the boards move between the world's
    // thread alone and the crew, window by window.
    for (const unsigned threads : {2U, 3U, WorldOptions::kAutoThreads}) {
        const Outcome many = run_on(threads);
        EXPECT_EQ(many.log, one.log) << threads << " threads";
        EXPECT_EQ(many.air, one.air) << threads << " threads";
        EXPECT_EQ(many.out, one.out) << threads << " threads";
        EXPECT_EQ(many.last_activity, one.last_activity) << threads << " threads";
        if (threads == WorldOptions::kAutoThreads && std::thread::hardware_concurrency() > 1) {
            // Both ways were tried: a window on the world's thread, one on the crew.
            EXPECT_GT(many.parallel_quanta, 0u);
            EXPECT_LT(many.parallel_quanta, many.quanta);
        }
    }
}

TEST(Lockstep, ThreadsAreAtMostOnePerBoardAndAutoSharesThemOutEvenly) {
    WorldOptions o;
    o.boards = 2;
    o.threads = 8;
    EXPECT_EQ(World(o).threads(), 2u);
    o.threads = 1;
    EXPECT_EQ(World(o).threads(), 1u);
    o.boards = 6;
    o.threads = WorldOptions::kAutoThreads;
    const unsigned n = World(o).threads();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, std::min(6U, std::max(1U, std::thread::hardware_concurrency())));
    EXPECT_EQ(6 % n, 0u) << n << " threads for 6 boards";
}

}  // namespace
}  // namespace systest
