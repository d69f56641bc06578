// One bad event on a listening board, then ordinary traffic: whatever the
// event (a foreign frame of zero length or with a bad CRC on the air, a FIFO
// count the chip misreports, an interrupt edge the MCU missed, a chip that
// shows no CTS for a while), the next three bursts from A come out of B
// byte-exact, and B prints nothing that nobody sent. A packet whose edge was
// missed is printed too, within one pass of B's bridge loop.
#include <functional>
#include <string>

#include "../support/crc16.h"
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
                    EXPECT_TRUE(d.fate == "received" || d.fate == "crc_error") << d.fate;
                }
            }
            EXPECT_TRUE(at_b);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Fault, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace systest
