// Bytes with any timing on a board's USART1: runs of bytes back to back with
// gaps between them from nothing to 60 ms, through the UART receiver's
// packets and the bridge to the air. An input is up to some 600 bytes with
// at most 150 ms of pauses in all, so that a run of it stays within a few
// hundred ms of virtual time. The world is booted once and restored
// for every input (ForkedWorld).
//
// Checked: every frame the board sends is a whole packet (length byte of 1
// to 63, the payload, a matching CRC), and the payloads, joined, are the
// input in order with only gaps: no byte altered, repeated or moved. Where
// the input stays within what the bridge carries whole (bursts of at most
// 63 bytes, no pause of 20 to 60 ms inside a burst, at least 60 ms of quiet
// line between bursts) nothing is lost either, and each burst is one frame.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "forked_world.h"
#include "frames.h"

namespace {

using sim::Time;
using Bytes = std::vector<std::uint8_t>;

std::unique_ptr<wexra_fuzz::ForkedWorld> g_world;

constexpr Time kByteTime = static_cast<Time>(sim::board::kByteTimeNs) + 1;
/// A pause this long or longer ends a burst.
constexpr Time kBurstGap = 60 * sim::kMs;
/// A pause this short never ends the UART receiver's packet.
constexpr Time kNoEndGap = 20 * sim::kMs;
constexpr std::size_t kMaxBurst = 63;
/// Bounds on one input: bytes (more than two of the UART receiver's full
/// packets) and the sum of its pauses (two bursts' ends and some).
constexpr std::size_t kMaxSent = 320;
constexpr Time kMaxPauses = 100 * sim::kMs;

void dump(const char *what, const Bytes &b) {
    std::fprintf(stderr, "%s (%zu):", what, b.size());
    for (const auto c : b) {
        std::fprintf(stderr, " %02x", c);
    }
    std::fprintf(stderr, "\n");
}

/// The pause before a run of bytes, from one input byte: none (5 in 8), up
/// to 20 ms in 250 us steps, 20.75 to 31.25 ms in 0.75 ms steps (where the
/// UART receiver's quiet count may end a packet), or a burst's end.
Time pause_of(std::uint8_t code) {
    if (code < 160) {
        return 0;
    }
    if (code < 240) {
        return (code - 159U) * 250 * sim::kUs;
    }
    if (code < 255) {
        return kNoEndGap + (code - 239U) * 750 * sim::kUs;
    }
    return kBurstGap;
}

void run_input(sim::board::World &w, const std::uint8_t *data, std::size_t size) {
    sim::board::Board &a = w.board(0);
    const std::size_t frames_before = w.air().log().size();
    FuzzedDataProvider fdp(data, size);
    Bytes sent;
    std::vector<Bytes> bursts{{}};
    bool within_limits = true;
    Time line_end = w.now();
    Time paused = 0;
    while (fdp.remaining_bytes() > 0 && sent.size() < kMaxSent) {
        Time gap = pause_of(fdp.ConsumeIntegral<std::uint8_t>());
        if (paused + gap > kMaxPauses) {
            gap = 0;  // the input's pauses are used up: the run follows on
        }
        paused += gap;
        const Bytes run =
            fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegralInRange<std::size_t>(1, 64));
        if (run.empty()) {
            break;
        }
        if (gap >= kBurstGap) {
            bursts.emplace_back();
        } else if (gap >= kNoEndGap) {
            within_limits = false;
        }
        a.uart_send(run, line_end + gap);
        line_end += gap + run.size() * kByteTime;
        sent.insert(sent.end(), run.begin(), run.end());
        bursts.back().insert(bursts.back().end(), run.begin(), run.end());
    }
    std::erase_if(bursts, [](const Bytes &b) { return b.empty(); });
    for (const auto &b : bursts) {
        within_limits = within_limits && b.size() <= kMaxBurst;
    }
    // The input has gone in, the last packet has left and the bridge has
    // been quiet since.
    w.run_until(line_end + 1 * sim::kMs);
    // Done once every byte has gone out on the air, or when nothing has
    // happened for longer than a packet waits for its quiet line (30 ms)
    // and the pause between two parts (15 ms).
    auto on_air_count = [&] {
        std::size_t n = 0;
        for (std::size_t i = frames_before; i < w.air().log().size(); ++i) {
            n += w.air().log()[i].frame.bytes.empty() ? 0 : w.air().log()[i].frame.bytes[0];
        }
        return n;
    };
    w.run_until(
        [&] {
            return a.uart_input_idle() &&
                   (on_air_count() >= sent.size() || w.now() >= w.last_activity() + 40 * sim::kMs);
        },
        w.now() + 5 * sim::kSec);
    // A frame that left last is on the air for a while yet: let it end.
    if (w.air().log().size() > frames_before) {
        const auto &last = w.air().log().back().frame;
        w.run_until(std::max(w.now(), last.start + last.airtime + sim::Air::kDecisionDelay));
    }

    Bytes on_air;
    std::vector<Bytes> frames;
    for (std::size_t i = frames_before; i < w.air().log().size(); ++i) {
        const auto &f = w.air().log()[i].frame;
        if (!wexra_fuzz::crc_ok(f.bytes) || f.bytes.size() != f.bytes[0] + 3U || f.bytes[0] == 0) {
            dump("frame", f.bytes);
            wexra_fuzz::fail("the board sent a frame that is not one whole packet");
        }
        frames.push_back(wexra_fuzz::payload_of(f.bytes));
        on_air.insert(on_air.end(), frames.back().begin(), frames.back().end());
    }
    // The air's bytes, in order, each found in the input after the one before.
    std::size_t k = 0;
    for (const auto c : on_air) {
        while (k < sent.size() && sent[k] != c) {
            ++k;
        }
        if (k == sent.size()) {
            dump("input", sent);
            dump("on the air", on_air);
            wexra_fuzz::fail("the air carried bytes that are not the input in order with gaps");
        }
        ++k;
    }
    if (within_limits && frames != bursts) {
        dump("input", sent);
        for (const auto &b : bursts) {
            dump("burst", b);
        }
        for (const auto &f : frames) {
            dump("frame", f);
        }
        wexra_fuzz::fail("bursts within the bridge's limits did not each go out whole");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sim::board::WorldOptions o;
    o.boards = 1;   // what a board puts on the air is seen in the air's record
    o.threads = 1;  // the boards on the keeper's one thread: fork() copies no other
    g_world = std::make_unique<wexra_fuzz::ForkedWorld>(o);
    g_world->start(run_input);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    g_world->run(data, size);
    return 0;
}
