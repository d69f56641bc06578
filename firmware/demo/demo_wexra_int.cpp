// The UART-radio bridge: radio packets out on the UART byte for byte, UART
// packets out over the air, the radio listening in between.
//
// The two directions have buffers of their own. The receive hook fills only
// the radio-to-UART queue, a few packets deep, so that the radio can listen
// again while the loop is still writing an earlier packet out; the loop takes
// the oldest waiting packet out of it under the critical section. The
// UART-to-radio buffer is filled and emptied by the loop alone (the UART
// poll, the key-2 test string). So a received packet can never be
// overwritten by a delivered UART packet or the test string, nor a queued
// UART packet by the hook, wherever the radio interrupt falls.
#include "demo_wexra_int.h"

#include <cstddef>
#include <cstdint>
#include <stdio.h>  // neither <cstdio> nor <atomic>: they undo the host printf renaming
#include <cstring>

#include "cortex_m4.h"
#include "demo_wexra_int_internal.h"
#include "int.h"
#include "timer.h"
#include "uart.h"

namespace {

constexpr std::uint32_t FREQ = 433000000;

constexpr std::uint8_t LED_SETUP_DONE = 0x18;
constexpr std::uint8_t LED_SENDING = 0x80;

constexpr std::size_t BUF_SIZE = 256;

radio_handle_t __gp_handle = nullptr;

// Radio to UART: packets the hook read, waiting for the loop, oldest first.
// The hook writes slot __g_recv_tail's bytes and length, then moves the tail
// on; the loop takes the slot at __g_recv_head under cpu_lock and moves the
// head on. A slot's length is never 0 while it waits.
constexpr std::uint8_t RECV_QUEUE_LEN = DEMO_RECV_QUEUE_LEN;
static_assert(RECV_QUEUE_LEN >= 2 && (RECV_QUEUE_LEN & (RECV_QUEUE_LEN - 1)) == 0,
              "the indices wrap by masking");
std::uint8_t __g_data_buf[RECV_QUEUE_LEN][BUF_SIZE];
std::uint8_t __g_recv_byte[RECV_QUEUE_LEN];
volatile std::uint8_t __g_recv_head = 0;  // next slot the loop takes
volatile std::uint8_t __g_recv_tail = 0;  // next slot the hook fills
std::uint32_t __g_recv_dropped = 0;

// Where the hook reads a packet that arrives while the queue is full: it
// must still be read, or the chip would hold it in its FIFO with nIRQ low and
// hear nothing more, but the waiting ones are kept and this one dropped.
std::uint8_t __g_drop_buf[BUF_SIZE];

// UART to radio, touched by the loop only. A UART packet holds up to 256
// bytes, so its length takes 16 bits; it goes out in radio packets of at most
// DEMO_RADIO_PKT_MAX bytes, one per pass, __g_send_off counting those sent.
std::uint8_t __g_send_buf[BUF_SIZE];
std::uint16_t __g_send_byte = 0;
std::uint16_t __g_send_off = 0;

// Set by the key-2 handler; the loop loads the test string into the send
// buffer once that is free, so a key press never lands on a queued packet.
volatile std::uint8_t __g_test_req = 0;

std::uint8_t __g_recv_pkt_cnt = 0;

// Radio packets whose send the driver reported failed (the chip did not
// take it, or never reported it sent). The bridge goes on with the next.
std::uint32_t __g_send_failed = 0;

const char *const __gp_test_str = "WEXRA TEST !\r\n";

// The key-3 handler's own: the next level to apply and the power last reported.
std::uint8_t pa_level = 0;
float pa_val = 0.0F;

// The pause between parts of a long UART packet: the peer listens again
// within about a millisecond of each part (its driver re-arms receive right
// after reading the FIFO) and writes the part out meanwhile, 63 bytes at
// 115200 baud (10 bits each). The parts must come no faster than that, or
// its queue would fill while a stream of long packets goes on.
constexpr std::uint32_t PEER_WRITE_OUT_US = DEMO_RADIO_PKT_MAX * 10U * 1000000U / 115200U;
constexpr std::uint32_t PART_AIRTIME_US = 1200U;  // 63 bytes and the frame's overhead at 500 kbit/s
constexpr std::uint32_t PEER_DEAF_US = 1500U;     // the peer's read-out and re-arm, with margin
static_assert(DEMO_PKT_GAP_MS * 1000U + PART_AIRTIME_US >= PEER_WRITE_OUT_US,
              "the parts of a long packet come no faster than the peer writes them out");
static_assert(DEMO_PKT_GAP_MS * 1000U > PEER_DEAF_US,
              "the peer listens again before the next part");

// The pause is measured on the free-running microsecond count (`nus` would
// not do: every delay starts it from 0 again, and the driver's send waits in
// delays), and the loop goes on with its other steps meanwhile.
std::uint32_t __g_part_sent_at = 0;  // tick_us when the last part went

// tick_us at the last radio event (a packet taken from the queue, a send) or
// the last check of the receiver, whichever came later.
std::uint32_t __g_radio_seen_at = 0;

static_assert(BUF_SIZE > UINT8_MAX, "any length the driver reports fits the receive buffer");

// A chip that stopped answering is asked again DEMO_RECOVER_RETRY_US later
// (on the free-running count, like the pause between parts), not on every
// pass: the loop goes on meanwhile, and the chip is not kept busy with polls.
bool __g_recover_hold = false;
std::uint32_t __g_recover_at = 0;  // tick_us when the driver last found it silent

void __radio_recv_int_handle(void) {
    std::uint8_t len = 0;
    const std::uint8_t tail = __g_recv_tail;
    const bool slot_free = static_cast<std::uint8_t>(tail - __g_recv_head) < RECV_QUEUE_LEN;
    const std::uint8_t slot = tail & (RECV_QUEUE_LEN - 1);
    std::uint8_t *const buf = slot_free ? __g_data_buf[slot] : __g_drop_buf;
    if (radio_data_recv(__gp_handle, buf, &len) == RADIO_RET_OK && len != 0) {
        if (!slot_free) {
            __g_recv_dropped++;
            return;
        }
        __g_recv_byte[slot] = len;
        // The bytes and the length are in place before the tail says so.
        __atomic_signal_fence(__ATOMIC_RELEASE);
        __g_recv_tail = static_cast<std::uint8_t>(tail + 1);
    }
}

void __key2_int_handle(void) {
    __g_test_req = 1;
}

void __key3_int_handle(void) {
    if (pa_level > 7) {
        pa_level = 0;
    }
    radio_tx_power_set(__gp_handle, pa_level, &pa_val);
    printf("tx power:%f\r\n", static_cast<double>(pa_val));
    pa_level++;
    led_display(pa_level);
}

// Step 0: a packet whose interrupt edge was lost is served here, within a
// pass, and so is a receive the chip did not see through (it holds nIRQ
// low); a receiver the chip left unarmed (it stopped answering for a while)
// is set up again once it answers. Nothing is sent when nothing is owed.
void radio_step(radio_handle_t handle) {
    if (__g_recover_hold && tick_us - __g_recover_at < DEMO_RECOVER_RETRY_US) {
        return;
    }
    radio_int_poll();
    __g_recover_hold = radio_ioctl(handle, RADIO_RX_RECOVER, nullptr) == RADIO_RET_ERR;
    __g_recover_at = tick_us;
}

// The receiver's check, after DEMO_RX_CHECK_MS without radio events: a
// chip that left receive without announcing anything listens again.
void rx_check_step(radio_handle_t handle) {
    if (tick_us - __g_radio_seen_at < DEMO_RX_CHECK_MS * 1000U) {
        return;
    }
    radio_ioctl(handle, RADIO_RX_CHECK, nullptr);
    __g_radio_seen_at = tick_us;
}

// Step 5: the next radio packet of the queued UART packet, if any.
void send_step(radio_handle_t handle) {
    if (__g_send_byte == 0 && __g_test_req != 0) {
        __g_test_req = 0;
        const std::size_t n = std::strlen(__gp_test_str);
        // Without the terminating zero: the packet is the 14 characters.
        std::memcpy(__g_send_buf, __gp_test_str, n);  // NOLINT(bugprone-not-null-terminated-result)
        __g_send_byte = static_cast<std::uint16_t>(n);
    }
    if (__g_send_byte == 0) {
        return;
    }
    if (__g_send_off == 0) {
        led_display(LED_SENDING);
    } else {
        // The peer is still writing our last part out: not yet.
        if (tick_us - __g_part_sent_at < DEMO_PKT_GAP_MS * 1000U) {
            return;
        }
    }
    const std::uint16_t left = __g_send_byte - __g_send_off;
    const auto part =
        static_cast<std::uint8_t>(left < DEMO_RADIO_PKT_MAX ? left : DEMO_RADIO_PKT_MAX);
    if (radio_data_send(handle, &__g_send_buf[__g_send_off], part) != RADIO_RET_OK) {
        __g_send_failed++;
    }
    radio_mode_set(handle, RX_MODE);
    __g_part_sent_at = tick_us;
    __g_radio_seen_at = __g_part_sent_at;
    __g_send_off = static_cast<std::uint16_t>(__g_send_off + part);
    if (__g_send_off >= __g_send_byte) {
        led_display(__g_recv_pkt_cnt % 128);
        __g_send_byte = 0;
        __g_send_off = 0;
    }
}

}  // namespace

void demo_wexra_int_setup(radio_handle_t handle) {
    __gp_handle = handle;
    radio_mode_set(handle, STANDBY_MODE);
    radio_freq_set(handle, FREQ);
    radio_mode_set(handle, RX_MODE);
    radio_int_init(handle, __radio_recv_int_handle);
    __g_radio_seen_at = tick_us;
    key2_int_init(__key2_int_handle);
    key3_int_init(__key3_int_handle);
    led_display(LED_SETUP_DONE);
}

void demo_wexra_int_pass(radio_handle_t handle) {
    std::uint8_t recv_buf[BUF_SIZE];
    std::uint8_t recv_data_size = 0;
    std::uint16_t pkt_size = 0;

    radio_step(handle);

    // Steps 1 to 3: take the oldest waiting radio packet whole; the hook
    // cannot run in the middle, and nothing in here waits.
    const std::uint32_t key = cpu_lock();
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    const std::uint8_t head = __g_recv_head;
    if (head != __g_recv_tail) {
        const std::uint8_t slot = head & (RECV_QUEUE_LEN - 1);
        recv_data_size = __g_recv_byte[slot];
        std::memcpy(recv_buf, __g_data_buf[slot], recv_data_size);
        __g_recv_head = static_cast<std::uint8_t>(head + 1);
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    cpu_unlock(key);

    const bool received = recv_data_size != 0;
    const std::uint16_t send_byte = __g_send_byte;
    const std::uint16_t send_off = __g_send_off;

    // Step 4: out on the UART. The driver listens again on its own as soon
    // as it has read a packet.
    if (recv_data_size != 0) {
        for (std::uint16_t i = 0; i < recv_data_size; i++) {
            uart_byte_send(recv_buf[i]);
        }
        __g_recv_pkt_cnt++;
        led_display(__g_recv_pkt_cnt % 128);
        recv_data_size = 0;  // NOLINT(clang-analyzer-deadcode.DeadStores): the packet is done
    }

    send_step(handle);

    // Step 6: only into a free send buffer; while a long packet still has
    // parts to go, the UART receiver keeps gathering on its own.
    if (__g_send_byte == 0 && uart_recv_pkt(__g_send_buf, &pkt_size) == 0) {
        __g_send_byte = pkt_size <= BUF_SIZE ? pkt_size : static_cast<std::uint16_t>(BUF_SIZE);
    }

    // A packet came in: the receiver is alive. Otherwise, now and then, look.
    if (received) {
        __g_radio_seen_at = tick_us;
    }
    rx_check_step(handle);

    // Nothing done either way (nothing came in, nothing went out, or the
    // pause before the next part still runs): only an interrupt can bring
    // work, so the pass ends with the spin-wait hint.
    if (!received && __g_send_byte == send_byte && __g_send_off == send_off) {
        __YIELD();
    }
}

void demo_wexra_int_entry(radio_handle_t handle) {
    demo_wexra_int_setup(handle);
    for (;;) {
        board_watchdog_kick();
        demo_wexra_int_pass(handle);
    }
}

void demo_wexra_int_reset(void) {
    __gp_handle = nullptr;
    std::memset(__g_data_buf, 0, sizeof __g_data_buf);
    std::memset(__g_drop_buf, 0, sizeof __g_drop_buf);
    std::memset(__g_send_buf, 0, sizeof __g_send_buf);
    std::memset(__g_recv_byte, 0, sizeof __g_recv_byte);
    __g_recv_head = 0;
    __g_recv_tail = 0;
    __g_recv_dropped = 0;
    __g_part_sent_at = 0;
    __g_radio_seen_at = 0;
    __g_send_byte = 0;
    __g_send_off = 0;
    __g_test_req = 0;
    __g_recv_pkt_cnt = 0;
    __g_send_failed = 0;
    __g_recover_hold = false;
    __g_recover_at = 0;
    pa_level = 0;
    pa_val = 0.0F;
}

std::uint8_t demo_wexra_int_recv_pkt_cnt(void) {
    return __g_recv_pkt_cnt;
}

std::uint32_t demo_wexra_int_recv_dropped(void) {
    return __g_recv_dropped;
}

std::uint32_t demo_wexra_int_send_failed(void) {
    return __g_send_failed;
}
