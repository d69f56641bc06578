/// The reliable link: every data frame is acknowledged by the boards it
/// lists, sent again until they have, and written out once at each of them.
///
/// The bridge hands it parts of the UART stream from its loop (`link_send`)
/// and the frames the radio read from its radio interrupt
/// (`link_on_frame`); the link answers those from the interrupt at once
/// (acknowledgement or busy), keeps its neighbour table, and from the loop
/// (`link_poll`) sends again what was not acknowledged, beacons, and gives
/// up after LINK_TRIES. The air format is in docs/air-format.md. Plain
/// records, everything static, no heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "radio.h"

/// Frame types, the high nibble of a frame's first byte.
inline constexpr std::uint8_t LINK_T_DATA = 0x1;
inline constexpr std::uint8_t LINK_T_ACK = 0x2;
inline constexpr std::uint8_t LINK_T_BUSY = 0x3;
inline constexpr std::uint8_t LINK_T_HELLO = 0x4;
inline constexpr std::uint8_t LINK_T_BEACON = 0x5;

/// Largest frame the radio carries (its variable field).
inline constexpr std::uint8_t LINK_FRAME_MAX = 63;
/// A data frame's header: type and receiver count, sender, boot nonce,
/// sequence number; then one byte per listed receiver.
inline constexpr std::uint8_t LINK_DATA_HDR = 4;
/// Acknowledgement and busy answer: type, sender of the answer, the data
/// frame's sender, its sequence number and its boot nonce.
inline constexpr std::uint8_t LINK_ANSWER_LEN = 5;
/// Beacon: type, sender, boot nonce. A hello (at boot) adds its number in
/// this start, 0 to 2.
inline constexpr std::uint8_t LINK_HELLO_LEN = 3;
/// Neighbours kept (and so receivers a data frame lists, at most): also the
/// bound of the duplicate table, which is kept per neighbour.
inline constexpr std::uint8_t LINK_MAX_PEERS = 8;
/// Tries of a data frame per receiver, the first one included.
inline constexpr std::uint8_t LINK_TRIES = 10;
/// Busy answers a frame may get before the sender gives up on that receiver
/// (about LINK_BUSY_MAX * LINK_BUSY_WAIT_US of a receiver that cannot take).
inline constexpr std::uint16_t LINK_BUSY_MAX = 300;

/// Timing, in microseconds. The first acknowledgement is due within
/// LINK_ACK_FIRST_US of the end of the send: the receiver has read the frame
/// out and started its answer 0.6 ms after the frame's end, the answer takes
/// 0.3 ms on the air and the sender 0.2 ms to read it; the rest is margin
/// for a receiver that was inside a chip operation of its own when the frame
/// ended (it answers once that is over). Each further listed receiver
/// answers LINK_ACK_SLOT_US later at the latest (once it has heard the one
/// before it).
inline constexpr std::uint32_t LINK_ACK_FIRST_US = 2500;
inline constexpr std::uint32_t LINK_ACK_SLOT_US = 1500;
/// Random wait before a try again, 0 to this (the driver's listen before
/// talk adds its own).
inline constexpr std::uint32_t LINK_RETRY_JITTER_US = 1000;
/// After a busy answer the frame goes again this much later: a receiver
/// writes 58 bytes out in 5 ms.
inline constexpr std::uint32_t LINK_BUSY_WAIT_US = 6000;
/// A board that has sent nothing for this long sends a beacon.
inline constexpr std::uint32_t LINK_BEACON_US = 1000000;
/// A neighbour not heard for this long is dropped from the table.
inline constexpr std::uint32_t LINK_PEER_TIMEOUT_US = 3500000;
/// A new neighbour is answered with a beacon within this (random), so that
/// it learns this board before its next data frame.
inline constexpr std::uint32_t LINK_INTRO_JITTER_US = 20000;

/// What the link did, for the board's counters (a debugger or the virtual
/// board reads them).
typedef struct link_counters {
    std::uint32_t frames_sent;     ///< data frames on the air, tries again included
    std::uint32_t retries;         ///< of those, tries again
    std::uint32_t give_ups;        ///< (frame, receiver) pairs given up
    std::uint32_t give_up_bytes;   ///< payload bytes of those
    std::uint32_t dups_dropped;    ///< data frames received again, acknowledged and dropped
    std::uint32_t busy_sent;       ///< busy answers given (write-out queue full)
    std::uint32_t busy_heard;      ///< busy answers received
    std::uint32_t acks_sent;       ///< acknowledgements sent
    std::uint32_t answers_failed;  ///< answers the radio could not send at once
    std::uint32_t peers_dropped;   ///< neighbours dropped after LINK_PEER_TIMEOUT_US of silence
} link_counters_t;

// The virtual board reads the give-ups by word (sim::board::World).
static_assert(offsetof(link_counters_t, frames_sent) == 0 &&
                  offsetof(link_counters_t, retries) == 1 * sizeof(std::uint32_t) &&
                  offsetof(link_counters_t, give_ups) == 2 * sizeof(std::uint32_t) &&
                  offsetof(link_counters_t, give_up_bytes) == 3 * sizeof(std::uint32_t) &&
                  offsetof(link_counters_t, dups_dropped) == 4 * sizeof(std::uint32_t),
              "the virtual board's summary reads the first five words in this order");

/// The board's short address from its 96-bit unique ID: FNV-1a (offset basis
/// 0x811C9DCA, prime 0x01000193) over the twelve bytes (low word first, each
/// little-endian), folded to 8 bits by XOR of its four bytes; 0x00 and 0xFF
/// (no one, everyone) become 0x01 and 0xFE.
std::uint8_t link_short_addr(const std::uint32_t uid[3]);

/// Fresh link state; the first `link_poll` sends the hello.
void link_init(radio_handle_t handle, const std::uint32_t uid[3], std::uint32_t nonce_seed);
void link_reset(void);
std::uint8_t link_addr(void);
std::uint8_t link_nonce(void);

/// Time is the board's free-running microsecond count (`tick_us`), taken as
/// wrap-safe differences.
///
/// Payload bytes the next data frame can carry (63 - 4 - receivers listed).
std::uint8_t link_part_max(void);
/// Whether a new part may go now: no frame waits for acknowledgements and no
/// other board's acknowledgements are due.
bool link_can_send(void);
/// Sends `n` (1 to link_part_max) bytes as a data frame to every neighbour
/// (radio_data_send, from the loop). RADIO_RET_OK once it is on the air or
/// queued for a try again; RADIO_RET_ERR when a frame is still outstanding.
int link_send(const std::uint8_t *p_payload, std::uint8_t n);
/// The loop's turn: tries again, gives up, hello, beacons, table upkeep.
/// True when it put something on the air.
bool link_poll(void);
/// From the radio interrupt: one frame as the radio read it. `room` says
/// whether the write-out queue can take a payload now. Answers at once. The
/// payload to write out (a new data frame's) in `*pp_payload`, its length
/// returned; 0 for none.
std::uint8_t link_on_frame(const std::uint8_t *p_frame, std::uint8_t len, bool room,
                           const std::uint8_t **pp_payload);

void link_counters_get(link_counters_t *p_counters);
/// The counters themselves, where a debugger or the virtual board reads them.
extern link_counters_t __g_link_counters;
/// Neighbours in the table now.
std::uint8_t link_peer_count(void);
