// Frames on the air into a two-board world: up to eight frames, any length
// field, payload and CRC, one after the other back to back or up to 6 ms
// apart (more than a board takes to write a full packet out), on the boards'
// carrier, rate and sync word or a little off them. The world is booted once
// and restored for every input (ForkedWorld).
//
// Checked on both boards: what a board writes on its UART is a sequence of
// whole payloads of frames it heard with a valid CRC, in air order, each at
// most once; and afterwards the board still hears: a good frame sent once
// everything is quiet comes out whole, with nothing before it. A run ends as
// soon as both boards are done with the input (chip listening again with
// nothing pending, UART quiet), not after a fixed time.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "forked_world.h"
#include "frames.h"

namespace {

using sim::AirFrame;
using sim::Time;
using Bytes = std::vector<std::uint8_t>;

std::unique_ptr<wexra_fuzz::ForkedWorld> g_world;
AirFrame g_template;                  // the boards' own RF setting
std::vector<std::size_t> g_out_from;  // per board: UART bytes written while booting

/// Frames per input.
constexpr int kMaxFrames = 8;
/// The longest quiet time before a frame.
constexpr unsigned kMaxGapUs = 6'000;
/// One character on the UART at 115200 baud.
constexpr Time kCharTime = static_cast<Time>(sim::board::kByteTimeNs) + 1;
/// How long the boards may take to finish with the input's frames: a few ms
/// (the FIFO's read-out, a packet out on the UART), and should a chip be left
/// out of receive, the bridge's check of the receiver finds it within about
/// 50 ms of the last radio event.
constexpr Time kSettleLimit = 100 * sim::kMs;
/// How long the boards must look done with them.
constexpr Time kIdleHold = 500 * sim::kUs;

/// One frame from the input.
AirFrame next_frame(FuzzedDataProvider &fdp, Time &t) {
    AirFrame f = g_template;
    f.sender = "fuzz";
    t += static_cast<Time>(fdp.ConsumeIntegralInRange<unsigned>(0, kMaxGapUs)) * sim::kUs;
    f.start = t;
    const unsigned kind = fdp.ConsumeIntegralInRange<unsigned>(0, 15);
    const auto len = fdp.ConsumeIntegral<std::uint8_t>();
    Bytes payload = fdp.ConsumeBytes<std::uint8_t>(len % 72);
    if (kind < 9) {
        // A packet as a peer bridge would send it (the length may still lie:
        // a payload cut short by the end of the input).
        f.bytes = wexra_fuzz::air_packet(payload);
        if (payload.size() != len % 72) {
            f.bytes[0] = static_cast<std::uint8_t>(len % 72);
        }
    } else if (kind < 12) {
        // Any bytes at all: length field, payload and CRC from the input.
        f.bytes = {len};
        f.bytes.insert(f.bytes.end(), payload.begin(), payload.end());
    } else {
        f.bytes = wexra_fuzz::air_packet(payload);
        switch (kind) {
            case 12:  // another rate
                f.bit_rate *= fdp.PickValueInArray({0.5, 0.995, 1.02, 2.0});
                break;
            case 13:  // off the carrier
                f.carrier_hz += fdp.PickValueInArray({-300e3, -50e3, 20e3, 1e6});
                break;
            case 14:  // another sync word
                f.sync = {0xB4, static_cast<std::uint8_t>(0x2B ^ (1U << (len % 8)))};
                break;
            default:  // the CRC flipped in one bit
                f.bytes[f.bytes.size() - 1 - (len & 1U)] ^=
                    static_cast<std::uint8_t>(1U << (len % 8));
                break;
        }
    }
    f.airtime = 0;
    t += sim::Air::airtime_of(f);
    return f;
}

void check_board(sim::board::World &w, std::size_t i) {
    sim::board::Board &b = w.board(i);
    const Bytes out = b.uart_out_bytes(g_out_from[i]);
    // What the board heard with a valid CRC, in air order (wexra_fuzz::heard_of:
    // a frame that stops early counts when the receiving chip's CRC check
    // passed over the noise it clocked in after it).
    std::vector<wexra_fuzz::Heard> heard;
    for (const auto &e : w.air().log()) {
        for (const auto &d : e.deliveries) {
            if (d.receiver != b.name()) {
                continue;
            }
            if (auto h = wexra_fuzz::heard_of(d.bytes, d.fate == "received")) {
                heard.push_back(std::move(*h));
            }
        }
    }
    if (!wexra_fuzz::whole_payloads_in_order(out, heard)) {
        std::fprintf(stderr, "board %s wrote %zu bytes that are not whole heard packets:\n",
                     b.name().c_str(), out.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            std::fprintf(stderr, "%02x%s", out[k], k + 1 == out.size() ? "\n" : " ");
        }
        for (const auto &p : heard) {
            std::fprintf(stderr, "heard %zu bytes:", p.size);
            for (const auto c : p.known) {
                std::fprintf(stderr, " %02x", c);
            }
            std::fprintf(stderr, " (+%zu of noise)\n", p.size - p.known.size());
        }
        wexra_fuzz::fail("a board wrote what it did not hear whole with a valid CRC");
    }
}

/// A board looks done with what it heard: its chip listens again with an
/// empty FIFO and no interrupt pending, and its UART is quiet.
bool idle(sim::board::Board &b) {
    sim::Si4438 &chip = b.chip();
    if (chip.state() != sim::ChipState::Rx || !chip.nirq_high() || !chip.rx_fifo().empty()) {
        return false;
    }
    const auto &out = b.uart_out();
    return out.empty() || b.now() >= out.back().t + kCharTime;
}

void run_input(sim::board::World &w, const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    Time t = w.now();
    for (int n = 0; n < kMaxFrames && fdp.remaining_bytes() > 0; ++n) {
        w.air().inject(next_frame(fdp, t), w.board(0).kernel());
    }
    // The last frame has left the air and its fate is decided; then every
    // board has finished with what it heard (a few ms at most: the FIFO's
    // read-out and 63 bytes out on the UART), or it is given up on. Idle
    // must hold for a while: a packet the receive hook has just queued shows
    // on the UART a character time after the loop takes it.
    w.run_until(t + sim::Air::kDecisionDelay);
    Time idle_since = sim::kNever;
    w.run_until(
        [&w, &idle_since] {
            for (std::size_t i = 0; i < w.size(); ++i) {
                if (!idle(w.board(i))) {
                    idle_since = sim::kNever;
                    return false;
                }
            }
            idle_since = std::min(idle_since, w.now());
            return w.now() >= idle_since + kIdleHold;
        },
        w.now() + kSettleLimit);
    for (std::size_t i = 0; i < w.size(); ++i) {
        check_board(w, i);
    }
    // Still listening: a good frame once all is quiet comes out whole, and
    // nothing else before it (a packet of the input written late would be).
    const Bytes probe = {'p', 'r', 'o', 'b', 'e', 0x00, 0xFF, 0x55};
    AirFrame f = g_template;
    f.sender = "fuzz";
    f.start = w.now();
    f.bytes = wexra_fuzz::air_packet(probe);
    std::vector<std::size_t> before;
    for (std::size_t i = 0; i < w.size(); ++i) {
        before.push_back(w.board(i).uart_out().size());
    }
    w.air().inject(f, w.board(0).kernel());
    w.run_until(
        [&] {
            for (std::size_t i = 0; i < w.size(); ++i) {
                if (w.board(i).uart_out().size() < before[i] + probe.size()) {
                    return false;
                }
            }
            return true;
        },
        w.now() + 50 * sim::kMs);
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w.board(i).uart_out_bytes(before[i]) != probe) {
            const Bytes out = w.board(i).uart_out_bytes(before[i]);
            std::fprintf(stderr, "board %s wrote %zu bytes after the probe went:",
                         w.board(i).name().c_str(), out.size());
            for (const auto c : out) {
                std::fprintf(stderr, " %02x", c);
            }
            std::fprintf(stderr, "\nthe air after the input:\n");
            for (const auto &e : w.air().log()) {
                std::fprintf(stderr, "  %s\n", sim::describe(e).c_str());
            }
            wexra_fuzz::fail("a board no longer writes out a good frame");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sim::board::WorldOptions o;
    o.boards = 2;
    o.threads = 1;  // the boards on the keeper's one thread: fork() copies no other
    g_world = std::make_unique<wexra_fuzz::ForkedWorld>(o);
    sim::board::World &w = g_world->world();
    const sim::Si4438 &chip = w.board(1).chip();
    g_template.carrier_hz = chip.carrier_hz();
    g_template.bit_rate = chip.bit_rate();
    g_template.deviation_hz = chip.deviation_hz();
    g_template.sync = {0xB4, 0x2B};  // the sync word the start-up configuration loads
    g_template.power_dbm = 10;
    for (std::size_t i = 0; i < w.size(); ++i) {
        g_out_from.push_back(w.board(i).uart_out().size());
    }
    g_world->start(run_input);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    g_world->run(data, size);
    return 0;
}
