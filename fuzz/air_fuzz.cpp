// Frames on the air into a two-board world: any length field, payload and
// CRC, any timing (back to back, overlapping, spread out), on the boards'
// carrier, rate and sync word or a little off them. The world is booted once
// and restored for every input (ForkedWorld).
//
// Checked on both boards: what a board writes on its UART is a sequence of
// whole payloads of frames it heard with a valid CRC, in air order, each at
// most once; and afterwards the board still hears: a good frame sent once
// everything is quiet comes out whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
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

/// One frame from the input.
AirFrame next_frame(FuzzedDataProvider &fdp, Time &t) {
    AirFrame f = g_template;
    f.sender = "fuzz";
    t += static_cast<Time>(fdp.ConsumeIntegralInRange<unsigned>(0, 8'000)) * sim::kUs;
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
    // What the board heard with a valid CRC, in air order.
    std::vector<Bytes> heard;
    for (const auto &e : w.air().log()) {
        for (const auto &d : e.deliveries) {
            if (d.receiver == b.name() && wexra_fuzz::crc_ok(d.bytes)) {
                heard.push_back(wexra_fuzz::payload_of(d.bytes));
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
            std::fprintf(stderr, "heard %zu bytes:", p.size());
            for (const auto c : p) {
                std::fprintf(stderr, " %02x", c);
            }
            std::fprintf(stderr, "\n");
        }
        wexra_fuzz::fail("a board wrote what it did not hear whole with a valid CRC");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    wexra_fuzz::single_threaded_libfuzzer(argc, argv);
    sim::board::WorldOptions o;
    o.boards = 2;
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    g_world->run([&](sim::board::World &w) {
        FuzzedDataProvider fdp(data, size);
        Time t = w.now();
        for (int n = 0; n < 12 && fdp.remaining_bytes() > 0; ++n) {
            w.air().inject(next_frame(fdp, t), w.board(0).kernel());
        }
        // Everything on the air has gone and been written out (a board
        // writes a packet out within 6 ms of its end on the air).
        w.run_until(t + 2 * sim::kMs);
        w.run_until([&w] { return w.now() >= w.last_activity() + 10 * sim::kMs; },
                    w.now() + 2 * sim::kSec);
        for (std::size_t i = 0; i < w.size(); ++i) {
            check_board(w, i);
        }
        // Still listening: a good frame once all is quiet comes out whole.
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
                std::fprintf(stderr, "board %s after the input:\n", w.board(i).name().c_str());
                for (const auto &e : w.air().log()) {
                    std::fprintf(stderr, "  %s\n", sim::describe(e).c_str());
                }
                wexra_fuzz::fail("a board no longer writes out a good frame");
            }
        }
    });
    return 0;
}
