// The console UART: line set-up, the character sinks and the packet receiver
// with bytes arriving at line rate on the virtual USART1.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "board_fixture.h"
#include "int.h"
#include "stm32f4xx.h"
#include "stm32f4xx_usart.h"
#include "uart.h"
#include "wexra_host_retarget.h"

namespace board_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ramp(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(first + i);
    }
    return b;
}

class ConsoleUart : public VirtualMcu {
  protected:
    struct Poll {
        int rc;
        Time took;
    };
    struct Delivery {
        Bytes bytes;
        int polls;  ///< polls made, the delivering one included
        Time at;    ///< virtual time the delivering poll returned
    };

    ConsoleUart() {
        start_clock_and_tick();
        uart_init();
        mcu.usart1().attach(&line);
        drain();
    }

    Poll poll(std::uint8_t *buf, std::uint16_t *size) {
        const Time t0 = now();
        const int rc = uart_recv_pkt(buf, size);
        return {rc, now() - t0};
    }

    /// Poll as the bridge loop does until a packet comes out. While nothing
    /// is open a poll returns at once; the loop's other steps then take time.
    std::optional<Delivery> poll_until_packet(Time timeout) {
        std::array<std::uint8_t, 256> buf{};
        const Time end = now() + timeout;
        for (int i = 1; now() < end; ++i) {
            std::uint16_t size = 0;
            const Poll p = poll(buf.data(), &size);
            if (p.rc == 0) {
                return Delivery{Bytes(buf.begin(), buf.begin() + size), i, now()};
            }
            if (p.took < 1 * kMs) {
                mcu.run_for(20 * kUs);
            }
        }
        return std::nullopt;
    }

    /// Let injected bytes reach the receiver (and its interrupt run).
    void settle() {
        ASSERT_TRUE(mcu.run_until([&] { return mcu.usart1().rx_backlog() == 0; }, sim::kSec));
        mcu.run_for(5 * kUs);
    }

    /// The receiver is a firmware static: empty whatever an earlier test in
    /// this process left in it. An idle receiver answers at once.
    void drain() {
        std::array<std::uint8_t, 256> buf{};
        for (int i = 0; i < 600; ++i) {
            std::uint16_t size = 0;
            const Poll p = poll(buf.data(), &size);
            if (p.rc == -1 && p.took < 1 * kMs) {
                return;
            }
        }
        FAIL() << "receiver never went idle";
    }

    sim::MemorySerial line;
};

TEST_F(ConsoleUart, LineRunsAt115200BaudOnPa9AndPa10) {
    EXPECT_NEAR(mcu.usart1().baud(), 115200.0, 115200.0 * 0.001);
    for (const int pin : {9, 10}) {
        EXPECT_EQ(mcu.gpio('A').mode(pin), sim::PinMode::Alternate) << "PA" << pin;
        EXPECT_EQ(mcu.gpio('A').af(pin), 7) << "PA" << pin;
    }
    EXPECT_TRUE(mcu.irq_enabled(USART1_IRQn));
}

TEST_F(ConsoleUart, WithNothingReceivedThePollReturnsAtOnceAndTouchesNothing) {
    std::array<std::uint8_t, 256> buf{};
    buf.fill(0xEE);
    std::uint16_t size = 0xBEEF;
    const Poll p = poll(buf.data(), &size);
    EXPECT_EQ(p.rc, -1);
    EXPECT_LT(p.took, 1 * kUs) << "no pause without an open packet";
    EXPECT_EQ(size, 0xBEEF);
    for (const std::uint8_t b : buf) {
        ASSERT_EQ(b, 0xEE);
    }
}

TEST_F(ConsoleUart, SingleByteIsDeliveredByTheSixthPollAfterIt) {
    mcu.usart1().inject({0x42});
    settle();
    std::array<std::uint8_t, 256> buf{};
    std::uint16_t size = 0;
    for (int i = 1; i <= 5; ++i) {
        const Poll p = poll(buf.data(), &size);
        EXPECT_EQ(p.rc, -1) << "poll " << i;
        EXPECT_GE(p.took, 4999 * kUs) << "poll " << i << " pauses 5 ms";
        EXPECT_LE(p.took, 5001 * kUs) << "poll " << i;
    }
    const Poll sixth = poll(buf.data(), &size);
    ASSERT_EQ(sixth.rc, 0);
    EXPECT_LT(sixth.took, 10 * kUs) << "delivery does not pause";
    EXPECT_EQ(size, 1U);
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_EQ(poll(buf.data(), &size).rc, -1) << "the receiver is idle again";
}

TEST_F(ConsoleUart, AByteArrivingWhileTheCountRunsRestartsItAndJoinsThePacket) {
    mcu.usart1().inject({0x11});
    settle();
    std::array<std::uint8_t, 256> buf{};
    std::uint16_t size = 0;
    ASSERT_EQ(poll(buf.data(), &size).rc, -1);
    ASSERT_EQ(poll(buf.data(), &size).rc, -1);
    // The second byte lands 87 us into the next poll's pause.
    const Time arrival = now() + kByteTime;
    mcu.usart1().inject({0x22});
    const auto d = poll_until_packet(100 * kMs);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes, (Bytes{0x11, 0x22}));
    EXPECT_EQ(d->polls, 7) << "the poll it arrived in, five quiet polls, then delivery";
    EXPECT_GE(d->at - arrival, 25 * kMs) << "at least 25 ms of quiet after the last byte";
}

TEST_F(ConsoleUart, ABurstOfExactly256BytesIsDeliveredWhole) {
    const Bytes burst = ramp(256, 3);
    mcu.usart1().inject(burst);
    const auto d = poll_until_packet(200 * kMs);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes, burst);
    std::array<std::uint8_t, 256> buf{};
    std::uint16_t size = 0;
    EXPECT_EQ(poll(buf.data(), &size).rc, -1);
    EXPECT_EQ(mcu.usart1().rx_lost(), 0U);
}

TEST_F(ConsoleUart, ALongerBurstEndsTheFullPacketAndTheRestBeginsTheNext) {
    const Bytes burst = ramp(300, 7);
    mcu.usart1().inject(burst);

    // The caller's buffer is exactly 256 bytes; what follows it must stay untouched.
    struct {
        std::array<std::uint8_t, 256> buf;
        std::array<std::uint8_t, 64> guard;
    } out{};
    out.guard.fill(0xEE);
    std::vector<Bytes> packets;
    const Time end = now() + 200 * kMs;
    while (now() < end && packets.size() < 2) {
        std::uint16_t size = 0;
        const Poll p = poll(out.buf.data(), &size);
        if (p.rc == 0) {
            ASSERT_LE(size, 256U);
            packets.emplace_back(out.buf.begin(), out.buf.begin() + size);
        } else if (p.took < 1 * kMs) {
            mcu.run_for(20 * kUs);
        }
    }
    for (const std::uint8_t g : out.guard) {
        ASSERT_EQ(g, 0xEE) << "written past the caller's 256 bytes";
    }
    ASSERT_EQ(packets.size(), 2U);
    EXPECT_EQ(packets[0], Bytes(burst.begin(), burst.begin() + 256));
    EXPECT_EQ(packets[1], Bytes(burst.begin() + 256, burst.end())) << "starts at position 0";
}

TEST_F(ConsoleUart, WithoutPollsTwoFullPacketsAreKeptAndTheRestIsDroppedAndCounted) {
    uart_errors_t before{};
    uart_errors_get(&before);
    const std::uint32_t total_before = uart_error_count();
    const Bytes burst = ramp(600);
    mcu.usart1().inject(burst);
    settle();  // about 52 ms of bytes with nobody polling
    std::array<std::uint8_t, 256> buf{};
    std::uint16_t size = 0;
    ASSERT_EQ(poll(buf.data(), &size).rc, 0) << "a byte after a full packet ends it";
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), Bytes(burst.begin(), burst.begin() + 256));
    const auto second = poll_until_packet(100 * kMs);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->bytes, Bytes(burst.begin() + 256, burst.begin() + 512));
    EXPECT_EQ(poll(buf.data(), &size).rc, -1);
    EXPECT_EQ(mcu.usart1().rx_lost(), 0U) << "every byte was read from the USART";
    uart_errors_t after{};
    uart_errors_get(&after);
    EXPECT_EQ(after.dropped - before.dropped, 600U - 512U) << "each dropped byte counted";
    EXPECT_EQ(after.overrun - before.overrun, 0U);
    EXPECT_EQ(uart_error_count() - total_before, 600U - 512U);
    EXPECT_EQ(__g_uart_dropped, after.dropped);
}

TEST_F(ConsoleUart, AfterADeliveryTheNextByteOpensANewPacketAtPositionZero) {
    mcu.usart1().inject({1, 2, 3});
    const auto first = poll_until_packet(100 * kMs);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, (Bytes{1, 2, 3}));

    mcu.usart1().inject({9});
    std::array<std::uint8_t, 256> buf{};
    buf.fill(0xEE);
    std::uint16_t size = 0;
    int rc = -1;
    for (const Time end = now() + 100 * kMs; rc != 0 && now() < end;) {
        rc = uart_recv_pkt(buf.data(), &size);
        mcu.run_for(20 * kUs);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(size, 1U);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(buf[1], 0xEE) << "only the new packet's byte was copied";
}

// A receive error is counted and never passed on silently; the bytes that did
// arrive go on: the byte kept in the data register on an overrun, the byte
// as taken with a framing error or noise.
TEST_F(ConsoleUart, ReceiveErrorsAreCountedAndTheBytesThatArrivedGoOn) {
    struct Case {
        const char *what;
        Bytes sent;
        double sender;
        bool together;  // the frames end at one instant, as if the handler were held off
        Bytes delivered;
        uart_errors_t counted;
    };
    const Case cases[] = {
        {"clean", ramp(5, 0x30), 115200, false, ramp(5, 0x30), {0, 0, 0, 0}},
        {"overrun", {0x10, 0x11, 0x12}, 115200, true, {0x10}, {1, 0, 0, 0}},
        {"framing", {0x00}, 57600, false, {0x00}, {0, 1, 0, 0}},
        {"noise", {0x55}, 108000, false, {0x55}, {0, 0, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uart_errors_t before{};
        uart_errors_get(&before);
        const std::uint32_t total_before = uart_error_count();
        const std::uint64_t entries = mcu.irq_entries(USART1_IRQn);
        if (c.together) {
            mcu.usart1().inject_together(c.sent, c.sender);
        } else {
            mcu.usart1().inject(c.sent, c.sender);
        }
        settle();
        const auto got = poll_until_packet(100 * kMs);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, c.delivered);
        uart_errors_t after{};
        uart_errors_get(&after);
        EXPECT_EQ(after.overrun - before.overrun, c.counted.overrun);
        EXPECT_EQ(after.framing - before.framing, c.counted.framing);
        EXPECT_EQ(after.noise - before.noise, c.counted.noise);
        EXPECT_EQ(uart_error_count() - total_before,
                  c.counted.overrun + c.counted.framing + c.counted.noise);
        EXPECT_LE(mcu.irq_entries(USART1_IRQn) - entries, c.sent.size()) << "no interrupt storm";
        EXPECT_EQ(USART1->SR & (USART_FLAG_ORE | USART_FLAG_FE | USART_FLAG_NE), 0U);
    }
}

// An overrun raised between the handler's status read and its data read
// stays flagged with no byte waiting: the handler comes back for it, counts
// it, clears it and stores nothing.
TEST_F(ConsoleUart, AnOverrunFlaggedAfterItsByteWasReadIsCountedOnceAndCleared) {
    uart_errors_t before{};
    uart_errors_get(&before);
    const std::uint32_t key = cpu_lock();
    mcu.usart1().inject({0x61});
    settle();
    (void)USART1->SR;  // the first half of the sequence, then a byte overruns
    mcu.usart1().inject({0x62});
    settle();
    EXPECT_EQ(USART1->DR & 0xFFU, 0x61U);  // taken by hand: ORE stays, RXNE goes
    ASSERT_EQ(USART1->SR & (USART_FLAG_ORE | USART_FLAG_RXNE), USART_FLAG_ORE);
    const std::uint64_t entries = mcu.irq_entries(USART1_IRQn);
    cpu_unlock(key);
    mcu.run_for(100 * kUs);
    EXPECT_EQ(mcu.irq_entries(USART1_IRQn) - entries, 1U);
    EXPECT_EQ(USART1->SR & USART_FLAG_ORE, 0U);
    uart_errors_t after{};
    uart_errors_get(&after);
    EXPECT_EQ(after.overrun - before.overrun, 1U);
    std::array<std::uint8_t, 256> buf{};
    std::uint16_t size = 0;
    EXPECT_EQ(poll(buf.data(), &size).rc, -1) << "nothing was stored";
    EXPECT_LT(poll(buf.data(), &size).took, 1 * kUs);
}

TEST_F(ConsoleUart, FputcReturnsItsArgumentAndSendsItsLowByte) {
    const std::array<int, 6> chars = {'A', 0x00, 0x7F, 0x80, 0xFF, 0x141};
    const Time t0 = now();
    for (const int ch : chars) {
        EXPECT_EQ(wexra_fputc(ch, stdout), ch);
    }
    // Each waits until its character is in the USART (the queue empty), not
    // until it has left the line: the line is busy with the one before.
    const Time took = now() - t0;
    EXPECT_GE(took, 4 * kByteTime);
    EXPECT_LT(took, 6 * kByteTime);
    mcu.run_for(10 * kByteTime);
    EXPECT_EQ(line.data(), (Bytes{'A', 0x00, 0x7F, 0x80, 0xFF, 0x41}));
}

TEST_F(ConsoleUart, FormattedOutputReachesTheLineThroughFputc) {
    const int n = wexra_printf(" Start to work!\r\n");
    mcu.run_for(20 * kByteTime);
    EXPECT_EQ(n, 17);
    const Bytes expect = {' ', 'S', 't', 'a', 'r', 't', ' ',  't', 'o',
                          ' ', 'w', 'o', 'r', 'k', '!', '\r', '\n'};
    EXPECT_EQ(line.data(), expect);
}

TEST_F(ConsoleUart, ByteSendPassesEveryValueUnchangedBackToBack) {
    const Bytes values = {0x00, 0x7F, 0x80, 0xA5, 0xFE, 0xFF};
    const Time t0 = now();
    for (const std::uint8_t v : values) {
        uart_byte_send(v);
    }
    // It waits only for the data register, not for the line.
    EXPECT_LT(now() - t0, static_cast<Time>(values.size()) * kByteTime);
    mcu.run_for(10 * kByteTime);
    ASSERT_EQ(line.data(), values);
    for (std::size_t i = 1; i < line.bytes.size(); ++i) {
        const Time gap = line.bytes[i].first - line.bytes[i - 1].first;
        EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(kByteTime), 200.0)
            << "byte " << i << " follows at line rate";
    }
}

// The receive interrupt against the poll. A byte is made to arrive at every
// interrupt point around the poll's critical sections (10 ns apart, finer than
// one register access or intrinsic): whatever the moment, every byte is
// delivered exactly once, in order, counted only together with its copy, and
// the quiet count it reloads is never worn down by the poll it landed in.
class UartRace : public ConsoleUart {
  protected:
    UartRace() {
        // When, after the start of its frame, an injected byte reaches the receiver.
        const Time start = now() + 200 * kUs;
        mcu.usart1().inject({0x00}, 115200, start);
        EXPECT_TRUE(mcu.run_until([&] { return mcu.usart1().rx_backlog() == 0; }, sim::kSec));
        latency_ = now() - start;
        EXPECT_TRUE(poll_until_packet(100 * kMs).has_value());
    }

    /// A packet {first} open in the receiver, with `polls` quiet polls made.
    void open_packet(std::uint8_t first, int polls) {
        mcu.usart1().inject({first});
        settle();
        std::array<std::uint8_t, 256> buf{};
        std::uint16_t size = 0;
        for (int i = 0; i < polls; ++i) {
            ASSERT_EQ(poll(buf.data(), &size).rc, -1);
        }
    }

    /// A time on the tick's phase grid after `after`, clear of the tick's
    /// handler, so that every round sees the same interleaving of ticks and poll.
    [[nodiscard]] Time aligned(Time after) const { return (after / kUs + 1) * kUs + 700 * kNs; }

    /// Make a byte arrive at `t`; note whether interrupts were masked then.
    void arrive_at(std::uint8_t byte, Time t) {
        mcu.usart1().inject({byte}, 115200, t - latency_);
        kernel.at(t, [this] { masked_at_arrival_ = mcu.primask(); });
    }

    Time latency_ = 0;
    bool masked_at_arrival_ = false;
};

TEST_F(UartRace, AByteDuringTheTakeOutIsEitherInThePacketOrFirstOfTheNext) {
    int joined = 0;
    int left_behind = 0;
    int while_masked = 0;
    for (Time d = 0; d <= 240; d += 10) {
        const Time offset = d;  // from 100 ns before the poll to 140 ns into it
        open_packet(0xA0, 5);   // the next poll takes it out
        const Time t0 = aligned(now() + 300 * kUs);
        arrive_at(0xB0, t0 - 100 * kNs + offset);
        mcu.run_until(t0);

        std::array<std::uint8_t, 256> buf{};
        buf.fill(0xEE);
        std::uint16_t size = 0xFFFF;
        const int rc = uart_recv_pkt(buf.data(), &size);
        Bytes got;
        if (rc == 0) {
            ASSERT_LE(size, 2U);
            got.assign(buf.begin(), buf.begin() + size);
            EXPECT_EQ(buf[size], 0xEE) << "a byte counted is a byte copied, nothing more";
        }
        const std::size_t first_size = got.size();
        const auto rest = poll_until_packet(100 * kMs);
        if (rest) {
            got.insert(got.end(), rest->bytes.begin(), rest->bytes.end());
        }
        ASSERT_EQ(got, (Bytes{0xA0, 0xB0})) << "offset " << offset << " ns";
        (first_size == 2 || rc != 0 ? joined : left_behind)++;
        while_masked += masked_at_arrival_ ? 1 : 0;
    }
    EXPECT_GT(joined, 0) << "the sweep starts before the take-out";
    EXPECT_GT(left_behind, 0) << "and ends after it";
    EXPECT_GT(while_masked, 0) << "some bytes arrived inside the critical section";
}

TEST_F(UartRace, AReloadDuringACountingPollIsNeverUndone) {
    // How long a counting poll takes, on the same tick phase as the rounds below.
    open_packet(0xC0, 1);
    Time t0 = aligned(now() + 300 * kUs);
    mcu.run_until(t0);
    std::array<std::uint8_t, 256> buf{};
    std::uint16_t size = 0;
    ASSERT_EQ(uart_recv_pkt(buf.data(), &size), -1);
    const Time poll_time = now() - t0;
    ASSERT_GE(poll_time, 4999 * kUs);
    ASSERT_TRUE(poll_until_packet(100 * kMs).has_value());

    std::vector<Time> offsets;
    for (Time d = 0; d <= 200; d += 10) {
        offsets.push_back(d);                          // around the lock before the pause
        offsets.push_back(poll_time - 120 * kNs + d);  // around the lock after it
    }
    for (const Time d : {1 * kMs, 2500 * kUs, 4 * kMs}) {
        offsets.push_back(d);  // inside the pause
    }
    int while_masked = 0;
    for (const Time offset : offsets) {
        open_packet(0xC1, 1);
        t0 = aligned(now() + 300 * kUs);
        const Time arrival = t0 - 40 * kNs + offset;
        arrive_at(0xC2, arrival);
        mcu.run_until(t0);
        ASSERT_EQ(uart_recv_pkt(buf.data(), &size), -1) << "offset " << offset;
        const auto d = poll_until_packet(100 * kMs);
        ASSERT_TRUE(d.has_value()) << "offset " << offset;
        EXPECT_EQ(d->bytes, (Bytes{0xC1, 0xC2})) << "offset " << offset;
        // Five full pauses of five waits of at least 999 ticks each.
        EXPECT_GE(d->at - arrival, 5 * 5 * 999 * kUs)
            << "offset " << offset << ": quiet count cut short";
        while_masked += masked_at_arrival_ ? 1 : 0;
    }
    EXPECT_GT(while_masked, 0) << "some bytes arrived inside the critical sections";
}

}  // namespace
}  // namespace board_test
