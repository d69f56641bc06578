// USART1 against the radio on a whole board: bytes keep coming in while the
// radio line reads a full receive FIFO, and a receive error is counted by the
// firmware and shows in the run's log, never passed on silently.
#include <set>

#include "system_fixture.h"
#include "uart.h"

namespace systest {
namespace {

constexpr int kUsart1Irqn = 37;

/// The firmware's receive error counts, read as a debugger would.
uart_errors_t firmware_errors(Board &b) {
    using Get = void (*)(uart_errors_t *);
    auto *get = reinterpret_cast<Get>(b.firmware_symbol("_Z15uart_errors_getP11uart_errors"));
    EXPECT_NE(get, nullptr) << "uart_errors_get is not exported";
    uart_errors_t e{};
    if (get != nullptr) {
        get(&e);
    }
    return e;
}

/// Samples a board's stack of running handlers every `step` until `until`
/// and keeps each distinct one.
class StackSampler {
  public:
    StackSampler(Board &b, Time step, Time until) : b_(b), step_(step), until_(until) {
        schedule();
    }
    [[nodiscard]] bool saw(const std::vector<int> &stack) const { return seen_.count(stack) != 0; }

  private:
    void schedule() {
        b_.kernel().after(step_, [this] {
            seen_.insert(b_.mcu().active_stack());
            if (b_.now() < until_) {
                schedule();
            }
        });
    }
    Board &b_;
    Time step_;
    Time until_;
    std::set<std::vector<int>> seen_;
};

std::vector<sim::board::LogEvent> uart_errors_in_log(World &w) {
    std::vector<sim::board::LogEvent> out;
    for (const auto &e : w.log().events()) {
        if (e.event == "uart_error") {
            out.push_back(e);
        }
    }
    return out;
}

// B sends a full 63-byte packet; while A's radio line reads it out of the
// chip (some 0.7 ms of SPI, about 8 character times) a long burst comes in
// on A's UART. The UART handler pre-empts the radio line, so not one byte is
// lost: A's burst arrives whole at B and B's packet whole at A.
TEST(UartAndRadio, BurstArrivingWhileTheRadioLineReadsAFullFifoLosesNothing) {
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    const Bytes over_air = pattern(63, 3);
    const Bytes into_a = pattern(150, 4);
    const std::size_t a_mark = a.uart_out().size();
    const std::size_t b_mark = b.uart_out().size();
    const std::size_t frames = w->air().log().size();
    b.uart_send(over_air, w->now());
    // A's burst starts when B's frame goes on the air and lasts some 13 ms,
    // over the 1.2 ms frame and the read-out after it.
    ASSERT_TRUE(w->run_until([&] { return w->air().log().size() > frames; }, w->now() + 200 * kMs));
    a.uart_send(into_a, w->now());
    // Finely enough to catch the UART handler's microsecond inside the read.
    StackSampler sampler(a, 50 * sim::kNs, w->now() + 5 * kMs);
    w->run_for(300 * kMs);

    EXPECT_EQ(a.uart_out_bytes(a_mark), over_air);
    EXPECT_TRUE(contains(b.uart_out_bytes(b_mark), into_a))
        << b.uart_out_bytes(b_mark).size() << " bytes came out at B";
    EXPECT_EQ(b.uart_out_bytes(b_mark).size(), into_a.size());
    EXPECT_TRUE(sampler.saw({sim::board::Board::kExti4Irqn})) << "the radio line read the packet";
    EXPECT_TRUE(sampler.saw({sim::board::Board::kExti4Irqn, kUsart1Irqn}))
        << "the UART handler ran inside the radio line's";
    EXPECT_EQ(a.mcu().usart1().rx_lost(), 0U);
    EXPECT_TRUE(uart_errors_in_log(*w).empty());
    const uart_errors_t e = firmware_errors(a);
    EXPECT_EQ(e.overrun + e.framing + e.noise, 0U);
}

// Errors forced on A's line: the firmware counts each one, the log has a
// uart_error event for each, and the bytes that did arrive go on over the air.
TEST(UartAndRadio, ForcedReceiveErrorsShowInTheCounterAndTheLog) {
    auto w = boot();
    Board &a = w->board(0);
    Board &b = w->board(1);
    const std::size_t b_mark = b.uart_out().size();
    // Three frames that end at one instant, as if A's handler were held off:
    // the first waits in the data register, the other two are lost.
    a.mcu().usart1().inject_together({0x71, 0x72, 0x73});
    w->run_for(100 * kMs);
    EXPECT_EQ(b.uart_out_bytes(b_mark), (Bytes{0x71}));
    uart_errors_t e = firmware_errors(a);
    EXPECT_EQ(e.overrun, 1U) << "one overrun, however many bytes it lost";
    EXPECT_EQ(e.framing + e.noise, 0U);

    // A sender at half the rate: the stop bit is read low.
    a.mcu().usart1().inject({0x00}, 57600);
    w->run_for(100 * kMs);
    e = firmware_errors(a);
    EXPECT_EQ(e.framing, 1U);
    EXPECT_EQ(b.uart_out_bytes(b_mark), (Bytes{0x71, 0x00})) << "the byte goes on as taken";

    const auto logged = uart_errors_in_log(*w);
    ASSERT_EQ(logged.size(), 3U);
    EXPECT_EQ(logged[0].extra["kind"], "overrun");
    EXPECT_EQ(logged[0].bytes, Bytes{0x72});
    EXPECT_EQ(logged[1].extra["kind"], "overrun");
    EXPECT_EQ(logged[1].bytes, Bytes{0x73});
    EXPECT_EQ(logged[2].extra["kind"], "framing");
    EXPECT_EQ(logged[2].bytes, Bytes{0x00});
    for (const auto &ev : logged) {
        EXPECT_EQ(ev.board, "A");
        const std::string line = ev.to_json().dump();
        EXPECT_NE(line.find("\"event\":\"uart_error\""), std::string::npos) << line;
    }
}

// The far end of A's line at another frame than the board's 8N1 (what a
// pty client sets, where its kernel lets it): the board's USART samples those
// frames as 8N1, and the far end's UART reads the board's 8N1 output as its
// own frames.
TEST(UartAndRadio, AFarEndAtAnotherFrameGivesWhatTheUsartWouldSee) {
    struct Case {
        const char *name;
        sim::LineFormat format;
        Bytes sent;
        Bytes taken;            // what A's firmware took (and sent over the air)
        std::uint32_t framing;  // framing errors A's firmware counted
        Bytes b_sends;          // B's bytes over the air to A
        Bytes far_end_reads;    // what A's far end reads of them
    };
    const std::vector<Case> cases = {
        // 7E1 is 10 bits long, as 8N1: the parity bit is the board's eighth
        // data bit. 'h' has three ones: even parity sets the bit.
        {"7E1", {7, 'E', 1}, {'h', 'e'}, {0xE8, 0x65}, 0, {0xC1}, {0x41}},
        // 8E1: the parity bit where the board wants the stop bit; low for
        // 'e' (four ones), a framing error.
        {"8E1", {8, 'E', 1}, {'h', 'e'}, {'h', 'e'}, 1, {0xC1}, {0xC1}},
        {"8O1", {8, 'O', 1}, {'h', 'e'}, {'h', 'e'}, 1, {0xC1}, {0xC1}},
        // A second stop bit is idle line to the board.
        {"8N2", {8, 'N', 2}, {'h', 'e'}, {'h', 'e'}, 0, {0xC1}, {0xC1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = boot();
        Board &a = w->board(0);
        Board &b = w->board(1);
        a.set_uart_far_end(115200, c.format);
        const std::size_t b_mark = b.uart_out().size();
        const std::uint32_t framing0 = firmware_errors(a).framing;
        a.uart_send(c.sent, w->now());
        w->run_for(100 * kMs);
        EXPECT_EQ(b.uart_out_bytes(b_mark), c.taken);
        EXPECT_EQ(firmware_errors(a).framing - framing0, c.framing);
        const std::size_t a_mark = a.uart_out().size();
        b.uart_send(c.b_sends, w->now());
        w->run_for(100 * kMs);
        EXPECT_EQ(a.uart_out_bytes(a_mark), c.far_end_reads);
    }
}

// Bytes the firmware's receiver had no room for (512 without a poll, which
// the bridge never leaves; the count is the firmware's, moved here as a
// debugger would write it) show in the log within a quantum, as one
// uart_error of kind dropped with their number.
TEST(UartAndRadio, DroppedBytesShowInTheLog) {
    auto w = boot();
    Board &a = w->board(0);
    auto *dropped = static_cast<volatile std::uint32_t *>(a.firmware_symbol("__g_uart_dropped"));
    ASSERT_NE(dropped, nullptr) << "__g_uart_dropped is not exported";
    EXPECT_EQ(*dropped, 0U);
    EXPECT_EQ(firmware_errors(a).dropped, 0U);
    *dropped = *dropped + 3U;
    const Time t = w->now();
    w->run_for(1 * kMs);
    EXPECT_EQ(firmware_errors(a).dropped, 3U);
    const auto logged = uart_errors_in_log(*w);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].board, "A");
    EXPECT_EQ(logged[0].extra["kind"], "dropped");
    EXPECT_EQ(logged[0].extra["n"], 3);
    EXPECT_GE(logged[0].t_ns, t);
    EXPECT_LE(logged[0].t_ns, t + 200 * sim::kUs);
}

}  // namespace
}  // namespace systest
