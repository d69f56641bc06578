// The whole firmware from reset on virtual boards: banner, bridging both ways,
// timing in virtual time, air faults, determinism.
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "system_fixture.h"

namespace systest {
namespace {

TEST(Banner, IsTheFirstOutputAndExactly17Bytes) {
    WorldOptions o;
    o.boards = 1;
    auto w = boot(o);
    w->run_for(100 * kMs);
    Board &a = w->board(0);
    EXPECT_EQ(a.uart_out_text(), kBanner);
    EXPECT_EQ(a.uart_out().size(), 17U);
}

TEST(Banner, ChipThatNeverAnswersGivesBannerThenNothing) {
    WorldOptions o;
    auto w = std::make_unique<World>(o);
    Board &a = w->board(0);
    Board &b = w->board(1);
    a.chip().fault_never_cts(true);
    w->run_until([&] { return bridge_up(b); }, 3 * kSec);
    ASSERT_TRUE(bridge_up(b));
    // The driver gives up after its bounded passes; main then idles and
    // never sets up the bridge on A.
    w->run_until(w->now() + 600 * kMs);
    EXPECT_FALSE(bridge_up(a));
    EXPECT_EQ(a.uart_out_text(), kBanner);

    // Bytes typed on A go nowhere; a packet from B is not written out on A.
    a.uart_send(pattern(20, 1), w->now());
    b.uart_send(pattern(20, 2), w->now());
    w->run_for(200 * kMs);
    EXPECT_EQ(a.uart_out_text(), kBanner);
    EXPECT_EQ(b.uart_out_text(), kBanner);
    for (const auto &e : w->air().log()) {
        EXPECT_EQ(e.frame.sender, "B");
    }
}

// Bursts through the bridge come out byte-exact on the far side, once: up to
// 63 bytes as one radio packet, longer UART packets (up to the receiver's 256)
// in parts of 63 that the far side writes out back to back.
TEST(Bridge, BurstsByteExactBothWays) {
    struct Case {
        std::size_t n;
        bool delivered;
    };
    const std::vector<Case> cases = {{1, true}, {63, true}, {64, true}, {200, true}, {256, true}};
    auto w = boot();
    unsigned seed = 10;
    for (const auto &[from, to] : {std::pair{0, 1}, std::pair{1, 0}}) {
        Board &src = w->board(from);
        Board &dst = w->board(to);
        for (const auto &c : cases) {
            SCOPED_TRACE(src.name() + " -> " + dst.name() + ", " + std::to_string(c.n) + " bytes");
            const Bytes burst = pattern(c.n, ++seed);
            const std::size_t mark = dst.uart_out().size();
            src.uart_send(burst, w->now());
            const Time line = static_cast<Time>(c.n * sim::board::kByteTimeNs);
            w->run_for(line + 120 * kMs);
            const Bytes got = dst.uart_out_bytes(mark);
            if (c.delivered) {
                EXPECT_EQ(got, burst);
            } else {
                EXPECT_TRUE(got.empty()) << got.size() << " bytes came out";
            }
        }
        // The link still works after the refused packets.
        const Bytes after = pattern(30, ++seed);
        const std::size_t mark = dst.uart_out().size();
        src.uart_send(after, w->now());
        w->run_for(120 * kMs);
        EXPECT_EQ(dst.uart_out_bytes(mark), after);
    }
}

TEST(Bridge, BurstsInBothDirectionsAtOnce) {
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    // Offsets from simultaneous (both packets on the air together) to a few
    // milliseconds apart, where one board writes a packet out while its own
    // UART packet is still being gathered.
    for (const Time offset : {Time{0}, 2 * kMs, 5 * kMs, 12 * kMs}) {
        SCOPED_TRACE("B starts " + std::to_string(offset / kMs) + " ms after A");
        const Bytes to_b = pattern(40, static_cast<unsigned>(offset / kMs) + 100);
        const Bytes to_a = pattern(50, static_cast<unsigned>(offset / kMs) + 200);
        const std::size_t ma = a.uart_out().size();
        const std::size_t mb = b.uart_out().size();
        a.uart_send(to_b, w->now());
        b.uart_send(to_a, w->now() + offset);
        w->run_for(150 * kMs);
        const Bytes got_b = b.uart_out_bytes(mb);
        const Bytes got_a = a.uart_out_bytes(ma);
        // Whatever arrives is exact; packets that met on the air are lost whole.
        EXPECT_TRUE(got_b.empty() || got_b == to_b) << got_b.size();
        EXPECT_TRUE(got_a.empty() || got_a == to_a) << got_a.size();
        if (offset >= 2 * kMs) {
            EXPECT_EQ(got_b, to_b);
            EXPECT_EQ(got_a, to_a);
        }
    }
}

// A radio packet reaching B close to the moment B's own UART packet is
// delivered: whenever both wait at once, the radio packet is written out
// before the UART packet goes on the air, and neither is altered. The sweep
// moves A's packet across B's delivery; where the two frames meet on the air
// (or one arrives while the other board transmits) packets may be lost, but
// never altered.
TEST(Bridge, RadioPacketAndUartPacketWaitingTogether) {
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    int both_waiting = 0;
    for (unsigned k = 0; k < 16; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        const Bytes uart_pkt = pattern(12, 300 + k);   // B's UART -> air -> A
        const Bytes radio_pkt = pattern(20, 400 + k);  // A's UART -> air -> B
        const std::size_t ma = a.uart_out().size();
        const std::size_t mb = b.uart_out().size();
        const std::size_t log_mark = w->air().log().size();
        const Time t0 = w->now() + 10 * kMs;
        b.uart_send(uart_pkt, t0);
        a.uart_send(radio_pkt, t0 - 8 * kMs + k * 700 * kUs);
        b.chip().clear_transactions();
        w->run_for(100 * kMs);
        // B's send begins when its driver loads the packet into the chip's
        // TX FIFO; it then listens before it talks, and a packet that
        // arrives meanwhile is written out after the send.
        Time b_send = 0;
        for (const auto &t : b.chip().transactions()) {
            if (b_send == 0 && !t.mosi.empty() && t.mosi[0] == 0x66) {
                b_send = t.start;
            }
        }
        const Bytes got_b = b.uart_out_bytes(mb);
        const Bytes got_a = a.uart_out_bytes(ma);
        EXPECT_TRUE(got_b.empty() || got_b == radio_pkt) << got_b.size() << " bytes";
        EXPECT_TRUE(got_a.empty() || got_a == uart_pkt) << got_a.size() << " bytes";

        Time radio_at_b = 0, b_tx = 0;
        for (std::size_t i = log_mark; i < w->air().log().size(); ++i) {
            const auto &e = w->air().log()[i];
            if (e.frame.sender == "A") {
                for (const auto &d : e.deliveries) {
                    if (d.receiver == "B" && d.fate == "received") {
                        radio_at_b = d.decided_at - w->air().decision_delay();  // its end
                    }
                }
            } else if (e.frame.sender == "B") {
                b_tx = e.frame.start;
            }
        }
        ASSERT_NE(b_tx, 0U) << "B never sent its UART packet";
        ASSERT_NE(b_send, 0U);
        // The radio packet was in B's hands well before B began to send (the
        // driver reads it at once; half a millisecond covers the read).
        if (radio_at_b != 0 && radio_at_b + 500 * kUs < b_send) {
            EXPECT_EQ(got_b, radio_pkt);
            ASSERT_GT(b.uart_out().size(), mb);
            EXPECT_LT(b.uart_out()[mb].t, b_tx) << "the UART packet went first";
            // Within B's last UART poll (5 ms) before its send began: when
            // that poll ended, both packets waited. (Measured from the send's
            // start, not from its frame on the air, which listen before talk
            // puts a random 0 to 3 ms later.)
            if (radio_at_b + 6 * kMs > b_send && got_a == uart_pkt) {
                ++both_waiting;
            }
        }
    }
    EXPECT_GT(both_waiting, 0) << "the sweep never had both packets waiting on B";
}

TEST(Timing, BurstIsDeliveredAfterTheQuietTimeNotBefore) {
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    std::vector<double> latencies_ms;
    for (unsigned k = 0; k < 5; ++k) {
        const Bytes burst = pattern(63, 500 + k);
        const std::size_t mb = b.uart_out().size();
        const std::size_t ma_in = a.uart_in().size();
        a.uart_send(burst, w->now() + k * 1300 * kUs);  // different phases of the poll
        ASSERT_TRUE(wait_output(*w, b, mb, burst.size(), 200 * kMs));
        EXPECT_EQ(b.uart_out_bytes(mb), burst);
        const Time first_in = a.uart_in()[ma_in].t;
        const Time last_in = a.uart_in().back().t;
        const Time first_out = b.uart_out()[mb].t;
        const Time last_out = b.uart_out().back().t;
        // Five quiet polls of 5 ms each must pass before the packet leaves A.
        EXPECT_GE(first_out, last_in + 25 * kMs);
        // ...and then it goes at once: a sixth poll, the send, airtime, write-out.
        EXPECT_LE(first_out, last_in + 25 * kMs + 15 * kMs);
        latencies_ms.push_back(static_cast<double>(last_out - last_in) / 1e6);
        std::printf(
            "63-byte burst: first byte in A -> last byte out of B %.3f ms, "
            "last in -> last out %.3f ms\n",
            static_cast<double>(last_out - first_in) / 1e6, latencies_ms.back());
        w->run_for(50 * kMs);
    }
    ::testing::Test::RecordProperty("latency_63_last_in_to_last_out_ms",
                                    std::to_string(latencies_ms.front()));
}

TEST(AirFaults, LossAndBitErrorsDropPacketsNeverCorruptThem) {
    struct Case {
        const char *what;
        double loss;
        double ber;
    };
    for (const auto &c : {Case{"loss 30 %", 0.3, 0.0}, Case{"bit errors 2e-3", 0.0, 2e-3}}) {
        SCOPED_TRACE(c.what);
        WorldOptions o;
        o.seed = 7;
        o.link.loss = c.loss;
        o.link.ber = c.ber;
        auto w = boot(o);
        Board &a = w->board(0);
        Board &b = w->board(1);
        std::vector<Bytes> sent;
        const std::size_t mb = b.uart_out().size();
        for (unsigned k = 0; k < 12; ++k) {
            sent.push_back(pattern(48, 600 + k));
            a.uart_send(sent.back(), w->now());
            w->run_for(60 * kMs);
        }
        w->run_for(50 * kMs);
        // B's output is a sequence of whole sent packets, in order, some missing.
        Bytes out = b.uart_out_bytes(mb);
        std::size_t delivered = 0;
        std::size_t pos = 0;
        for (const auto &p : sent) {
            if (out.size() - pos >= p.size() && std::equal(p.begin(), p.end(), out.begin() + pos)) {
                pos += p.size();
                ++delivered;
            }
        }
        EXPECT_EQ(pos, out.size()) << "bytes on B's UART that were never sent as a packet";
        EXPECT_LT(delivered, sent.size()) << "the faults dropped nothing";
        EXPECT_GT(delivered, 0U);
        std::size_t bad = 0;
        for (const auto &e : w->air().log()) {
            for (const auto &d : e.deliveries) {
                bad += d.fate != "received" ? 1 : 0;
            }
        }
        EXPECT_GE(bad, sent.size() - delivered);
    }
}

// A continuous 115200-baud stream into A, one second of it: the parts leave
// as fast as the line fills them, so the stream is carried whole. What A
// sends must be pieces of the stream, in order (a stale, duplicated or
// reordered byte leaves a packet that fits nowhere after the one before);
// here every byte of it.
TEST(Overload, ContinuousStreamIsCarriedWholeNeverAltered) {
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    const std::size_t n = 11520;  // one second of line
    Bytes stream(n);
    std::mt19937 rng(20261231U);
    for (auto &byte : stream) {
        byte = static_cast<std::uint8_t>(rng() & 0xFFU);
    }
    const std::size_t log0 = w->air().log().size();
    const std::size_t out0 = b.uart_out().size();
    a.uart_send(stream, w->now());
    w->run_for(1200 * kMs);
    // Let the tail drain: A sends what it still holds and B writes it out.
    w->run_until([&] { return w->now() > w->last_activity() + 50 * kMs; }, w->now() + 2 * kSec);

    // A's radio packets put back together into the UART packets they carry:
    // full 63-byte parts, then a shorter last one.
    constexpr std::size_t kPart = 63;
    std::vector<Bytes> uart_pkts(1);
    Bytes received_by_b;
    std::size_t frames = 0;
    for (std::size_t i = log0; i < w->air().log().size(); ++i) {
        const auto &e = w->air().log()[i];
        if (e.frame.sender != "A" || e.frame.bytes.empty()) {
            continue;
        }
        ++frames;
        const auto &f = e.frame.bytes;
        ASSERT_GE(f.size(), 1U + f[0]);
        ASSERT_GT(f[0], 0U);
        ASSERT_LE(f[0], kPart);
        const Bytes payload(f.begin() + 1, f.begin() + 1 + f[0]);
        for (const auto &d : e.deliveries) {
            if (d.receiver == "B" && d.fate == "received") {
                received_by_b.insert(received_by_b.end(), payload.begin(), payload.end());
            }
        }
        uart_pkts.back().insert(uart_pkts.back().end(), payload.begin(), payload.end());
        if (payload.size() < kPart) {
            uart_pkts.emplace_back();
        }
    }
    if (uart_pkts.back().empty()) {
        uart_pkts.pop_back();
    }

    // Within a UART packet each byte follows the one before within a few
    // positions (overrun costs at most the bytes of one masked SPI frame and
    // a little more); between packets any stretch may be gone. The earliest
    // place from `from` on where all of `pkt` fits; one past its last byte,
    // or 0 if it fits nowhere.
    constexpr std::size_t kMaxHole = 16;
    const auto place = [&](const Bytes &pkt, std::size_t from) -> std::size_t {
        for (std::size_t s = from; s < n; ++s) {
            if (stream[s] != pkt[0]) {
                continue;
            }
            std::size_t pos = s + 1;
            std::size_t j = 1;
            for (; j < pkt.size(); ++j) {
                std::size_t k = 0;
                while (k <= kMaxHole && pos + k < n && stream[pos + k] != pkt[j]) {
                    ++k;
                }
                if (k > kMaxHole || pos + k >= n) {
                    break;
                }
                pos += k + 1;
            }
            if (j == pkt.size()) {
                return pos;
            }
        }
        return 0;
    };
    std::size_t pos = 0, carried = 0;
    for (std::size_t k = 0; k < uart_pkts.size(); ++k) {
        const Bytes &p = uart_pkts[k];
        const std::size_t end = place(p, pos);
        EXPECT_NE(end, 0U) << "UART packet " << k << " (" << p.size()
                           << " bytes) is not a piece of the stream after position " << pos;
        if (end != 0) {
            pos = end;
            carried += p.size();
        }
    }
    EXPECT_GT(frames, 10U);
    EXPECT_EQ(carried, n) << "the whole stream, each part as the line filled it";
    // B writes out exactly what it received, nothing else.
    EXPECT_EQ(b.uart_out_bytes(out0), received_by_b);

    // The log carries the stream in events of at most 4096 bytes (a line
    // that never pauses is not held back as one run), back to back.
    Bytes logged;
    std::size_t events = 0;
    for (const auto &e : w->log().events()) {
        if (e.board == "A" && e.event == "uart_in") {
            EXPECT_LE(e.bytes.size(), 4096U);
            EXPECT_EQ(e.extra["n"], e.bytes.size());
            logged.insert(logged.end(), e.bytes.begin(), e.bytes.end());
            ++events;
        }
    }
    EXPECT_EQ(logged, stream);
    EXPECT_EQ(events, 3U) << "4096 + 4096 + 3328 bytes";
}

// A board's UART record holds its window: every byte is counted and keeps its
// index, the hooks see every one, and an index that left the window is an
// error, never another byte.
TEST(Records, UartWindowCountsEveryByteAndHooksSeeThemAll) {
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    w->run_for(100 * kMs);
    b.set_uart_record_keep(100);
    EXPECT_EQ(b.uart_record_keep(), 100U);
    Bytes followed;
    const Board::HookId hook =
        b.on_uart_out([&](const sim::board::TimedByte &tb) { followed.push_back(tb.byte); });
    const std::size_t mark = b.uart_out().size();
    const Bytes burst = pattern(200, 77);
    a.uart_send(burst, w->now());
    ASSERT_TRUE(wait_output(*w, b, mark, 200, 300 * kMs));
    EXPECT_EQ(followed, burst);
    EXPECT_EQ(b.uart_out().size(), mark + 200);
    EXPECT_EQ(b.uart_out().first(), mark + 100);
    EXPECT_EQ(b.uart_out_bytes(mark + 100), Bytes(burst.begin() + 100, burst.end()));
    EXPECT_EQ(b.uart_out()[mark + 199].byte, burst.back());
    EXPECT_THROW((void)b.uart_out_bytes(mark), std::out_of_range);
    EXPECT_THROW((void)b.uart_out()[mark + 99], std::out_of_range);
    EXPECT_THROW((void)b.uart_out()[mark + 200], std::out_of_range);

    // A removed hook sees nothing more.
    b.remove_hook(hook);
    a.uart_send(pattern(10, 78), w->now());
    ASSERT_TRUE(wait_output(*w, b, mark + 200, 10, 300 * kMs));
    EXPECT_EQ(followed.size(), 200U);
}

TEST(AirFaults, BoardBeyondTheLinkBudgetHearsNothing) {
    WorldOptions o;
    o.link.distance_m = 200'000;  // 200 km
    auto w = boot(o);
    Board &a = w->board(0);
    Board &b = w->board(1);
    const std::size_t mb = b.uart_out().size();
    for (unsigned k = 0; k < 3; ++k) {
        a.uart_send(pattern(30, 700 + k), w->now());
        w->run_for(80 * kMs);
    }
    EXPECT_EQ(b.uart_out().size(), mb);
    std::size_t frames = 0;
    for (const auto &e : w->air().log()) {
        if (e.frame.sender != "A") {
            continue;
        }
        ++frames;
        for (const auto &d : e.deliveries) {
            EXPECT_EQ(d.fate, "too_weak");
        }
    }
    EXPECT_EQ(frames, 3U);
}

TEST(Determinism, IdenticalRunsGiveIdenticalLogs) {
    auto run = [](bool time_jumps = true) {
        WorldOptions o;
        o.seed = 42;
        o.link.loss = 0.2;
        o.link.ber = 5e-4;
        o.time_jumps = time_jumps;
        World w(o);
        for (unsigned k = 0; k < 6; ++k) {
            w.board(k % 2).uart_send(pattern(20 + k * 7, 800 + k), 100 * kMs + k * 40 * kMs);
        }
        w.run_until(450 * kMs);
        w.close_log_runs();
        return w.log().jsonl();
    };
    const std::string first = run();
    const std::string second = run();
    EXPECT_EQ(first, second);
    EXPECT_NE(first.find("\"event\":\"air_rx\""), std::string::npos);
    EXPECT_NE(first.find("\"event\":\"uart_in\""), std::string::npos);
}

TEST(Determinism, TimeJumpsLeaveTheLogByteForByte) {
    // The same firmware with every spin-wait hint taking one NOP's time: the
    // jumps skip only idle turns, so every event keeps its instant.
    const auto run = [](bool time_jumps) {
        WorldOptions o;
        o.boards = 3;
        o.time_jumps = time_jumps;
        World w(o);
        w.board(0).uart_send(pattern(70, 1), 100 * kMs);
        w.board(1).uart_send(pattern(9, 2), 100 * kMs + 137 * kUs);
        w.board(2).uart_send(pattern(30, 3), 160 * kMs);
        w.run_until(260 * kMs);
        w.close_log_runs();
        return w.log().jsonl();
    };
    const std::string jumped = run(true);
    EXPECT_EQ(jumped, run(false));
    EXPECT_NE(jumped.find("\"fate\":\"received\""), std::string::npos);
    EXPECT_NE(jumped.find("\"event\":\"uart_out\""), std::string::npos);
}

TEST(Determinism, TimeJumpsLeaveTheLogByteForByteOffFrequency) {
    // Both oscillators off: no HCLK cycle is a whole number of ns, and the
    // sub-ns carry goes on over every turn jumped.
    const auto run = [](bool time_jumps) {
        WorldOptions o;
        o.time_jumps = time_jumps;
        o.hsi_errors = {{0, 0.013}, {1, -0.025}};
        World w(o);
        w.board(0).uart_send(pattern(40, 5), 60 * kMs);
        w.board(1).uart_send(pattern(23, 6), 95 * kMs);
        w.run_until(200 * kMs);
        w.close_log_runs();
        return w.log().jsonl();
    };
    const std::string jumped = run(true);
    EXPECT_EQ(jumped, run(false));
    EXPECT_NE(jumped.find("\"fate\":\"received\""), std::string::npos);
}

/// A radio line whose falling edges the EXTI does not latch: the bridge
/// loop's poll finds the line low and pends the interrupt itself (or, with
/// the line masked, finds it low pass after pass).
struct UnlatchedEdges {
    const char *name;
    std::uint32_t exti_off;  ///< EXTI register whose line 4 bit both boards clear (~0U: none)
    unsigned missed;         ///< missed_edge faults on both boards, one per 10 ms
    bool served;             ///< the poll's pended line reaches the hook: packets come out
};

void PrintTo(const UnlatchedEdges &c, std::ostream *os) {
    *os << c.name;
}

class TimeJumpsUnlatched : public ::testing::TestWithParam<UnlatchedEdges> {};

TEST_P(TimeJumpsUnlatched, LeaveTheLogByteForByte) {
    const UnlatchedEdges &c = GetParam();
    const auto run = [&c](bool time_jumps) {
        WorldOptions o;
        o.time_jumps = time_jumps;
        auto w = boot(o);
        const Time t0 = w->now();
        constexpr std::uint32_t kExti = 0x40013C00U;
        for (unsigned i = 0; i < 2; ++i) {
            Board &b = w->board(i);
            if (c.exti_off != ~0U) {
                const std::uint32_t v = b.mcu().engine_read(kExti + c.exti_off, 4);
                b.mcu().engine_write(kExti + c.exti_off, v & ~(1U << Board::kRadioIrqLine), 4);
            }
            for (unsigned k = 0; k < c.missed; ++k) {
                sim::board::ScheduleItem missed;
                missed.kind = sim::board::ScheduleItem::Kind::MissedEdge;
                missed.board = World::board_name(i);
                missed.t = t0 + k * 10 * kMs;
                w->apply(missed);
            }
        }
        for (unsigned k = 0; k < 4; ++k) {
            w->board(k % 2).uart_send(pattern(25 + 11 * k, 40 + k), t0 + 5 * kMs + k * 35 * kMs);
        }
        w->run_until(t0 + 180 * kMs);
        w->close_log_runs();
        std::size_t out = 0;
        for (const auto &e : w->log().events()) {
            out += e.event == "uart_out" ? 1 : 0;
        }
        return std::make_pair(w->log().jsonl(), out);
    };
    const auto jumped = run(true);
    EXPECT_EQ(jumped.first, run(false).first);
    // Every packet on the air is heard; the banners and, when the poll
    // serves the line, the four packets come out.
    EXPECT_NE(jumped.first.find("\"fate\":\"received\""), std::string::npos);
    EXPECT_EQ(jumped.second, c.served ? 6U : 2U);
}

INSTANTIATE_TEST_SUITE_P(Determinism, TimeJumpsUnlatched,
                         ::testing::Values(UnlatchedEdges{"MissedEdges", ~0U, 16, true},
                                           UnlatchedEdges{"LineMasked", 0x00, 0, false},
                                           UnlatchedEdges{"FallingTriggerOff", 0x0C, 0, true}),
                         [](const ::testing::TestParamInfo<UnlatchedEdges> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace systest

namespace systest {
namespace {

TEST(EventLog, WrittenEventsLeaveMemoryAndTheHeldOnesAreBounded) {
    using sim::board::EventLog;
    using sim::board::LogEvent;
    EventLog log;
    auto ev = [](Time t, unsigned board) {
        LogEvent e;
        e.t_ns = t;
        e.board = World::board_name(board);
        e.event = "uart_out";
        e.board_order = board;
        return e;
    };
    log.add(ev(30, 0));
    log.add(ev(10, 1));
    log.add(ev(10, 0));
    log.add(ev(50, 0));
    std::ostringstream out;
    log.flush(out, 40);  // the three before 40, in time and board order
    EXPECT_EQ(out.str(),
              "{\"t_ns\":10,\"board\":\"A\",\"event\":\"uart_out\",\"hex\":\"\"}\n"
              "{\"t_ns\":10,\"board\":\"B\",\"event\":\"uart_out\",\"hex\":\"\"}\n"
              "{\"t_ns\":30,\"board\":\"A\",\"event\":\"uart_out\",\"hex\":\"\"}\n");
    ASSERT_EQ(log.events().size(), 1U);
    EXPECT_EQ(log.events()[0].t_ns, 50U);

    // Never written: only the latest stay, the oldest are counted as dropped.
    for (std::size_t i = 0; i < 2 * EventLog::kKeep; ++i) {
        log.add(ev(100 + i, 0));
    }
    const auto held = log.events();
    EXPECT_LT(held.size(), EventLog::kKeep);
    EXPECT_EQ(log.dropped() + held.size(), 2 * EventLog::kKeep + 1);
    EXPECT_EQ(held.back().t_ns, 100 + 2 * EventLog::kKeep - 1);

    // A run that writes no log keeps none of it.
    EventLog none;
    none.set_keep(0);
    none.add(ev(1, 0));
    none.add(ev(2, 1));
    EXPECT_TRUE(none.events().empty());
    EXPECT_EQ(none.dropped(), 2U);
}

}  // namespace
}  // namespace systest
