// The reliable link on virtual boards, driven and observed from outside:
// bursts and a continuous stream carried whole, once and in order, over a
// lossy air; acknowledgements from several boards; the give-up when a board
// goes silent; the short addresses; boards of the plain build on the same
// air never taking the link's frames, nor it theirs.
#include <random>

#include "link.h"
#include "sim/board/board.h"
#include "sim/board/image.h"
#include "sim/traffic.h"
#include "system_fixture.h"

namespace systest {
namespace {

using sim::traffic::Burst;
using sim::traffic::random_bytes;
using sim::traffic::Report;
using sim::traffic::Traffic;

link_counters_t counters(Board &b) {
    const auto *c = static_cast<const link_counters_t *>(b.firmware_symbol("__g_link_counters"));
    EXPECT_NE(c, nullptr);
    return c != nullptr ? *c : link_counters_t{};
}

std::unique_ptr<World> boot_link(unsigned boards, double loss = 0, std::uint64_t seed = 1) {
    WorldOptions o;
    o.boards = boards;
    o.link.loss = loss;
    o.seed = seed;
    auto w = boot(o);
    // The hellos of boot have gone and every board knows the others.
    w->run_for(400 * kMs);
    return w;
}

Bytes stream_of(std::size_t n, std::uint32_t seed) {
    Bytes s(n);
    std::mt19937 rng(seed);
    for (auto &b : s) {
        b = static_cast<std::uint8_t>(rng() & 0xFFU);
    }
    return s;
}

// Each size around a part (58 payload bytes with one receiver listed) and far
// beyond the UART receiver's 256 bytes, each way: out once, byte-exact.
TEST(Link, BurstsOfEverySizeArriveOnceInOrderBothWays) {
    const std::vector<std::size_t> sizes = {1, 57, 58, 59, 63, 116, 117, 256, 1000};
    auto w = boot_link(2);
    unsigned seed = 1;
    for (const auto &[from, to] : {std::pair{0, 1}, std::pair{1, 0}}) {
        for (const std::size_t n : sizes) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) + ", " +
                         std::to_string(n) + " bytes");
            const Bytes burst = stream_of(n, ++seed);
            Board &dst = w->board(to);
            const std::size_t mark = dst.uart_out().size();
            w->board(from).uart_send(burst, w->now());
            w->run_for(static_cast<Time>(n * sim::board::kByteTimeNs) + 150 * kMs);
            EXPECT_EQ(dst.uart_out_bytes(mark), burst);
        }
    }
    for (unsigned b = 0; b < 2; ++b) {
        EXPECT_EQ(counters(w->board(b)).give_ups, 0U);
    }
}

struct StreamCase {
    const char *name;
    double loss;
};

void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

class Stream : public ::testing::TestWithParam<StreamCase> {};

// Two seconds of a 115200-baud line into A with no gap: B writes out every
// byte, in order, once, though frames are lost on the air; A gave up on
// nothing and its UART receiver dropped nothing.
TEST_P(Stream, ContinuousStreamArrivesWholeInOrder) {
    auto w = boot_link(2, GetParam().loss, 7);
    Board &a = w->board(0);
    Board &b = w->board(1);
    const Bytes stream = stream_of(23040, 99);
    const std::size_t mark = b.uart_out().size();
    a.uart_send(stream, w->now());
    w->run_for(2 * kSec + 300 * kMs);
    const Bytes got = b.uart_out_bytes(mark);
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream) << "B's output is not the stream";
    const auto *dropped =
        static_cast<const volatile std::uint32_t *>(a.firmware_symbol("__g_uart_dropped"));
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(*dropped, 0U);
    const link_counters_t c = counters(a);
    EXPECT_EQ(c.give_ups, 0U);
    if (GetParam().loss > 0) {
        EXPECT_GT(c.retries, 0U) << "the lost frames were sent again";
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, Stream,
                         ::testing::Values(StreamCase{"NoLoss", 0.0},
                                           StreamCase{"TwoPercentLost", 0.02}),
                         [](const auto &info) { return std::string(info.param.name); });

// A tenth of all frames lost (data and acknowledgements alike): bursts from
// both boards, each while the other's are under way, all arrive once and in
// order; the retries and the duplicates dropped show in the counters, and
// the follower finds nothing lost, duplicated, reordered or altered.
TEST(Link, LostFramesAreSentAgainAndNoneIsWrittenTwice) {
    auto w = boot_link(2, 0.10, 11);
    Traffic t(*w);
    std::mt19937_64 rng(5);
    Time at = w->now() + 10 * kMs;
    for (int k = 0; k < 30; ++k) {
        t.add(Burst{0, at, random_bytes(20 + rng() % 150, rng())});
        t.add(Burst{1, at + (rng() % 30) * kMs, random_bytes(1 + rng() % 120, rng())});
        at += 80 * kMs;
    }
    t.run_until(at + 500 * kMs);
    const Report r = t.report();
    EXPECT_EQ(r.lost_bytes, 0U) << r.summary();
    EXPECT_EQ(r.duplicated_bytes, 0U) << r.summary();
    EXPECT_EQ(r.reordered_bytes, 0U) << r.summary();
    EXPECT_EQ(r.altered_bytes, 0U) << r.summary();
    const link_counters_t a = counters(w->board(0));
    const link_counters_t b = counters(w->board(1));
    EXPECT_GT(a.retries + b.retries, 0U);
    EXPECT_GT(a.dups_dropped + b.dups_dropped, 0U) << "an acknowledgement lost, its frame again";
    EXPECT_EQ(a.give_ups + b.give_ups, 0U);
}

// Four boards: every burst reaches every other board once, its receivers
// answering one after the other; a hearer holds its own send meanwhile.
TEST(Link, FourBoardsEveryBurstReachesEveryOtherOnce) {
    auto w = boot_link(4);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(w->board(i).uart_out().size() >= kBanner.size(), true);
    }
    Traffic t(*w);
    sim::traffic::RandomTraffic o;
    o.bursts_per_board = 25;
    o.seed = 3;
    t.add(sim::traffic::random_traffic(4, w->now(), o));
    t.run_until(t.last_input() + 500 * kMs);
    const Report r = t.report();
    EXPECT_EQ(r.lost_bytes, 0U) << r.summary();
    EXPECT_EQ(r.duplicated_bytes, 0U) << r.summary();
    EXPECT_EQ(r.reordered_bytes, 0U) << r.summary();
    EXPECT_EQ(r.altered_bytes, 0U) << r.summary();
}

// A board whose frames stop reaching anyone (its links cut both ways): the
// other gives up on it after its tries, counts the give-up, and does not list
// it again until it is heard; once it is back, bursts arrive again.
TEST(Link, SilentBoardIsGivenUpCountedAndTakenBackWhenHeard) {
    auto w = boot_link(2);
    Board &a = w->board(0);
    Board &b = w->board(1);
    sim::LinkParams cut;
    cut.loss = 1.0;
    w->air().set_link("A", "B", cut);
    w->air().set_link("B", "A", cut);
    a.uart_send(stream_of(40, 1), w->now());
    w->run_for(300 * kMs);
    const link_counters_t c = counters(a);
    EXPECT_EQ(c.give_ups, 1U);
    EXPECT_EQ(c.give_up_bytes, 40U);
    // And logged, at the board that gave up.
    std::size_t logged = 0;
    for (const auto &e : w->log().events()) {
        if (e.event == "link_give_up") {
            EXPECT_EQ(e.board, "A");
            EXPECT_EQ(e.extra["n"], 1);
            EXPECT_EQ(e.extra["bytes"], 40);
            ++logged;
        }
    }
    EXPECT_EQ(logged, 1U);
    EXPECT_EQ(c.frames_sent, static_cast<std::uint32_t>(LINK_TRIES));
    // The next burst lists nobody: one frame, no tries again.
    a.uart_send(stream_of(30, 2), w->now());
    w->run_for(100 * kMs);
    EXPECT_EQ(counters(a).frames_sent, static_cast<std::uint32_t>(LINK_TRIES) + 1U);
    // Back: B's beacon (within a second) puts it in the table again.
    w->air().set_link("A", "B", sim::LinkParams{});
    w->air().set_link("B", "A", sim::LinkParams{});
    w->run_for(1200 * kMs);
    const Bytes after = stream_of(100, 3);
    const std::size_t mark = b.uart_out().size();
    a.uart_send(after, w->now());
    w->run_for(200 * kMs);
    EXPECT_EQ(b.uart_out_bytes(mark), after);
    EXPECT_EQ(counters(a).give_ups, 1U);
}

// The short address is unique among the IDs the simulator gives its boards,
// for every board count it allows.
TEST(Link, ShortAddressesAreUniqueForTheSimulatorsBoards) {
    std::vector<std::uint8_t> seen;
    for (unsigned i = 0; i < 26; ++i) {
        const auto id = sim::board::unique_id_for(World::board_name(i));
        const std::uint32_t uid[3] = {id[0], id[1], id[2]};
        const std::uint8_t a = link_short_addr(uid);
        EXPECT_NE(a, 0x00);
        EXPECT_NE(a, 0xFF);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), a), 0) << World::board_name(i);
        seen.push_back(a);
    }
}

// Boards of the two builds on one air: A and C run the reliable link, B the
// plain build. A's bursts reach C and never B; B's reach neither.
TEST(Link, PlainAndReliableBoardsNeverTakeEachOthersFrames) {
    WorldOptions o;
    o.boards = 3;
    o.image_overrides = {{1, sim::board::FirmwareImage::plain_path()}};
    auto w = boot(o);
    w->run_for(400 * kMs);
    const std::size_t a0 = w->board(0).uart_out().size();
    const std::size_t b0 = w->board(1).uart_out().size();
    const std::size_t c0 = w->board(2).uart_out().size();
    const Bytes from_a = stream_of(100, 4);
    const Bytes from_b = stream_of(50, 5);
    w->board(0).uart_send(from_a, w->now());
    w->run_for(150 * kMs);
    w->board(1).uart_send(from_b, w->now());
    w->run_for(150 * kMs);
    EXPECT_EQ(w->board(2).uart_out_bytes(c0), from_a);
    EXPECT_TRUE(w->board(1).uart_out_bytes(b0).empty());
    EXPECT_TRUE(w->board(0).uart_out_bytes(a0).empty());
    // B's frame went on the air and was heard by no one as a packet.
    bool b_sent = false;
    for (const auto &e : w->air().log()) {
        if (e.frame.sender == "B" && !e.frame.bytes.empty()) {
            b_sent = true;
            for (const auto &d : e.deliveries) {
                EXPECT_NE(d.fate, "received") << d.receiver;
            }
        }
    }
    EXPECT_TRUE(b_sent);
}

}  // namespace
}  // namespace systest
