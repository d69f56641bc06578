// The reliable link. Stop-and-wait per sender: sequence numbers take 8 bits
// (256 values) and the window is one frame, so a receiver takes a data frame
// for a duplicate only when it carries the sender's boot nonce and the
// sequence number of the last frame it took from that sender; order per
// sender follows, since the next frame leaves only once the last one is
// acknowledged by every receiver it listed (or given up).
//
// Shared between the loop and the radio interrupt: the neighbour table, the
// outstanding frame's pending receivers, the hold-off and the chained
// answer. The interrupt changes them freely (the loop cannot pre-empt it);
// the loop reads and changes them under cpu_lock, briefly, and never sends
// inside the lock.
#include "link.h"

#include <cstring>

#include "int.h"
#include "timer.h"

/// Exported under this name for a debugger or the virtual board.
link_counters_t __g_link_counters;

namespace {

struct link_peer_t {
    std::uint8_t addr;      // 0: free slot
    std::uint8_t listed;    // listed as a receiver (cleared by a give-up, set when heard)
    std::uint8_t rx_valid;  // rx_nonce/rx_seq hold the last data frame taken from it
    std::uint8_t rx_nonce;
    std::uint8_t rx_seq;
    std::uint8_t taken;      // a data frame taken since its last forgetting hello
    std::uint32_t heard_at;  // tick_us
};

enum : std::uint8_t { OUT_IDLE = 0, OUT_WAIT = 1, OUT_AGAIN = 2 };

radio_handle_t __gp_link_handle = nullptr;
std::uint8_t __g_link_addr = 0;
std::uint8_t __g_link_nonce = 0;
std::uint32_t __g_link_rand = 1;
link_peer_t __g_link_peers[LINK_MAX_PEERS];

// The outstanding data frame: its payload, sequence number, the receivers
// still to acknowledge (in the order they answer), tries so far.
std::uint8_t __g_out_payload[LINK_FRAME_MAX];
std::uint8_t __g_out_len = 0;
std::uint8_t __g_out_seq = 0;
std::uint8_t __g_pend[LINK_MAX_PEERS];
volatile std::uint8_t __g_pend_n = 0;
volatile std::uint8_t __g_out_state = OUT_IDLE;
std::uint8_t __g_tries = 0;
std::uint16_t __g_busy_n = 0;
volatile std::uint8_t __g_busy_round = 0;  // a busy answer came in this round
volatile std::uint32_t __g_out_due = 0;    // tick_us: round over / try again

// Another board's data frame: its answers are due, so this board's own send
// waits until the last listed receiver has answered (or the slots are over).
volatile std::uint8_t __g_hold = 0;
std::uint8_t __g_hold_src = 0, __g_hold_seq = 0, __g_hold_last = 0;
volatile std::uint32_t __g_hold_until = 0;

// This board's answer waits for the one listed before it.
volatile std::uint8_t __g_chain = 0;
std::uint8_t __g_chain_src = 0, __g_chain_seq = 0, __g_chain_nonce = 0, __g_chain_prev = 0;
std::uint8_t __g_chain_type = 0, __g_chain_last = 0;

// Hellos still to send at boot, the next one's time; a beacon owed to a new
// neighbour; the last time anything of ours went on the air.
std::uint8_t __g_hello_left = 0;
std::uint32_t __g_hello_at = 0;
volatile std::uint8_t __g_intro = 0;
volatile std::uint32_t __g_intro_at = 0;
std::uint32_t __g_last_tx_at = 0;
// The table's upkeep runs this often.
constexpr std::uint32_t LINK_UPKEEP_US = 10000;
std::uint32_t __g_upkeep_at = 0;

std::uint8_t __g_frame[LINK_FRAME_MAX];

bool __link_due(std::uint32_t at, std::uint32_t now) {
    return static_cast<std::int32_t>(now - at) >= 0;
}

std::uint32_t __link_rand(void) {
    std::uint32_t x = __g_link_rand;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    __g_link_rand = x;
    return x;
}

std::uint32_t __link_ack_wait(std::uint8_t n) {
    return LINK_ACK_FIRST_US + (n > 1 ? (n - 1U) * LINK_ACK_SLOT_US : 0U);
}

link_peer_t *__link_peer_find(std::uint8_t addr) {
    for (auto &p : __g_link_peers) {
        if (p.addr == addr) {
            return &p;
        }
    }
    return nullptr;
}

// Every frame heard fills the table; a new neighbour (or one back after a
// give-up) is owed a beacon so that it learns this board. A full table
// gives up the neighbour heard longest ago.
link_peer_t *__link_peer_touch(std::uint8_t addr, std::uint32_t now) {
    link_peer_t *p = __link_peer_find(addr);
    if (p == nullptr) {
        p = &__g_link_peers[0];
        for (auto &q : __g_link_peers) {
            if (q.addr == 0) {
                p = &q;
                break;
            }
            if (now - q.heard_at > now - p->heard_at) {
                p = &q;
            }
        }
        *p = link_peer_t{};
        p->addr = addr;
        if (__g_intro == 0) {
            __g_intro = 1;
            __g_intro_at = now + __link_rand() % LINK_INTRO_JITTER_US;
        }
    }
    p->listed = 1;
    p->heard_at = now;
    return p;
}

void __link_answer(std::uint8_t type, std::uint8_t to, std::uint8_t seq, std::uint8_t nonce) {
    const std::uint8_t frame[LINK_ANSWER_LEN] = {static_cast<std::uint8_t>(type << 4),
                                                 __g_link_addr, to, seq, nonce};
    radio_tx_now_t now{frame, LINK_ANSWER_LEN};
    if (radio_ioctl(__gp_link_handle, RADIO_TX_NOW, &now) == RADIO_RET_OK) {
        if (type == LINK_T_ACK) {
            __g_link_counters.acks_sent++;
        } else {
            __g_link_counters.busy_sent++;
        }
    } else {
        __g_link_counters.answers_failed++;
    }
}

// Sends the outstanding frame to its pending receivers (loop only).
void __link_transmit(void) {
    std::uint32_t key = cpu_lock();
    const std::uint8_t n = __g_pend_n;
    __g_frame[0] = static_cast<std::uint8_t>((LINK_T_DATA << 4) | n);
    __g_frame[1] = __g_link_addr;
    __g_frame[2] = __g_link_nonce;
    __g_frame[3] = __g_out_seq;
    std::memcpy(&__g_frame[LINK_DATA_HDR], __g_pend, n);
    __g_out_state = OUT_WAIT;
    __g_busy_round = 0;
    // Far ahead while the send runs: the round starts when it is out.
    __g_out_due = tick_us + 0x40000000U;
    cpu_unlock(key);
    std::memcpy(&__g_frame[LINK_DATA_HDR + n], __g_out_payload, __g_out_len);
    const int ret = radio_data_send(__gp_link_handle, __g_frame,
                                    static_cast<std::uint8_t>(LINK_DATA_HDR + n + __g_out_len));
    __g_link_counters.frames_sent++;
    __g_tries++;
    const std::uint32_t now = tick_us;
    __g_last_tx_at = now;
    key = cpu_lock();
    if (__g_pend_n == 0) {
        __g_out_state = OUT_IDLE;  // all answered already, or nobody to wait for
    } else {
        __g_out_due = ret == RADIO_RET_OK ? now + __link_ack_wait(__g_pend_n) : now;
    }
    cpu_unlock(key);
}

void __link_give_up(void) {
    for (std::uint8_t i = 0; i < __g_pend_n; ++i) {
        link_peer_t *p = __link_peer_find(__g_pend[i]);
        if (p != nullptr) {
            p->listed = 0;  // until it is heard again
        }
    }
    __g_link_counters.give_ups += __g_pend_n;
    __g_link_counters.give_up_bytes += static_cast<std::uint32_t>(__g_pend_n) * __g_out_len;
    __g_pend_n = 0;
    __g_out_state = OUT_IDLE;
}

// A beacon, or a hello with its number in this start (0, 1, 2).
void __link_send_short(std::uint8_t type, std::uint8_t hello_no) {
    std::uint8_t buf[LINK_HELLO_LEN + 1] = {static_cast<std::uint8_t>(type << 4), __g_link_addr,
                                            __g_link_nonce, hello_no};
    radio_data_send(__gp_link_handle, buf,
                    type == LINK_T_HELLO ? LINK_HELLO_LEN + 1U : LINK_HELLO_LEN);
    __g_last_tx_at = tick_us;
}

std::uint8_t __link_listed_now(std::uint32_t now, std::uint8_t *p_list, std::uint8_t room) {
    std::uint8_t n = 0;
    for (const auto &p : __g_link_peers) {
        if (p.addr != 0 && p.listed != 0 && now - p.heard_at < LINK_PEER_TIMEOUT_US && n < room) {
            if (p_list != nullptr) {
                p_list[n] = p.addr;
            }
            ++n;
        }
    }
    return n;
}

}  // namespace

void link_reset(void) {
    __gp_link_handle = nullptr;
    __g_link_addr = 0;
    __g_link_nonce = 0;
    __g_link_rand = 1;
    std::memset(__g_link_peers, 0, sizeof __g_link_peers);
    std::memset(&__g_link_counters, 0, sizeof __g_link_counters);
    std::memset(__g_out_payload, 0, sizeof __g_out_payload);
    __g_out_len = 0;
    __g_out_seq = 0;
    __g_pend_n = 0;
    __g_out_state = OUT_IDLE;
    __g_tries = 0;
    __g_busy_n = 0;
    __g_busy_round = 0;
    __g_out_due = 0;
    __g_hold = 0;
    __g_hold_until = 0;
    __g_chain = 0;
    __g_hello_left = 0;
    __g_hello_at = 0;
    __g_intro = 0;
    __g_intro_at = 0;
    __g_last_tx_at = 0;
    __g_upkeep_at = 0;
}

void link_init(radio_handle_t handle, const std::uint32_t uid[3], std::uint32_t nonce_seed) {
    link_reset();
    __gp_link_handle = handle;
    __g_link_addr = link_short_addr(uid);
    std::uint32_t seed = (uid[0] ^ (uid[1] * 0x9E3779B1U) ^ (uid[2] * 0x85EBCA77U)) + nonce_seed;
    seed ^= seed >> 16;
    seed *= 0x7FEB352DU;
    seed ^= seed >> 15;
    __g_link_rand = seed != 0 ? seed : 0x6C8E9CF5U;
    __g_link_nonce = static_cast<std::uint8_t>(__link_rand());
    __g_out_seq = static_cast<std::uint8_t>(__link_rand());
    // Three hellos at boot, the first at once: a neighbour that was still
    // starting up hears a later one.
    __g_hello_left = 3;
    __g_hello_at = tick_us;
    __g_last_tx_at = tick_us;
}

std::uint8_t link_addr(void) {
    return __g_link_addr;
}

std::uint8_t link_nonce(void) {
    return __g_link_nonce;
}

std::uint8_t link_part_max(void) {
    // Without the lock: a neighbour the interrupt adds meanwhile only makes
    // the count one short, and link_send lists no more than the part leaves
    // room for.
    const std::uint8_t n = __link_listed_now(tick_us, nullptr, LINK_MAX_PEERS);
    return static_cast<std::uint8_t>(LINK_FRAME_MAX - LINK_DATA_HDR - n);
}

bool link_can_send(void) {
    if (__g_out_state != OUT_IDLE) {
        return false;
    }
    const std::uint32_t key = cpu_lock();
    bool free = true;
    if (__g_hold != 0) {
        free = __link_due(__g_hold_until, tick_us);
        if (free) {
            __g_hold = 0;  // the slots are over
        }
    }
    cpu_unlock(key);
    return free;
}

int link_send(const std::uint8_t *p_payload, std::uint8_t n) {
    if (n == 0 || n > LINK_FRAME_MAX - LINK_DATA_HDR || __g_out_state != OUT_IDLE) {
        return RADIO_RET_ERR;
    }
    const std::uint32_t key = cpu_lock();
    __g_pend_n = __link_listed_now(tick_us, __g_pend,
                                   static_cast<std::uint8_t>(LINK_FRAME_MAX - LINK_DATA_HDR - n));
    cpu_unlock(key);
    std::memcpy(__g_out_payload, p_payload, n);
    __g_out_len = n;
    __g_out_seq = static_cast<std::uint8_t>(__g_out_seq + 1U);
    __g_tries = 0;
    __g_busy_n = 0;
    __link_transmit();
    return RADIO_RET_OK;
}

bool link_poll(void) {
    std::uint32_t now = tick_us;
    bool sent = false;

    // The outstanding frame: answered, a round over, a try again due. Every
    // lock here is short and taken only when there is something to look at:
    // an idle loop keeps the interrupts open (the 1 us tick is held off by
    // any masked stretch longer than its period).
    bool again = false;
    if (__g_out_state != OUT_IDLE) {
        const std::uint32_t key = cpu_lock();
        if (__g_out_state == OUT_WAIT && __g_pend_n == 0) {
            __g_out_state = OUT_IDLE;
        } else if (__g_out_state == OUT_WAIT && __link_due(__g_out_due, now)) {
            if (__g_busy_round != 0) {
                // A receiver could not take it: not a lost try, unless it never can.
                if (++__g_busy_n > LINK_BUSY_MAX) {
                    __link_give_up();
                } else {
                    __g_out_state = OUT_AGAIN;
                    __g_out_due = now;
                }
            } else if (__g_tries >= LINK_TRIES) {
                __link_give_up();
            } else {
                __g_out_state = OUT_AGAIN;
                __g_out_due = now + __link_rand() % (LINK_RETRY_JITTER_US + 1U);
            }
        }
        again = __g_out_state == OUT_AGAIN && __link_due(__g_out_due, now) &&
                (__g_hold == 0 || __link_due(__g_hold_until, now));
        cpu_unlock(key);
    }
    if (again) {
        __g_link_counters.retries++;
        __link_transmit();
        sent = true;
    }

    // Neighbours silent for too long leave the table, one look under the
    // lock each, every LINK_UPKEEP_US. The time is read inside the lock: a
    // frame heard after an earlier reading would seem to come from the
    // future, some 71 minutes back.
    if (now - __g_upkeep_at >= LINK_UPKEEP_US) {
        __g_upkeep_at = now;
        for (auto &p : __g_link_peers) {
            const std::uint32_t key = cpu_lock();
            if (p.addr != 0 && tick_us - p.heard_at >= LINK_PEER_TIMEOUT_US) {
                p.addr = 0;
                __g_link_counters.peers_dropped++;
            }
            cpu_unlock(key);
        }
    }
    now = tick_us;
    bool intro = false;
    if (__g_intro != 0) {
        const std::uint32_t key = cpu_lock();
        intro = __g_intro != 0 && __link_due(__g_intro_at, now);
        if (intro) {
            __g_intro = 0;
        }
        cpu_unlock(key);
    }

    if (__g_out_state == OUT_IDLE && !sent) {
        if (__g_hello_left != 0 && __link_due(__g_hello_at, now)) {
            __g_hello_left--;
            __g_hello_at = now + 100000U + __link_rand() % 50000U;
            __link_send_short(LINK_T_HELLO, static_cast<std::uint8_t>(2U - __g_hello_left));
            sent = true;
        } else if (intro || now - __g_last_tx_at >= LINK_BEACON_US) {
            __link_send_short(LINK_T_BEACON, 0);
            sent = true;
        }
    }
    return sent;
}

std::uint8_t link_on_frame(const std::uint8_t *p_frame, std::uint8_t len, bool room,
                           const std::uint8_t **pp_payload) {
    if (len < LINK_HELLO_LEN || p_frame[1] == __g_link_addr || p_frame[1] == 0) {
        return 0;
    }
    const std::uint32_t now = tick_us;
    const std::uint8_t type = p_frame[0] >> 4;
    const std::uint8_t src = p_frame[1];
    if (type < LINK_T_DATA || type > LINK_T_BEACON) {
        return 0;
    }
    link_peer_t *peer = __link_peer_touch(src, now);

    if (type == LINK_T_HELLO) {
        // A board that (re)started: its frames begin afresh. Its later
        // hellos of the same start do not forget a frame taken since (its
        // try again would otherwise be taken twice).
        if (len < LINK_HELLO_LEN + 1U || p_frame[3] == 0 || peer->taken == 0) {
            peer->rx_valid = 0;
            peer->taken = 0;
        }
        if (__g_intro == 0) {
            __g_intro = 1;
            __g_intro_at = now + __link_rand() % LINK_INTRO_JITTER_US;
        }
        return 0;
    }
    if (type == LINK_T_BEACON) {
        return 0;
    }
    if (type == LINK_T_ACK || type == LINK_T_BUSY) {
        if (len < LINK_ANSWER_LEN) {
            return 0;
        }
        const std::uint8_t to = p_frame[2];
        const std::uint8_t seq = p_frame[3];
        const std::uint8_t nonce = p_frame[4];
        if (to == __g_link_addr && __g_out_state != OUT_IDLE && seq == __g_out_seq &&
            nonce == __g_link_nonce) {
            if (type == LINK_T_ACK) {
                std::uint8_t j = 0;
                for (std::uint8_t i = 0; i < __g_pend_n; ++i) {
                    if (__g_pend[i] != src) {
                        __g_pend[j++] = __g_pend[i];
                    }
                }
                __g_pend_n = j;
                if (j == 0) {
                    __g_out_state = OUT_IDLE;  // the next part may go at once
                }
            } else {
                __g_link_counters.busy_heard++;
                __g_busy_round = 1;
                __g_out_due = now + LINK_BUSY_WAIT_US;
            }
        }
        // This board's answer follows the one before it in the list.
        if (__g_chain != 0 && to == __g_chain_src && seq == __g_chain_seq &&
            src == __g_chain_prev) {
            __g_chain = 0;
            __link_answer(__g_chain_type, __g_chain_src, __g_chain_seq, __g_chain_nonce);
            if (__g_chain_last != 0 && __g_hold_src == __g_chain_src) {
                __g_hold = 0;
            }
        }
        if (__g_hold != 0 && to == __g_hold_src && seq == __g_hold_seq && src == __g_hold_last) {
            __g_hold = 0;  // the last answer is in
        }
        return 0;
    }

    // A data frame.
    const std::uint8_t n = p_frame[0] & 0x0FU;
    if (n > LINK_MAX_PEERS || len < LINK_DATA_HDR + n) {
        return 0;
    }
    const std::uint8_t nonce = p_frame[2];
    const std::uint8_t seq = p_frame[3];
    const std::uint8_t *list = &p_frame[LINK_DATA_HDR];
    const std::uint8_t plen = static_cast<std::uint8_t>(len - LINK_DATA_HDR - n);
    int mine = -1;
    for (std::uint8_t i = 0; i < n; ++i) {
        if (list[i] == __g_link_addr) {
            mine = i;
            break;
        }
    }
    if (n != 0) {
        __g_hold = 1;
        __g_hold_src = src;
        __g_hold_seq = seq;
        __g_hold_last = list[n - 1];
        __g_hold_until = now + __link_ack_wait(n);
    }
    const bool dup = peer->rx_valid != 0 && peer->rx_nonce == nonce && peer->rx_seq == seq;
    const bool take = !dup && room && plen != 0;
    if (dup) {
        __g_link_counters.dups_dropped++;
    }
    if (take) {
        peer->taken = 1;
        peer->rx_valid = 1;
        peer->rx_nonce = nonce;
        peer->rx_seq = seq;
    }
    // A new frame the queue cannot take is not noted as taken: its next try
    // is, once there is room.
    const std::uint8_t answer = (dup || take || plen == 0) ? LINK_T_ACK : LINK_T_BUSY;
    if (mine == 0) {
        __link_answer(answer, src, seq, nonce);
        if (n == 1) {
            __g_hold = 0;  // the only answer is out
        }
    } else if (mine > 0) {
        __g_chain = 1;
        __g_chain_src = src;
        __g_chain_seq = seq;
        __g_chain_nonce = nonce;
        __g_chain_prev = list[mine - 1];
        __g_chain_type = answer;
        __g_chain_last = mine == n - 1 ? 1 : 0;
    }
    if (!take) {
        return 0;
    }
    *pp_payload = &p_frame[LINK_DATA_HDR + n];
    return plen;
}

void link_counters_get(link_counters_t *p_counters) {
    const std::uint32_t key = cpu_lock();
    *p_counters = __g_link_counters;
    cpu_unlock(key);
}

std::uint8_t link_peer_count(void) {
    const std::uint32_t key = cpu_lock();
    std::uint8_t n = 0;
    for (const auto &p : __g_link_peers) {
        n = static_cast<std::uint8_t>(n + (p.addr != 0 ? 1 : 0));
    }
    cpu_unlock(key);
    return n;
}
