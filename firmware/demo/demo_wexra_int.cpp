// The UART-radio bridge: radio packets out on the UART byte for byte, the
// UART stream out over the air, the radio listening in between.
//
// The two directions have buffers of their own. The receive hook fills only
// the radio-to-UART queue, a few packets deep, so that the radio can listen
// again while the earlier packets are still going out; the loop moves the
// oldest waiting packet into the UART's transmit queue (its interrupt writes
// it out) under the critical section. The UART-to-radio part is filled and
// emptied by the loop alone (the UART's part-wise poll, the key-2 test
// string). So a received packet can never be overwritten by a UART part or
// the test string, nor a part by the hook, wherever the radio interrupt
// falls.
//
// The stream is carried whole: a part leaves as soon as more bytes wait than
// a part holds, the rest of a burst after the line's 25 ms of quiet. With the
// reliable link (the default build) each part is a data frame the peers
// acknowledge (firmware/link); the plain build sends each part as it is.
#include "demo_wexra_int.h"

#include <cstddef>
#include <cstdint>
#include <stdio.h>  // neither <cstdio> nor <atomic>: they undo the host printf renaming
#include <cstring>

#include "cortex_m4.h"
#include "demo_wexra_int_internal.h"
#include "int.h"
#include "link.h"
#include "timer.h"
#include "uart.h"
#include "unique_id.h"

#ifndef WEXRA_LINK_RELIABLE
#define WEXRA_LINK_RELIABLE 1
#endif

namespace {

constexpr bool kReliable = WEXRA_LINK_RELIABLE != 0;

constexpr std::uint32_t FREQ = 433000000;

constexpr std::uint8_t LED_SETUP_DONE = 0x18;
constexpr std::uint8_t LED_SENDING = 0x80;

constexpr std::size_t BUF_SIZE = 256;

// The two formats never take each other's frames: the plain build keeps the
// start-up configuration's sync word (0xB4 0x2B), the reliable link sets
// its own, so a chip of the one build never hears a frame of the other.
[[maybe_unused]] std::uint8_t __g_link_sync[2] = {0x2D, 0xD4};

radio_handle_t __gp_handle = nullptr;

// Radio to UART: packets the hook read, waiting for the loop, oldest first.
// The hook writes slot __g_recv_tail's bytes and length, then moves the tail
// on; the loop takes the slot at __g_recv_head under cpu_lock and moves the
// head on. A slot's length is never 0 while it waits.
constexpr std::uint8_t RECV_QUEUE_LEN = DEMO_RECV_QUEUE_LEN;
static_assert(RECV_QUEUE_LEN >= 2 && (RECV_QUEUE_LEN & (RECV_QUEUE_LEN - 1)) == 0,
              "the indices wrap by masking");
// A slot takes any length the driver reports (8 bits).
std::uint8_t __g_data_buf[RECV_QUEUE_LEN][BUF_SIZE];
std::uint8_t __g_recv_byte[RECV_QUEUE_LEN];
volatile std::uint8_t __g_recv_head = 0;  // next slot the loop takes
volatile std::uint8_t __g_recv_tail = 0;  // next slot the hook fills
std::uint32_t __g_recv_dropped = 0;

// Where the hook reads a packet: into the queue's free slot in the plain
// build, here with the link (the payload follows the header), and here too
// for a plain packet that arrives while the queue is full: it must still be
// read, or the chip would hold it in its FIFO with nIRQ low and hear
// nothing more, but the waiting ones are kept and this one dropped.
std::uint8_t __g_drop_buf[BUF_SIZE];

// UART to radio, touched by the loop only: one part, at most 63 bytes.
std::uint8_t __g_send_buf[BUF_SIZE];
std::uint16_t __g_send_byte = 0;
bool __g_send_last = false;  // the part ends its burst
bool __g_in_burst = false;   // a part of the current burst has gone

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

// tick_us at the last radio event (a packet taken from the queue, a send) or
// the last check of the receiver, whichever came later.
std::uint32_t __g_radio_seen_at = 0;

static_assert(BUF_SIZE > UINT8_MAX, "any length the driver reports fits the receive buffer");

// A chip that stopped answering is asked again DEMO_RECOVER_RETRY_US later
// (on the free-running count), not on every pass: the loop goes on
// meanwhile, and the chip is not kept busy with polls.
bool __g_recover_hold = false;
std::uint32_t __g_recover_at = 0;  // tick_us when the driver last found it silent

bool __recv_slot_free(void) {
    return static_cast<std::uint8_t>(__g_recv_tail - __g_recv_head) < RECV_QUEUE_LEN;
}

void __recv_publish(const std::uint8_t *p, std::uint8_t len) {
    const std::uint8_t tail = __g_recv_tail;
    const std::uint8_t slot = tail & (RECV_QUEUE_LEN - 1);
    if (p != __g_data_buf[slot]) {
        std::memcpy(__g_data_buf[slot], p, len);
    }
    __g_recv_byte[slot] = len;
    // The bytes and the length are in place before the tail says so.
    __atomic_signal_fence(__ATOMIC_RELEASE);
    __g_recv_tail = static_cast<std::uint8_t>(tail + 1);
}

void __radio_recv_int_handle(void) {
    std::uint8_t len = 0;
    const bool slot_free = __recv_slot_free();
    if constexpr (kReliable) {
        if (radio_data_recv(__gp_handle, __g_drop_buf, &len) != RADIO_RET_OK || len == 0) {
            return;
        }
        // The link answers at once (from here), then the payload is queued.
        const std::uint8_t *payload = nullptr;
        const std::uint8_t n = link_on_frame(__g_drop_buf, len, slot_free, &payload);
        if (n != 0) {
            __recv_publish(payload, n);
        }
        return;
    }
    const std::uint8_t slot = __g_recv_tail & (RECV_QUEUE_LEN - 1);
    std::uint8_t *const buf = slot_free ? __g_data_buf[slot] : __g_drop_buf;
    if (radio_data_recv(__gp_handle, buf, &len) == RADIO_RET_OK && len != 0) {
        if (!slot_free) {
            __g_recv_dropped++;
            return;
        }
        __recv_publish(buf, len);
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

// Steps 1 to 4: the waiting radio packets into the UART's transmit queue,
// oldest first, as long as each fits whole; the UART interrupt writes them
// out. Each is taken under the critical section, so the hook cannot run in
// the middle, and nothing in there waits. True when one went.
bool write_out_step(void) {
    bool any = false;
    // Nothing waiting: no lock (an idle pass keeps the interrupts open).
    while (__g_recv_head != __g_recv_tail) {
        const std::uint32_t key = cpu_lock();
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        const std::uint8_t head = __g_recv_head;
        bool moved = false;
        if (head != __g_recv_tail) {
            const std::uint8_t slot = head & (RECV_QUEUE_LEN - 1);
            const std::uint8_t len = __g_recv_byte[slot];
            if (uart_tx_space() >= len) {
                uart_write(__g_data_buf[slot], len);
                __g_recv_head = static_cast<std::uint8_t>(head + 1);
                moved = true;
            }
        }
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        cpu_unlock(key);
        if (!moved) {
            return any;
        }
        any = true;
        __g_recv_pkt_cnt++;
        led_display(__g_recv_pkt_cnt % 128);
    }
    return any;
}

// The most a part may hold now.
std::uint16_t part_max(void) {
    if constexpr (kReliable) {
        return link_part_max();
    }
    return DEMO_RADIO_PKT_MAX;
}

bool can_send(void) {
    if constexpr (kReliable) {
        return link_can_send();
    }
    return true;
}

// Step 5: the waiting part, if any, once the link lets a new one go.
bool send_step(radio_handle_t handle) {
    if (__g_send_byte == 0 && __g_test_req != 0 && !__g_in_burst) {
        __g_test_req = 0;
        const std::size_t n = std::strlen(__gp_test_str);
        // Without the terminating zero: the packet is the 14 characters.
        std::memcpy(__g_send_buf, __gp_test_str, n);  // NOLINT(bugprone-not-null-terminated-result)
        __g_send_byte = static_cast<std::uint16_t>(n);
        __g_send_last = true;
    }
    if (__g_send_byte == 0 || !can_send()) {
        return false;
    }
    if (!__g_in_burst) {
        led_display(LED_SENDING);
    }
    const auto part = static_cast<std::uint8_t>(__g_send_byte);
    if constexpr (kReliable) {
        link_send(__g_send_buf, part);
    } else {
        if (radio_data_send(handle, __g_send_buf, part) != RADIO_RET_OK) {
            __g_send_failed++;
        }
        radio_mode_set(handle, RX_MODE);
    }
    __g_radio_seen_at = tick_us;
    __g_send_byte = 0;
    __g_in_burst = !__g_send_last;
    if (__g_send_last) {
        led_display(__g_recv_pkt_cnt % 128);
    }
    return true;
}

// Step 6: the next part from the UART, into a free send buffer: a full part
// as soon as more bytes wait than it holds, the burst's rest after the quiet.
bool uart_step(void) {
    if (__g_send_byte != 0 || uart_rx_waiting() == 0) {
        return false;
    }
    const std::uint16_t max = part_max();
    std::uint16_t size = 0;
    bool last = false;
    if (uart_recv_part(__g_send_buf, max, &size, &last) != 0) {
        return false;
    }
    __g_send_byte = size;
    __g_send_last = last;
    return true;
}

}  // namespace

void demo_wexra_int_setup(radio_handle_t handle) {
    __gp_handle = handle;
    radio_mode_set(handle, STANDBY_MODE);
    radio_freq_set(handle, FREQ);
    if constexpr (kReliable) {
        // The sync word through the interface's identifier slot.
        radio_id_set(handle, __g_link_sync, sizeof __g_link_sync);
        std::uint32_t uid[3];
        board_unique_id_get(uid);
        link_init(handle, uid, tick_us);
    }
    radio_mode_set(handle, RX_MODE);
    radio_int_init(handle, __radio_recv_int_handle);
    __g_radio_seen_at = tick_us;
    key2_int_init(__key2_int_handle);
    key3_int_init(__key3_int_handle);
    led_display(LED_SETUP_DONE);
}

void demo_wexra_int_pass(radio_handle_t handle) {
    radio_step(handle);
    bool worked = write_out_step();
    if (worked) {
        __g_radio_seen_at = tick_us;
    }
    worked = send_step(handle) || worked;
    if (uart_step()) {
        // A part goes in the pass that took it, behind any radio packet that
        // came in meanwhile (that one is written out first).
        write_out_step();
        send_step(handle);
        worked = true;
    }
    if constexpr (kReliable) {
        if (link_poll()) {
            __g_radio_seen_at = tick_us;
            worked = true;
        }
    }
    rx_check_step(handle);

    // Nothing done: only an interrupt, or time, can bring work, so the pass
    // ends with the spin-wait hint.
    if (!worked) {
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
    __g_radio_seen_at = 0;
    __g_send_byte = 0;
    __g_send_last = false;
    __g_in_burst = false;
    __g_test_req = 0;
    __g_recv_pkt_cnt = 0;
    __g_send_failed = 0;
    __g_recover_hold = false;
    __g_recover_at = 0;
    pa_level = 0;
    pa_val = 0.0F;
    if constexpr (kReliable) {
        link_reset();
    }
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
