// The bridge against a fake radio device, fake UART packet functions and fake
// board hooks. The fake driver keeps a driver-like state (receive refused
// unless in receive mode, leaves receive after a read) and a one-packet chip
// FIFO; the radio interrupt is raised at chosen moments and, like the real
// one, held pending while the bridge holds the critical section.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "demo_wexra_int.h"
#include "demo_wexra_int_internal.h"
#include "int.h"
#include "timer.h"
#include "uart.h"
#include "wexra_host_bus.h"
#include "wexra_reg_backend.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return b;
}

const Bytes kTestString = {'W', 'E', 'X', 'R', 'A', ' ', 'T', 'E', 'S', 'T', ' ', '!', '\r', '\n'};

struct World {
    std::vector<std::string> log;  // every fake call, in order
    std::function<void(const std::string &)> on_event;

    // board hooks
    radio_handle_t int_handle = nullptr;
    pfnvoid_t hook = nullptr;
    pfnvoid_t key2 = nullptr;
    pfnvoid_t key3 = nullptr;
    Bytes leds;
    int lock_depth = 0;
    int max_lock_depth = 0;
    bool irq_pending = false;
    int int_polls = 0;
    std::vector<unsigned> delays;

    // fake driver and chip
    radio_state_t state = IDLE_ST;
    bool chip_has_packet = false;
    bool rearm_after_read = true;  // the driver listens again as soon as it has read a packet
    Bytes chip_fifo;
    int recv_calls = 0;
    int rx_checks = 0;  // RADIO_RX_CHECK requests
    std::vector<Bytes> sent;
    std::vector<std::uint32_t> sent_at;  // tick_us at the start of each send
    std::vector<unsigned> power_levels;
    int power_result = RADIO_RET_OK;
    int send_result = RADIO_RET_OK;
    int recover_requests = 0;  // RADIO_RX_RECOVER, no argument
    int recover_result = RADIO_RET_OK;

    // UART
    Bytes uart_out;
    std::deque<Bytes> uart_in;      // the next poll delivers the front packet
    std::size_t copy_break_at = 0;  // on_event("uart_copy") after this many bytes
    int polls = 0;
    int polls_before_escape = -1;
    std::string console;
    std::uint16_t tx_space = 1024;  // room in the UART's transmit queue
    int hints = 0;                  // spin-wait hints (YIELD) of the core

    void event(const std::string &e) {
        log.push_back(e);
        if (on_event) {
            on_event(e);
        }
    }

    // The chip's nIRQ falls: the hook runs now, or when the lock is let go.
    void raise_radio_irq() {
        if (lock_depth > 0) {
            irq_pending = true;
        } else {
            ASSERT_NE(hook, nullptr);
            hook();
        }
    }

    // A packet on the air: heard only while receiving, then announced.
    bool air_packet(const Bytes &p) {
        if (state != RX_RUNING_ST || chip_has_packet) {
            return false;
        }
        chip_fifo = p;
        chip_has_packet = true;
        raise_radio_irq();
        return true;
    }

    std::size_t first(const std::string &prefix) const {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].rfind(prefix, 0) == 0) {
                return i;
            }
        }
        return log.size();
    }
    std::vector<std::string> without_uart() const {
        std::vector<std::string> v;
        std::copy_if(log.begin(), log.end(), std::back_inserter(v),
                     [](const std::string &s) { return s.rfind("uart ", 0) != 0; });
        return v;
    }
};

World *w = nullptr;
std::jmp_buf g_escape;

/// Time spent in the board's delay_us, as the firmware sees it: the delay
/// starts `nus` from 0 and waits until it reaches the count, while
/// `tick_us` runs on.
void spend_in_delay(std::uint16_t us) {
    nus = 0;
    nus = us;
    tick_us = tick_us + us;
}

/// A send of the real driver waits in delays (the listen before talk, the
/// end of the transmission): about this long for a short packet.
constexpr std::uint16_t kSendUs = 2000;

World &drv(void *p_drv) {
    EXPECT_EQ(p_drv, w);
    return *static_cast<World *>(p_drv);
}

int fake_power(void *p, std::uint8_t level, float *p_power) {
    World &d = drv(p);
    d.power_levels.push_back(level);
    d.event("power " + std::to_string(level));
    if (d.power_result == RADIO_RET_OK && p_power != nullptr) {
        static constexpr float kPower[] = {-10.0F, -5.5F, 0.0F, 5.0F, 10.25F, 13.0F, 17.5F, 20.0F};
        *p_power = level < 8 ? kPower[level] : 99.0F;
    }
    return d.power_result;
}

int fake_freq(void *p, std::uint32_t f) {
    drv(p).event("freq " + std::to_string(f));
    return RADIO_RET_OK;
}

int fake_mode(void *p, std::uint8_t m) {
    World &d = drv(p);
    if (m == RX_MODE) {
        d.state = RX_RUNING_ST;
    } else if (m == STANDBY_MODE) {
        d.state = IDLE_ST;
    }
    d.event("mode " + std::to_string(m));
    return RADIO_RET_OK;
}

int fake_send(void *p, std::uint8_t *buf, std::uint8_t size) {
    World &d = drv(p);
    if (size > 63) {
        return RADIO_RET_CFG_OUT_OF_RANGE;
    }
    d.state = TX_RUNING_ST;
    d.sent.emplace_back(buf, buf + size);
    d.sent_at.push_back(static_cast<std::uint32_t>(tick_us));
    spend_in_delay(kSendUs);
    d.event("send " + std::to_string(size));
    d.state = IDLE_ST;
    return d.send_result;
}

int fake_ioctl(void *p, int cmd, void *p_arg) {
    World &d = drv(p);
    EXPECT_TRUE(cmd == RADIO_RX_RECOVER || cmd == RADIO_RX_CHECK) << cmd;
    EXPECT_EQ(p_arg, nullptr);
    if (cmd == RADIO_RX_CHECK) {
        ++d.rx_checks;
        return RADIO_RET_OK;
    }
    ++d.recover_requests;
    return d.recover_result;
}

int fake_recv(void *p, std::uint8_t *buf, std::uint8_t *p_size) {
    World &d = drv(p);
    ++d.recv_calls;
    if (d.state != RX_RUNING_ST) {
        return RADIO_RET_ERR;
    }
    std::copy(d.chip_fifo.begin(), d.chip_fifo.end(), buf);
    *p_size = static_cast<std::uint8_t>(d.chip_fifo.size());
    d.chip_fifo.clear();
    d.chip_has_packet = false;
    d.state = d.rearm_after_read ? RX_RUNING_ST : IDLE_ST;
    return RADIO_RET_OK;
}

constexpr radio_drv_funcs kFakeTable = {
    nullptr, nullptr,   nullptr,   nullptr,    nullptr, fake_power, fake_freq, fake_mode, nullptr,
    nullptr, fake_send, fake_recv, fake_ioctl, nullptr, nullptr,    nullptr,   nullptr,   nullptr,
};

}  // namespace

// Board and UART fakes, linked in place of the board layer. Time moves only
// in a send and between passes (Bridge::passes), as if each pass took 1 ms,
// and always in delays, as the driver's time mostly goes.
volatile std::uint16_t nus = 0;
volatile std::uint32_t tick_us = 0;
void radio_int_init(radio_handle_t handle, pfnvoid_t cb) {
    w->int_handle = handle;
    w->hook = cb;
    w->event("radio_int_init");
}
void radio_int_poll(void) {
    ++w->int_polls;
    if (w->int_polls == w->polls_before_escape) {
        std::longjmp(g_escape, 1);
    }
}
void board_watchdog_kick(void) {}  // the board's watchdog: nothing to reload here
void key2_int_init(pfnvoid_t cb) {
    w->key2 = cb;
    w->event("key2_int_init");
}
void key3_int_init(pfnvoid_t cb) {
    w->key3 = cb;
    w->event("key3_int_init");
}
void led_display(std::uint8_t val) {
    w->leds.push_back(val);
    w->event("led " + std::to_string(val));
}
std::uint32_t cpu_lock(void) {
    const std::uint32_t key = w->lock_depth > 0 ? 1 : 0;
    ++w->lock_depth;
    w->max_lock_depth = std::max(w->max_lock_depth, w->lock_depth);
    w->event("lock");
    return key;
}
void cpu_unlock(std::uint32_t key) {
    --w->lock_depth;
    EXPECT_EQ(key, w->lock_depth > 0 ? 1U : 0U);
    w->event("unlock");
    if (w->lock_depth == 0 && w->irq_pending) {
        w->irq_pending = false;
        w->hook();
    }
}
void delay_ms(std::uint16_t ms) {
    EXPECT_EQ(w->lock_depth, 0) << "a delay inside the critical section never ends";
    w->delays.push_back(ms);
    w->event("delay " + std::to_string(ms));
}
void delay_us(std::uint16_t) {
    ADD_FAILURE() << "the bridge does not use delay_us";
}
// The UART's part-wise poll: the front packet of `uart_in` is the burst on
// the line; a part of at most `max` bytes now, the end of the burst with the
// last part (the fake line is quiet at once after a burst).
int uart_recv_part(std::uint8_t *p_buf, std::uint16_t max, std::uint16_t *p_size, bool *p_last) {
    ++w->polls;
    w->event("poll");
    if (w->uart_in.empty()) {
        return -1;
    }
    Bytes &p = w->uart_in.front();
    const std::size_t n = std::min<std::size_t>(max, p.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i == w->copy_break_at && i != 0) {
            w->event("uart_copy");
        }
        p_buf[i] = p[i];
    }
    *p_size = static_cast<std::uint16_t>(n);
    p.erase(p.begin(), p.begin() + static_cast<long>(n));
    *p_last = p.empty();
    if (p.empty()) {
        w->uart_in.pop_front();
    }
    return 0;
}
std::uint16_t uart_write(const std::uint8_t *p_buf, std::uint16_t n) {
    const std::uint16_t take = std::min(n, w->tx_space);
    for (std::uint16_t i = 0; i < take; ++i) {
        w->uart_out.push_back(p_buf[i]);
        w->event("uart " + std::to_string(p_buf[i]));
    }
    return take;
}
std::uint16_t uart_tx_space(void) {
    return w->tx_space;
}
std::uint16_t uart_rx_waiting(void) {
    return w->uart_in.empty() ? 0 : static_cast<std::uint16_t>(w->uart_in.front().size());
}
void board_unique_id_get(std::uint32_t p_uid[3]) {
    p_uid[0] = 0x00120034U;
    p_uid[1] = 0x34333805U;
    p_uid[2] = 0x57584234U;
}
// The core's intrinsics on host: the bridge uses only the spin-wait hint,
// and with no MCU's inline state (its limit 0) every hint comes here.
namespace {
std::uint64_t no_clock = 0;
wexra_host_fast no_fast = wexra::backend::unattached_fast(&no_clock);
}  // namespace
extern "C" {
wexra_host_fast *wexra_host_attached_fast = &no_fast;
}
extern "C" std::uint32_t wexra_host_core(int op, std::uint32_t) {
    EXPECT_EQ(op, WEXRA_CORE_YIELD);
    ++w->hints;
    return 0;
}
extern "C" int wexra_fputc(int ch, FILE *) {
    w->console.push_back(static_cast<char>(ch));
    return ch;
}

namespace {

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override {
        demo_wexra_int_reset();
        w = &world;
        demo_wexra_int_setup(&dev);
        ASSERT_NE(world.hook, nullptr);
        world.log.clear();
        world.leds.clear();
    }
    void TearDown() override {
        EXPECT_EQ(world.lock_depth, 0);
        w = nullptr;
    }

    static constexpr std::uint16_t kPassUs = 1000;
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            spend_in_delay(kPassUs);
            demo_wexra_int_pass(&dev);
        }
    }
    // Enough passes to deliver and send the longest UART packet (five parts,
    // one a pass), and then some.
    void settle() { passes(12); }

    World world;
    radio_dev_t dev{&kFakeTable, &world};
};

TEST(BridgeSetUp, StandbyFrequencyReceiveThenHooksThenLed) {
    World world;
    w = &world;
    demo_wexra_int_reset();
    radio_dev_t dev{&kFakeTable, &world};
    demo_wexra_int_setup(&dev);
    EXPECT_EQ(world.log,
              (std::vector<std::string>{"mode 1", "freq 433000000", "mode 2", "radio_int_init",
                                        "key2_int_init", "key3_int_init", "led 24"}));
    EXPECT_EQ(world.int_handle, &dev);
    EXPECT_NE(world.hook, nullptr);
    EXPECT_NE(world.key2, nullptr);
    EXPECT_NE(world.key3, nullptr);
    EXPECT_EQ(world.leds, Bytes{0x18});
    w = nullptr;
}

// The entry is that set-up and then passes for ever; it is left here by a
// jump out of the fourth pass's look at the radio line.
TEST(BridgeSetUp, EntrySetsUpThenRunsPassesForever) {
    World world;
    w = &world;
    demo_wexra_int_reset();
    radio_dev_t dev{&kFakeTable, &world};
    world.polls_before_escape = 4;
    if (setjmp(g_escape) == 0) {
        demo_wexra_int_entry(&dev);
    }
    EXPECT_EQ(world.log.at(6), "led 24");
    EXPECT_EQ(world.int_polls, 4);
    // Idle passes: no lock, no UART poll (nothing waits), the hint each.
    EXPECT_EQ(world.log.size(), 7U);
    EXPECT_EQ(world.hints, 3);
    w = nullptr;
}

class RadioToUart : public Bridge, public ::testing::WithParamInterface<std::size_t> {};

// The driver listens again on its own once it has read a packet: the bridge
// sends no mode change after writing it out.
TEST_P(RadioToUart, PacketWrittenOutOnceThenCountThenReceiveAgain) {
    const Bytes pkt = pattern(GetParam(), 0x31);
    ASSERT_TRUE(world.air_packet(pkt));
    passes(3);
    EXPECT_EQ(world.uart_out, pkt);
    // Queued for the UART's interrupt under the lock (nothing waits there);
    // the passes after it find nothing waiting and take no lock.
    std::vector<std::string> expect = {"lock"};
    for (auto b : pkt) {
        expect.push_back("uart " + std::to_string(b));
    }
    for (const char *e : {"unlock", "led 1"}) {
        expect.push_back(e);
    }
    EXPECT_EQ(world.log, expect);
    EXPECT_EQ(world.state, RX_RUNING_ST);
    EXPECT_EQ(world.int_polls, 3) << "the radio line looked at once a pass";
}

INSTANTIATE_TEST_SUITE_P(Sizes, RadioToUart, ::testing::Values(1, 2, 17, 63, 64, 255));

// LED shows the count modulo 128; the count itself wraps at 8 bits.
TEST_F(Bridge, PacketCountOnLedModulo128AndCounterWraps) {
    struct Mark {
        int packet;
        std::uint8_t led;
        std::uint8_t count;
    };
    const Mark marks[] = {{1, 1, 1},       {127, 127, 127}, {128, 0, 128}, {200, 72, 200},
                          {255, 127, 255}, {256, 0, 0},     {257, 1, 1}};
    int packet = 0;
    for (const Mark &m : marks) {
        while (packet < m.packet) {
            ASSERT_TRUE(world.air_packet(pattern(3, static_cast<std::uint8_t>(packet))));
            passes(1);
            ++packet;
        }
        SCOPED_TRACE(m.packet);
        EXPECT_EQ(world.leds.back(), m.led);
        EXPECT_EQ(demo_wexra_int_recv_pkt_cnt(), m.count);
    }
    EXPECT_EQ(world.uart_out.size(), 257U * 3U);
}

// Every pass asks the driver to bring the receiver back if the chip left it
// unarmed (the driver sends nothing when nothing is owed). A send the driver
// reports failed is counted and not repeated; the radio listens again and
// the next packet goes out as usual.
TEST_F(Bridge, EveryPassAsksForRecoveryAndAFailedSendIsCountedAndLeftBehind) {
    passes(3);
    EXPECT_EQ(world.recover_requests, 3);
    EXPECT_EQ(world.int_polls, 3);
    world.send_result = RADIO_RET_TX_TIMEOUT;
    world.uart_in.push_back(pattern(10, 1));
    settle();
    world.send_result = RADIO_RET_OK;
    world.uart_in.push_back(pattern(12, 2));
    settle();
    ASSERT_EQ(world.sent.size(), 2U);
    EXPECT_EQ(world.sent[0], pattern(10, 1));
    EXPECT_EQ(world.sent[1], pattern(12, 2));
    EXPECT_EQ(demo_wexra_int_send_failed(), 1U);
    EXPECT_EQ(world.state, RX_RUNING_ST);
    EXPECT_EQ(std::count(world.log.begin(), world.log.end(), "mode 2"), 2);
}

// While the driver finds the chip silent, the recovery and the look at the
// radio line wait a millisecond between tries instead of running every pass;
// the rest of the pass goes on (a UART packet is still taken and sent).
TEST_F(Bridge, SilentChipIsAskedAgainOnlyAfterTheRetryTime) {
    const auto quick_passes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            spend_in_delay(100);
            demo_wexra_int_pass(&dev);
        }
    };
    world.recover_result = RADIO_RET_ERR;
    quick_passes(1);
    EXPECT_EQ(world.recover_requests, 1);
    quick_passes(DEMO_RECOVER_RETRY_US / 100 - 1);
    EXPECT_EQ(world.recover_requests, 1);
    EXPECT_EQ(world.int_polls, 1);
    world.uart_in.push_back(pattern(7, 3));
    quick_passes(1);
    EXPECT_EQ(world.recover_requests, 2);
    EXPECT_EQ(world.int_polls, 2);
    quick_passes(1);
    EXPECT_EQ(world.sent.size(), 1U);
    // Answering again: back to every pass.
    world.recover_result = RADIO_RET_OK;
    quick_passes(DEMO_RECOVER_RETRY_US / 100);
    const int before = world.recover_requests;
    quick_passes(3);
    EXPECT_EQ(world.recover_requests, before + 3);
}

// A failed receive (no packet announced, e.g. the end of a transmission)
// leaves nothing waiting.
TEST_F(Bridge, OnlyAPassWithNothingToDoEndsWithTheSpinWaitHint) {
    passes(3);  // idle
    EXPECT_EQ(world.hints, 3);
    world.hints = 0;
    world.uart_in.push_back(pattern(10, 1));
    passes(1);  // a UART packet taken and sent in the same pass
    EXPECT_EQ(world.sent.size(), 1U);
    EXPECT_EQ(world.hints, 0);
    passes(1);  // idle again
    EXPECT_EQ(world.hints, 1);
    world.hints = 0;
    ASSERT_TRUE(world.air_packet(pattern(5, 9)));
    passes(1);  // a radio packet written out
    EXPECT_EQ(world.uart_out, pattern(5, 9));
    EXPECT_EQ(world.hints, 0);

    // A packet in two parts: one a pass, back to back, neither pass hints.
    world.uart_in.push_back(pattern(DEMO_RADIO_PKT_MAX + 10, 3));
    passes(2);
    ASSERT_EQ(world.sent.size(), 3U);
    EXPECT_EQ(world.hints, 0);
    passes(1);
    EXPECT_EQ(world.hints, 1);
}

// The receiver is checked after DEMO_RX_CHECK_MS without radio events, and
// not while packets come in or go out (each proves it alive or sets it up).
TEST_F(Bridge, ReceiverIsCheckedOnlyAfterAQuietPeriod) {
    constexpr int kPeriod = DEMO_RX_CHECK_MS * 1000 / kPassUs;
    passes(kPeriod - 1);
    EXPECT_EQ(world.rx_checks, 0);
    passes(1);
    EXPECT_EQ(world.rx_checks, 1);
    passes(kPeriod - 1);
    EXPECT_EQ(world.rx_checks, 1);
    passes(1);
    EXPECT_EQ(world.rx_checks, 2);
    // A packet every 10 ms, received or sent: no check.
    for (int i = 0; i < 3 * kPeriod / 10; ++i) {
        if (i % 2 == 0) {
            ASSERT_TRUE(world.air_packet(pattern(4, static_cast<std::uint8_t>(i))));
        } else {
            world.uart_in.push_back(pattern(4, static_cast<std::uint8_t>(i)));
        }
        passes(10);
    }
    EXPECT_EQ(world.rx_checks, 2);
    passes(kPeriod);
    EXPECT_EQ(world.rx_checks, 3);
}

TEST_F(Bridge, FailedReceiveLeavesBridgeUntouched) {
    world.state = IDLE_ST;
    world.raise_radio_irq();
    EXPECT_EQ(world.recv_calls, 1);
    passes(2);
    EXPECT_TRUE(world.uart_out.empty());
    EXPECT_TRUE(world.leds.empty());
    EXPECT_EQ(std::count(world.log.begin(), world.log.end(), "mode 2"), 0);
}

class UartToRadio : public Bridge, public ::testing::WithParamInterface<std::size_t> {};

// 1 to 63 bytes: one radio packet, in the pass that took it from the UART,
// with 0x80 before it and the count after it.
TEST_P(UartToRadio, ShortPacketGoesOutAsOneRadioPacketInThePassThatTookIt) {
    const Bytes pkt = pattern(GetParam(), 0x55);
    world.uart_in.push_back(pkt);
    passes(2);
    EXPECT_EQ(world.sent, std::vector<Bytes>{pkt});
    EXPECT_EQ(world.log,
              (std::vector<std::string>{"poll", "led 128", "send " + std::to_string(pkt.size()),
                                        "mode 2", "led 0"}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, UartToRadio, ::testing::Values(1, 14, 62, 63));

class LongUartPacket : public Bridge, public ::testing::WithParamInterface<std::size_t> {};

// 64 to 256 bytes: consecutive radio packets of at most 63 bytes, in order,
// each sent in the pass that took it from the UART, with no pause between
// them (the peer's write-out does not hold the loop any more). 0x80 once
// before the first, the count once after the last.
TEST_P(LongUartPacket, GoesOutInRadioPacketsOfAtMost63BytesBackToBack) {
    const std::size_t n = GetParam();
    const Bytes pkt = pattern(n, 0x0B);
    world.uart_in.push_back(pkt);
    world.uart_in.push_back(pattern(5, 0xEE));  // the next UART packet, gathered meanwhile
    const std::size_t parts = (n + 62) / 63;
    int pass_count = 0;
    while (world.sent.size() < parts && pass_count < 100) {
        passes(1);
        ++pass_count;
    }
    EXPECT_EQ(pass_count, static_cast<int>(parts)) << "one part a pass";

    ASSERT_EQ(world.sent.size(), parts);
    Bytes joined;
    for (std::size_t i = 0; i < parts; ++i) {
        EXPECT_EQ(world.sent[i].size(), i + 1 < parts ? 63U : n - 63 * (parts - 1));
        joined.insert(joined.end(), world.sent[i].begin(), world.sent[i].end());
    }
    EXPECT_EQ(joined, pkt);
    for (std::size_t i = 1; i < parts; ++i) {
        // From the end of one send to the start of the next: one pass.
        const std::uint32_t gap = world.sent_at[i] - world.sent_at[i - 1] - kSendUs;
        EXPECT_LE(gap, kPassUs) << "part " << i;
    }
    EXPECT_TRUE(world.delays.empty()) << "nothing waits in the loop";
    EXPECT_EQ(std::count(world.log.begin(), world.log.end(), "led 128"), 1);
    EXPECT_EQ(std::count(world.log.begin(), world.log.end(), "led 0"), 1);

    // The packet gathered meanwhile follows as usual.
    passes(1);
    EXPECT_EQ(world.sent.back(), pattern(5, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Sizes, LongUartPacket,
                         ::testing::Values(64, 100, 126, 127, 189, 200, 255, 256));

// Both directions at once: wherever the radio packet falls relative to the
// UART packet's delivery and sending, both arrive intact, each in its own
// direction; a radio packet waiting before the send pass goes out first.
struct Interleaving {
    const char *name;
    const char *at;  // raise the radio interrupt at this event...
    int nth;         // ...its nth occurrence after the UART packet is queued for delivery
    bool radio_first;
    std::size_t uart_size;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const Interleaving &c, std::ostream *os) {
    *os << c.name;
}

class BothDirections : public Bridge, public ::testing::WithParamInterface<Interleaving> {};

TEST_P(BothDirections, NeitherPacketIsAltered) {
    const Interleaving &c = GetParam();
    const Bytes up = pattern(c.uart_size, 0x10);
    const Bytes down = pattern(20, 0x99);
    world.uart_in.push_back(up);
    // Within the first part (a part holds at most 63 bytes).
    world.copy_break_at = std::min<std::size_t>(c.uart_size / 2, DEMO_RADIO_PKT_MAX / 2);
    int seen = 0;
    bool heard = false;
    world.on_event = [&](const std::string &e) {
        if (e == c.at && ++seen == c.nth) {
            heard = world.air_packet(down);
        }
    };
    settle();
    passes(1);
    ASSERT_TRUE(heard);
    EXPECT_EQ(world.uart_out, down);
    Bytes joined;
    for (const Bytes &p : world.sent) {
        joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(joined, up);
    if (c.radio_first) {
        EXPECT_LT(world.first("uart "), world.first("send "));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BothDirections,
    ::testing::Values(Interleaving{"DuringUartCopy", "uart_copy", 1, true, 40},
                      Interleaving{"DuringLongUartCopy", "uart_copy", 1, true, 256},
                      Interleaving{"BetweenDeliveryAndSendPass", "poll", 1, true, 40},
                      Interleaving{"DuringTheSecondPartsTake", "poll", 2, false, 150},
                      Interleaving{"JustBeforeTheSend", "led 128", 1, false, 40},
                      Interleaving{"AfterTheSend", "mode 2", 1, false, 40},
                      Interleaving{"BetweenPartsOfALongPacket", "mode 2", 1, false, 150}),
    [](const auto &info) { return std::string(info.param.name); });

// Radio packets that arrive while earlier ones wait are queued behind them
// and written out in order, none overwritten; once the queue is full the
// newest is read from the chip (so it goes on receiving) and dropped. The
// driver here listens again right after each read.
TEST_F(Bridge, ReceivedPacketsQueueInOrderAndAFullQueueDropsTheNewest) {
    world.rearm_after_read = true;
    std::vector<Bytes> pkts;
    for (std::size_t i = 0; i < DEMO_RECV_QUEUE_LEN + 1U; ++i) {
        pkts.push_back(pattern(10 + i, static_cast<std::uint8_t>(0x10 * i)));
        ASSERT_TRUE(world.air_packet(pkts.back())) << i;
    }
    EXPECT_FALSE(world.chip_has_packet);
    EXPECT_EQ(demo_wexra_int_recv_dropped(), 1U);
    passes(DEMO_RECV_QUEUE_LEN + 2);
    Bytes expect;
    for (std::size_t i = 0; i < DEMO_RECV_QUEUE_LEN; ++i) {
        expect.insert(expect.end(), pkts[i].begin(), pkts[i].end());
    }
    EXPECT_EQ(world.uart_out, expect);

    // Room again: the next one goes out, after a packet that arrived while
    // the loop was writing out.
    const Bytes a = pattern(40, 0x70), b = pattern(8, 0x40);
    ASSERT_TRUE(world.air_packet(a));
    bool heard = false;
    world.on_event = [&](const std::string &e) {
        if (!heard && e == "uart " + std::to_string(a[20])) {
            heard = world.air_packet(b);
        }
    };
    passes(3);
    world.on_event = nullptr;
    EXPECT_TRUE(heard);
    expect.insert(expect.end(), a.begin(), a.end());
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(world.uart_out, expect);
    EXPECT_EQ(demo_wexra_int_recv_dropped(), 1U);
}

// Key 2 queues the 14 bytes of the test string, sent as one radio packet by
// the next pass; a waiting radio packet or a queued UART packet keeps its
// bytes and its place.
struct KeyCase {
    const char *name;
    bool radio_waiting;
    bool uart_queued;
    bool during_uart_copy;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const KeyCase &c, std::ostream *os) {
    *os << c.name;
}

class Key2 : public Bridge, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Key2, QueuesTheTestStringWithoutTouchingOtherPackets) {
    const KeyCase &c = GetParam();
    const Bytes down = pattern(25, 0x21);
    const Bytes up = pattern(33, 0x61);
    if (c.uart_queued || c.during_uart_copy) {
        world.uart_in.push_back(up);
        world.copy_break_at = 10;
        if (c.during_uart_copy) {
            world.on_event = [&](const std::string &e) {
                if (e == "uart_copy") {
                    world.key2();
                }
            };
        }
        passes(1);
        world.on_event = nullptr;
    }
    if (c.radio_waiting) {
        ASSERT_TRUE(world.air_packet(down));
    }
    if (!c.during_uart_copy) {
        world.key2();
    }
    const std::size_t sends_before = world.sent.size();
    passes(1);
    EXPECT_EQ(world.sent.size(), sends_before + 1) << "the next pass sends";
    settle();

    std::vector<Bytes> expect_sent;
    if (c.uart_queued || c.during_uart_copy) {
        expect_sent.push_back(up);
    }
    expect_sent.push_back(kTestString);
    EXPECT_EQ(world.sent, expect_sent);
    EXPECT_EQ(world.uart_out, c.radio_waiting ? down : Bytes{});
    if (c.radio_waiting) {
        EXPECT_LT(world.first("uart "), world.first("send " + std::to_string(kTestString.size())));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Key2,
                         ::testing::Values(KeyCase{"Alone", false, false, false},
                                           KeyCase{"WhileRadioPacketWaits", true, false, false},
                                           KeyCase{"WhileUartPacketQueued", false, true, false},
                                           KeyCase{"DuringUartCopy", false, false, true},
                                           KeyCase{"WithBoth", true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Nine presses of key 3 from reset: levels 0 to 7 then 0, one report each,
// LED 1 to 8 then 1; a refused step prints the previous power again.
TEST_F(Bridge, Key3StepsThroughEightLevels) {
    for (int i = 0; i < 9; ++i) {
        world.key3();
    }
    EXPECT_EQ(world.power_levels, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
    EXPECT_EQ(world.leds, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 1}));
    EXPECT_EQ(world.console,
              "tx power:-10.000000\r\n"
              "tx power:-5.500000\r\n"
              "tx power:0.000000\r\n"
              "tx power:5.000000\r\n"
              "tx power:10.250000\r\n"
              "tx power:13.000000\r\n"
              "tx power:17.500000\r\n"
              "tx power:20.000000\r\n"
              "tx power:-10.000000\r\n");

    world.console.clear();
    world.power_result = RADIO_RET_ERR;
    world.key3();
    EXPECT_EQ(world.power_levels.back(), 1U);
    EXPECT_EQ(world.console, "tx power:-10.000000\r\n");
    EXPECT_EQ(world.leds.back(), 2);
}

}  // namespace
