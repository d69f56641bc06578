// One bad event on a listening board, then ordinary traffic: whatever the
// event (a foreign frame of zero length or with a bad CRC on the air, a FIFO
// count the chip misreports, an interrupt edge the MCU missed, a chip that
// shows no CTS for a while), the next three bursts from A come out of B
// byte-exact, and B prints nothing that nobody sent. A packet whose edge was
// missed is printed too, within one pass of B's bridge loop.
#include <functional>
#include <string>

#include "../support/crc16.h"
#include "demo_wexra_int_internal.h"
#include "system_fixture.h"

namespace systest {
namespace {

using testsupport::with_crc;

/// A foreign transmitter puts `bytes` on the air after preamble and sync
/// word, at B's carrier and rate, 1 ms from now.
void foreign_frame(World &w, const Bytes &bytes) {
    Board &b = w.board(1);
    sim::AirFrame f;
    f.sender = "foreign";
    f.carrier_hz = b.chip().carrier_hz();
    f.bit_rate = b.chip().bit_rate();
    f.deviation_hz = b.chip().deviation_hz();
    f.power_dbm = 10;
    f.sync = {0xB4, 0x2B};
    f.bytes = bytes;
    f.start = w.now() + 1 * kMs;
    w.air().inject(f, b.kernel());
}

/// A foreign frame whose length byte is `len`, above what the receiver's
/// variable field holds (63): `len` bytes of payload and a CRC behind it.
Bytes overlong(std::size_t len) {
    Bytes f{static_cast<std::uint8_t>(len)};
    for (std::size_t i = 0; i < len; ++i) {
        f.push_back(static_cast<std::uint8_t>(0x40 + i));
    }
    return with_crc(f);
}

/// A packet as a board sends it, with one bit of its length byte flipped.
Bytes length_bit_error(World &w, std::size_t n, std::uint8_t flip) {
    Bytes p = w.board(1).chip().packet_for(pattern(n, 77));
    p[0] ^= flip;
    return p;
}

struct FaultCase {
    const char *name;
    /// Applies the fault; may send a burst from A of its own.
    std::function<void(World &)> apply;
    /// The burst A sends with the fault, if any, and whether B prints it.
    std::size_t burst = 0;
    bool printed = false;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

const FaultCase kFaults[] = {
    {"ZeroLengthForeignFrame", [](World &w) { foreign_frame(w, {0x00}); }},
    {"ZeroLengthForeignFrameWithCrc", [](World &w) { foreign_frame(w, with_crc({0x00})); }},
    {"CrcBadForeignFrame",
     [](World &w) {
         Bytes f = with_crc({5, 'h', 'e', 'l', 'l', 'o'});
         f.back() ^= 0x5A;
         foreign_frame(w, f);
     }},
    {"ForeignFrameWithoutCrc",
     [](World &w) {
         foreign_frame(w, {3, 'a', 'b', 'c'});
     }},
    // An invalid packet announces nothing: the chip listens on.
    {"ForeignFrameLength64", [](World &w) { foreign_frame(w, overlong(64)); }},
    {"ForeignFrameLength200", [](World &w) { foreign_frame(w, overlong(200)); }},
    {"ForeignFrameLength255", [](World &w) { foreign_frame(w, overlong(255)); }},
    // 20 bytes, the length read as 84.
    {"BitErrorInTheLengthAbove63",
     [](World &w) { foreign_frame(w, length_bit_error(w, 20, 0x40)); }},
    // 20 bytes, the length read as 4: the CRC check at the wrong place fails.
    {"BitErrorInTheLengthBelow63",
     [](World &w) { foreign_frame(w, length_bit_error(w, 20, 0x10)); }},
    {"FifoCount0", [](World &w) { w.board(1).chip().inject_fifo_count(0); }, 30, false},
    {"FifoCount64", [](World &w) { w.board(1).chip().inject_fifo_count(64); }, 30, false},
    {"MissedEdge", [](World &w) { w.board(1).mcu().miss_next_edge(4); }, 30, true},
    {"NoCts5ms", [](World &w) { w.board(1).chip().inject_no_cts(5 * kMs); }},
    // Long enough that A's burst reaches B's chip while it shows no CTS.
    {"NoCts60msOverAPacket", [](World &w) { w.board(1).chip().inject_no_cts(60 * kMs); }, 30, true},
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, NextThreeBurstsArriveByteExactAndNothingElseIsPrinted) {
    const FaultCase &c = GetParam();
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    w->run_for(20 * kMs);
    const std::size_t mark = b.uart_out().size();
    const std::size_t log_mark = w->air().log().size();

    Bytes expected;
    c.apply(*w);
    if (c.burst != 0) {
        const Bytes burst = pattern(c.burst, 900);
        a.uart_send(burst, w->now());
        if (c.printed) {
            expected = burst;
        }
    }
    w->run_for(150 * kMs);
    EXPECT_EQ(b.uart_out_bytes(mark), expected) << "what the fault's own packet left on B";

    for (unsigned k = 0; k < 3; ++k) {
        SCOPED_TRACE("burst " + std::to_string(k));
        const Bytes burst = pattern(k == 1 ? 63 : 17 + 11 * k, 910 + k);
        const std::size_t before = b.uart_out().size();
        a.uart_send(burst, w->now());
        ASSERT_TRUE(wait_output(*w, b, before, burst.size(), 200 * kMs));
        w->run_for(20 * kMs);
        EXPECT_EQ(b.uart_out_bytes(before), burst);
        expected.insert(expected.end(), burst.begin(), burst.end());
    }
    EXPECT_EQ(b.uart_out_bytes(mark), expected) << "B printed bytes that nobody sent";
    EXPECT_EQ(a.uart_out_bytes(a.uart_out().size()), Bytes{});

    // The foreign frames reached B's packet handler (and were refused by
    // its CRC check or by the driver), not missed.
    for (std::size_t i = log_mark; i < w->air().log().size(); ++i) {
        const auto &e = w->air().log()[i];
        if (e.frame.sender == "foreign") {
            bool at_b = false;
            for (const auto &d : e.deliveries) {
                if (d.receiver == "B") {
                    at_b = true;
                    EXPECT_TRUE(d.fate == "received" || d.fate == "crc_error" ||
                                d.fate == "invalid")
                        << d.fate;
                }
            }
            EXPECT_TRUE(at_b);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Fault, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// A frame whose length byte is above 63 (a foreign frame, a bit error in the
// length, or what a collision leaves of a frame) is an invalid packet to the
// chip: it stores and announces nothing, and its next state, RX, keeps it
// listening, on both boards. A packet that A sends a few milliseconds after
// it, well within the bridge's check period, arrives at B byte-exact (a chip
// sent to READY by the invalid packet would hear nothing until the check);
// then both ways work.
TEST(InvalidPacket, BothBoardsListenOnAndThePacketRightBehindItArrives) {
    struct Case {
        const char *name;
        std::function<Bytes(World &)> frame;
    };
    const Case cases[] = {
        {"length 64", [](World &) { return overlong(64); }},
        {"length 255", [](World &) { return overlong(255); }},
        {"bit error in the length, read as 84",
         [](World &w) { return length_bit_error(w, 20, 0x40); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = boot();
        Board &a = w->board(0);
        Board &b = w->board(1);
        w->run_for(20 * kMs);
        // A packet first: B's check of the receiver is then 50 ms away.
        const Bytes first = pattern(10, 951);
        a.uart_send(first, w->now());
        ASSERT_TRUE(wait_output(*w, b, b.uart_out().size(), first.size(), 100 * kMs));
        const std::size_t log_mark = w->air().log().size();
        const std::size_t mark = b.uart_out().size();
        // A's packet goes some 30 ms after its burst (the UART receiver
        // waits for the line to go quiet): the invalid frame ends a few
        // milliseconds before it.
        const Bytes burst = pattern(25, 950);
        a.uart_send(burst, w->now());
        w->run_for(24 * kMs);
        foreign_frame(*w, c.frame(*w));
        ASSERT_TRUE(wait_output(*w, b, mark, burst.size(), 100 * kMs));
        w->run_for(10 * kMs);
        EXPECT_EQ(b.uart_out_bytes(mark), burst);

        Time end = 0, a_start = 0;
        for (std::size_t i = log_mark; i < w->air().log().size(); ++i) {
            const auto &e = w->air().log()[i];
            if (e.frame.sender == "foreign") {
                end = e.frame.start + e.frame.airtime;
                for (const auto &d : e.deliveries) {
                    EXPECT_EQ(d.fate, "invalid") << d.receiver;
                }
            } else if (e.frame.sender == "A" && a_start == 0) {
                a_start = e.frame.start;
            }
        }
        ASSERT_NE(end, 0U);
        ASSERT_GT(a_start, end);
        std::printf("invalid packet (%s): A's packet %.1f ms after it\n", c.name,
                    static_cast<double>(a_start - end) / 1e6);
        EXPECT_LT(a_start - end, DEMO_RX_CHECK_MS * kMs / 2) << "not within the check period";
        for (unsigned i = 0; i < 2; ++i) {
            bool through = false;
            for (const auto &[from, to] : w->board(i).chip().rx_intervals()) {
                through = through || (from < end && end < to);
            }
            EXPECT_TRUE(through) << w->board(i).name() << " stopped listening at the frame";
        }
        for (unsigned from = 0; from < 2; ++from) {
            Board &tx = w->board(from);
            Board &rx = w->board(1 - from);
            const Bytes next = pattern(30 + from, 940 + from);
            const std::size_t before = rx.uart_out().size();
            tx.uart_send(next, w->now());
            ASSERT_TRUE(wait_output(*w, rx, before, next.size(), 200 * kMs)) << tx.name();
            w->run_for(10 * kMs);
            EXPECT_EQ(rx.uart_out_bytes(before), next) << tx.name() << " to " << rx.name();
        }
    }
}

// The missed edge's packet is served within one pass of the bridge loop.
TEST(MissedEdge, PacketIsPrintedWithinOnePassOfTheLoop) {
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    w->run_for(20 * kMs);
    for (unsigned k = 0; k < 3; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        const std::size_t log_mark = w->air().log().size();
        const std::size_t mark = b.uart_out().size();
        const Bytes burst = pattern(20 + 20 * k, 930 + k);
        b.mcu().miss_next_edge(4);
        a.uart_send(burst, w->now() + k * 1700 * kUs);  // different phases of B's loop
        ASSERT_TRUE(wait_output(*w, b, mark, burst.size(), 300 * kMs));
        w->run_for(10 * kMs);
        EXPECT_EQ(b.uart_out_bytes(mark), burst);
        Time end_on_air = 0;
        for (std::size_t i = log_mark; i < w->air().log().size(); ++i) {
            const auto &e = w->air().log()[i];
            if (e.frame.sender == "A") {
                end_on_air = e.frame.start + e.frame.airtime;
            }
        }
        ASSERT_NE(end_on_air, 0U);
        const Time first_out = b.uart_out()[mark].t;
        std::printf("missed edge: packet end on the air -> first byte out of B %.3f ms\n",
                    static_cast<double>(first_out - end_on_air) / 1e6);
        EXPECT_LT(first_out, end_on_air + 20 * kMs);
        w->run_for(50 * kMs);
    }
}

// --- A chip that stops answering for a while ----------------------------------

/// Where B is when its chip stops showing CTS.
enum class Phase {
    Idle,       ///< listening; A's packet reaches the silent chip 10 ms later
    Receive,    ///< `offset` after 100 us before the end of A's packet on the air
    SendSetUp,  ///< `offset` after B's send has begun setting its packet up (listen before talk)
    SendOnAir,  ///< `offset` after B's packet has gone on the air
};

struct OutageCase {
    const char *name;
    Phase phase;
    Time length;
    Time offset = 0;
};

void PrintTo(const OutageCase &c, std::ostream *os) {
    *os << c.name;
}

/// From the end of the outage to B's chip in receive again, at most: the
/// bridge's retry time (it asks a silent chip again 1 ms later), then the
/// recovery (state, interrupts, FIFO reset, START_RX, about 0.6 ms) or the
/// receive of a packet that waited in the chip (about 1.2 ms).
constexpr Time kRecoveryBound = 3 * kMs;

// B's chip takes A's packet in at its end on the air; B's receive runs from
// about 20 us to 1.1 ms after it: modem status (20 us), interrupt status
// (165 us, its reply from 205 us), packet length (330 us), FIFO count
// (405 us), the FIFO read (465 to 785 us), the FIFO reset (805 us), the
// packet events cleared (890 us), START_RX (950 us) and the wait for its
// tune. The offsets, counted from 100 us before the packet's end, fall
// inside those steps.
const OutageCase kOutages[] = {
    {"Idle300ms", Phase::Idle, 300 * kMs},
    {"Idle1s", Phase::Idle, 1 * kSec},
    {"Idle3s", Phase::Idle, 3 * kSec},
    {"ReceiveBeforeTheChipTakesThePacket300ms", Phase::Receive, 300 * kMs, 50 * kUs},
    {"ReceiveAtItsModemStatus300ms", Phase::Receive, 300 * kMs, 140 * kUs},
    {"ReceiveAtItsInterruptStatus300ms", Phase::Receive, 300 * kMs, 300 * kUs},
    {"ReceiveAtThePacketLength300ms", Phase::Receive, 300 * kMs, 440 * kUs},
    {"ReceiveInTheFifoRead300ms", Phase::Receive, 300 * kMs, 700 * kUs},
    {"ReceiveAtTheFifoReset300ms", Phase::Receive, 300 * kMs, 915 * kUs},
    {"ReceiveAtTheEventsCleared300ms", Phase::Receive, 300 * kMs, 995 * kUs},
    {"ReceiveAtStartRx300ms", Phase::Receive, 300 * kMs, 1060 * kUs},
    {"ReceiveAtItsInterruptStatus1s", Phase::Receive, 1 * kSec, 300 * kUs},
    {"ReceiveAtTheFifoReset1s", Phase::Receive, 1 * kSec, 915 * kUs},
    {"ReceiveAtThePacketLength3s", Phase::Receive, 3 * kSec, 440 * kUs},
    {"SendSetUp300ms", Phase::SendSetUp, 300 * kMs},
    {"SendSetUp1s", Phase::SendSetUp, 1 * kSec, 200 * kUs},
    {"SendSetUp3s", Phase::SendSetUp, 3 * kSec},
    {"SendOnAir300ms", Phase::SendOnAir, 300 * kMs},
    {"SendOnAir1s", Phase::SendOnAir, 1 * kSec, 300 * kUs},
};

/// Radio packets B's bridge was told had not been sent, read as a debugger would.
std::uint32_t send_failures(Board &b) {
    using Get = std::uint32_t (*)();
    auto *get = reinterpret_cast<Get>(b.firmware_symbol("_Z26demo_wexra_int_send_failedv"));
    EXPECT_NE(get, nullptr) << "demo_wexra_int_send_failed is not exported";
    return get != nullptr ? get() : 0;
}

/// The first moment at or after `t` at which the chip was receiving.
Time receiving_from(const sim::Si4438 &chip, Time t) {
    for (const auto &[from, to] : chip.rx_intervals()) {
        if (to == sim::kNever || to > t) {
            return std::max(from, t);
        }
    }
    return sim::kNever;
}

class Outage : public ::testing::TestWithParam<OutageCase> {};

// Whatever B was doing when its chip stopped answering, and however long it
// stayed silent: once the chip answers again, B is receiving within the
// recovery bound, the packet caught in the fault is printed whole or not at
// all (and a send the bridge was told went out did go out), and three
// bursts each way then arrive byte-exact, with nothing else printed.
TEST_P(Outage, BoardListensAgainSoonAfterTheChipAnswersAndTrafficGoesOnBothWays) {
    const OutageCase &c = GetParam();
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    w->run_for(20 * kMs);
    const std::size_t a_mark = a.uart_out().size();
    const std::size_t b_mark = b.uart_out().size();
    const std::size_t log_mark = w->air().log().size();
    const std::uint32_t failed_before = send_failures(b);

    const Bytes caught = pattern(30, 950);
    Time start = 0;
    const auto frame_from = [&](const char *sender) -> const sim::AirFrame * {
        for (std::size_t i = log_mark; i < w->air().log().size(); ++i) {
            if (w->air().log()[i].frame.sender == sender) {
                return &w->air().log()[i].frame;
            }
        }
        return nullptr;
    };
    switch (c.phase) {
        case Phase::Idle:
            start = w->now() + 1 * kMs;
            a.uart_send(caught, start + 10 * kMs);
            break;
        case Phase::Receive: {
            a.uart_send(caught, w->now());
            ASSERT_TRUE(w->run_until([&] { return frame_from("A") != nullptr; }, 200 * kMs));
            const sim::AirFrame *f = frame_from("A");
            start = f->start + f->airtime - 100 * kUs + c.offset;
            ASSERT_GT(start, b.now());
            break;
        }
        case Phase::SendSetUp:
            b.chip().clear_transactions();
            b.uart_send(caught, w->now());
            ASSERT_TRUE(w->run_until(
                [&] {
                    for (const auto &t : b.chip().transactions()) {
                        if (t.mosi == Bytes{0x15, 0x01}) {
                            return true;  // the TX FIFO emptied: the send's first step
                        }
                    }
                    return false;
                },
                200 * kMs));
            start = w->now() + c.offset;
            break;
        case Phase::SendOnAir:
            b.uart_send(caught, w->now());
            ASSERT_TRUE(w->run_until([&] { return frame_from("B") != nullptr; }, 200 * kMs));
            start = w->now() + c.offset;
            break;
    }
    sim::board::ScheduleItem fault;
    fault.t = start;
    fault.kind = sim::board::ScheduleItem::Kind::NoCts;
    fault.board = "B";
    fault.duration = c.length;
    w->apply(fault);
    const Time end = start + c.length;

    w->run_until(end + 50 * kMs);
    const Time back = receiving_from(b.chip(), end);
    ASSERT_NE(back, sim::kNever) << "B's chip never listened again";
    std::printf("no CTS for %.0f ms: B receiving %.3f ms after the chip answers again\n",
                static_cast<double>(c.length) / 1e6, static_cast<double>(back - end) / 1e6);
    EXPECT_LE(back - end, kRecoveryBound);

    Bytes expected_a, expected_b;
    if (c.phase == Phase::Idle || c.phase == Phase::Receive) {
        const Bytes out = b.uart_out_bytes(b_mark);
        if (c.phase == Phase::Idle) {
            // It waited in the silent chip's FIFO, and is read once it answers.
            EXPECT_EQ(out, caught);
        } else {
            EXPECT_TRUE(out.empty() || out == caught) << "part of a packet, or one twice";
        }
        expected_b = out;
    } else {
        const Bytes out = a.uart_out_bytes(a_mark);
        EXPECT_TRUE(out.empty() || out == caught) << "part of a packet, or one twice";
        if (send_failures(b) == failed_before) {
            EXPECT_EQ(out, caught) << "a send reported done that never arrived";
            ASSERT_NE(frame_from("B"), nullptr);
        }
        expected_a = out;
    }

    for (unsigned k = 0; k < 3; ++k) {
        SCOPED_TRACE("burst " + std::to_string(k));
        const Bytes to_b = pattern(k == 1 ? 63 : 17 + 11 * k, 960 + k);
        const std::size_t before_b = b.uart_out().size();
        a.uart_send(to_b, w->now());
        ASSERT_TRUE(wait_output(*w, b, before_b, to_b.size(), 200 * kMs));
        w->run_for(20 * kMs);
        EXPECT_EQ(b.uart_out_bytes(before_b), to_b);
        expected_b.insert(expected_b.end(), to_b.begin(), to_b.end());

        const Bytes to_a = pattern(k == 1 ? 63 : 23 + 9 * k, 970 + k);
        const std::size_t before_a = a.uart_out().size();
        b.uart_send(to_a, w->now());
        ASSERT_TRUE(wait_output(*w, a, before_a, to_a.size(), 200 * kMs));
        w->run_for(20 * kMs);
        EXPECT_EQ(a.uart_out_bytes(before_a), to_a);
        expected_a.insert(expected_a.end(), to_a.begin(), to_a.end());
    }
    EXPECT_EQ(b.uart_out_bytes(b_mark), expected_b) << "B printed bytes that nobody sent";
    EXPECT_EQ(a.uart_out_bytes(a_mark), expected_a) << "A printed bytes that nobody sent";
    // The send in the fault is reported failed even when it went out: the
    // chip never confirmed it. No other send failed.
    const bool in_send = c.phase == Phase::SendSetUp || c.phase == Phase::SendOnAir;
    EXPECT_EQ(send_failures(b) - failed_before, in_send ? 1U : 0U) << "sends reported failed";
}

INSTANTIATE_TEST_SUITE_P(NoCts, Outage, ::testing::ValuesIn(kOutages),
                         [](const auto &info) { return std::string(info.param.name); });

// A chip that goes through its power-on reset on its own (a power glitch on
// the module; properties lost) while its board listens: within the bridge's
// receiver check the firmware finds it, resets and configures it again, and
// the next bursts arrive both ways, byte-exact, with nothing else printed.
TEST(ChipReset, BridgeFindsTheChipResetAndTheNextBurstsArriveBothWays) {
    for (const char *board : {"B", "A"}) {
        SCOPED_TRACE(board);
        auto w = boot();
        Board &a = w->board(0);
        Board &b = w->board(1);
        Board &hit = std::string(board) == "A" ? a : b;
        w->run_for(20 * kMs);
        sim::board::ScheduleItem fault;
        fault.t = w->now() + 1 * kMs;
        fault.kind = sim::board::ScheduleItem::Kind::ChipReset;
        fault.board = board;
        w->apply(fault);
        w->run_for(5 * kMs);
        ASSERT_FALSE(hit.chip().powered_up());
        EXPECT_EQ(hit.chip().property(0x02, 0x00), 0x01) << "the start-up list lost";
        // The check runs after DEMO_RX_CHECK_MS without radio events; the
        // reload takes its reset wait and the lists.
        ASSERT_TRUE(w->run_until([&] { return hit.chip().state() == sim::ChipState::Rx; },
                                 w->now() + (DEMO_RX_CHECK_MS + 60) * kMs));
        EXPECT_EQ(hit.chip().property(0x02, 0x00), 0x05) << "the start-up list again";
        EXPECT_DOUBLE_EQ(hit.chip().carrier_hz(),
                         (board == std::string("A") ? b : a).chip().carrier_hz());
        const std::size_t a_mark = a.uart_out().size();
        const std::size_t b_mark = b.uart_out().size();
        Bytes expected_a, expected_b;
        for (unsigned k = 0; k < 3; ++k) {
            SCOPED_TRACE("burst " + std::to_string(k));
            const Bytes to_b = pattern(k == 1 ? 63 : 19 + 7 * k, 990 + k);
            const std::size_t before_b = b.uart_out().size();
            a.uart_send(to_b, w->now());
            ASSERT_TRUE(wait_output(*w, b, before_b, to_b.size(), 200 * kMs));
            w->run_for(20 * kMs);
            expected_b.insert(expected_b.end(), to_b.begin(), to_b.end());

            const Bytes to_a = pattern(k == 1 ? 63 : 29 + 5 * k, 995 + k);
            const std::size_t before_a = a.uart_out().size();
            b.uart_send(to_a, w->now());
            ASSERT_TRUE(wait_output(*w, a, before_a, to_a.size(), 200 * kMs));
            w->run_for(20 * kMs);
            expected_a.insert(expected_a.end(), to_a.begin(), to_a.end());
        }
        EXPECT_EQ(b.uart_out_bytes(b_mark), expected_b);
        EXPECT_EQ(a.uart_out_bytes(a_mark), expected_a);
    }
}

// The loop's look for a missed edge never serves a packet a second time: a
// packet that ends while the loop reads the radio line is taken by the
// interrupt, and the loop does not pend it again. Packets at phases of B's
// loop 373 us apart, each taken by exactly one receive (one modem status
// read opens each).
TEST(MissedEdge, LookForAMissedEdgeNeverServesAPacketTwice) {
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    w->run_for(20 * kMs);
    for (unsigned k = 0; k < 12; ++k) {
        SCOPED_TRACE("burst " + std::to_string(k));
        const std::size_t mark = b.uart_out().size();
        const Bytes burst = pattern(63, k);
        b.chip().clear_transactions();
        a.uart_send(burst, w->now() + (k * 373 * kUs) % (5 * kMs));
        ASSERT_TRUE(wait_output(*w, b, mark, burst.size(), 300 * kMs));
        w->run_for(20 * kMs);
        EXPECT_EQ(b.uart_out_bytes(mark), burst);
        unsigned receives = 0;
        for (const auto &t : b.chip().transactions()) {
            receives += !t.mosi.empty() && t.mosi[0] == 0x22 ? 1U : 0U;
        }
        EXPECT_EQ(receives, 1U);
    }
}

}  // namespace
}  // namespace systest
