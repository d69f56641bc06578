/// The bridge's entry taken apart, for its tests: the entry is set-up followed
/// by one pass for ever, and a test runs set-up and as many passes as it needs.
#pragma once

#include <cstdint>

#include "radio.h"

/// Set-up: store the handle, standby, 433 MHz, receive, hooks, LED 0x18.
void demo_wexra_int_setup(radio_handle_t handle);
/// One pass of the loop: queue the received packets for the UART, send the
/// waiting part, take the next part from the UART receiver and send it.
void demo_wexra_int_pass(radio_handle_t handle);
/// Every module static back to its value at reset (a fresh board for each test).
void demo_wexra_int_reset(void);
/// Radio packets written out so far, modulo 256.
std::uint8_t demo_wexra_int_recv_pkt_cnt(void);
/// Radio packets read while the receive queue was full, and dropped.
std::uint32_t demo_wexra_int_recv_dropped(void);
/// Radio packets whose send the driver reported failed.
std::uint32_t demo_wexra_int_send_failed(void);

/// Largest payload the driver sends in one radio packet.
inline constexpr std::uint16_t DEMO_RADIO_PKT_MAX = 63;
/// After the driver found the chip silent, the bridge asks it to recover
/// again (and looks at the radio line again) this much later, not on every
/// pass.
inline constexpr std::uint16_t DEMO_RECOVER_RETRY_US = 1000;
/// The receiver's check (RADIO_RX_CHECK) runs after this long without radio
/// events (a packet received or sent): a chip that left receive without a
/// word (nIRQ high, so no receive runs) listens again within about this
/// long. Nothing the driver knows of does that any more (an invalid packet
/// leaves the chip listening), so this is the last resort, not the remedy.
inline constexpr std::uint16_t DEMO_RX_CHECK_MS = 50;
/// Received radio packets the bridge holds until the UART's transmit queue
/// has room for them (that queue holds UART_TX_QUEUE_SIZE bytes more).
inline constexpr std::uint8_t DEMO_RECV_QUEUE_LEN = 8;
