// The medium on its own, with simple listening nodes: airtime, decision
// timing, link budget, matching, collisions, seeded loss and bit errors.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <stdexcept>

#include "sim/air.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Air;
using sim::AirFrame;
using sim::kMs;
using sim::kUs;

/// A receiver that listens all the time with one setting and keeps what
/// reached its demodulator.
class Listener : public sim::AirNode {
  public:
    explicit Listener(sim::Kernel &k, sim::RxSetting s) : k_(k), s_(std::move(s)) {}
    sim::Kernel &air_kernel() override { return k_; }
    std::optional<sim::RxSetting> listening_through(sim::Time start, sim::Time) const override {
        if (start < from_) {
            return std::nullopt;
        }
        return s_;
    }
    std::string on_air_frame(const AirFrame &, const Bytes &bytes, double) override {
        got.push_back(bytes);
        return "received";
    }
    sim::Time from_ = 0;
    std::vector<Bytes> got;

  private:
    sim::Kernel &k_;
    sim::RxSetting s_;
};

sim::RxSetting setting(double rate = 500'000, double dev = 250'000) {
    return sim::RxSetting{433e6, rate, dev, {0xB4, 0x2B}, 20};
}

AirFrame frame(sim::Time start, std::size_t n = 10, double rate = 500'000, double dev = 250'000) {
    AirFrame f;
    f.sender = "remote";
    f.start = start;
    f.carrier_hz = 433e6;
    f.bit_rate = rate;
    f.deviation_hz = dev;
    f.power_dbm = 20;
    f.sync = {0xB4, 0x2B};
    f.bytes.assign(n, 0x5A);
    return f;
}

TEST(AirMedium, AirtimeIsBitsOverRate) {
    AirFrame f = frame(0, 1 + 63 + 2);
    EXPECT_EQ(Air::airtime_of(f), 1'216'000u) << "(8 + 2 + 1 + 63 + 2) * 8 / 500000 s";
    f.bit_rate = 9600;
    EXPECT_EQ(Air::airtime_of(f), static_cast<sim::Time>(std::llround(608.0 / 9600 * 1e9)));
}

TEST(AirMedium, FateDecidedOnTheReceiversKernelAfterTheDecisionDelay) {
    sim::Kernel tx_k, rx_k;
    Air air;
    Listener rx(rx_k, setting());
    air.join(rx, "rx");
    int logged = 0;
    air.on_log([&](const sim::AirLogEntry &e) {
        ++logged;
        EXPECT_EQ(e.deliveries.size(), 1u);
    });
    tx_k.advance_to(1 * kMs);
    air.inject(frame(0), tx_k);  // starts at the injecting kernel's now
    ASSERT_EQ(air.log().size(), 1u);
    const sim::Time end = 1 * kMs + air.log()[0].frame.airtime;
    EXPECT_EQ(air.log()[0].frame.start, 1 * kMs);
    rx_k.advance_to(end + Air::kDecisionDelay - 1);
    EXPECT_TRUE(air.log()[0].deliveries.empty());
    EXPECT_EQ(logged, 0);
    rx_k.advance_to(end + Air::kDecisionDelay);
    ASSERT_EQ(air.log()[0].deliveries.size(), 1u);
    EXPECT_EQ(air.log()[0].deliveries[0].fate, "received");
    EXPECT_EQ(air.log()[0].deliveries[0].decided_at, end + Air::kDecisionDelay);
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(rx.got.size(), 1u);
}

TEST(AirMedium, DescribeGivesOneLinePerFrame) {
    sim::Kernel k;
    Air air;
    Listener rx(k, setting());
    air.join(rx, "rx");
    air.set_link("remote", "rx", sim::LinkParams{1.0, 80.0});
    k.advance_to(1500 * kUs);
    AirFrame f = frame(0, 3);
    f.bytes = {0x02, 0xAB, 0xCD};
    air.inject(f, k);
    k.advance_by(5 * kMs);
    EXPECT_EQ(sim::describe(air.log().at(0)),
              "0.001500 s remote 433.000000 MHz 500000 bit/s 20.0 dBm 3 B [02 AB CD] -> rx "
              "received -60.0 dBm");
}

TEST(AirMedium, LinkBudget) {
    struct Case {
        sim::LinkParams link;
        double rate;
        const char *fate;
    };
    // Sensitivity -110 dBm at 9.6 kbit/s, -92.8 dBm at 500 kbit/s; 20 dBm out.
    // Well above it a frame arrives intact; more than 6 dB below it is never
    // detected (between the two, see BitErrorsGrowSmoothlyTowardsSensitivity).
    const Case cases[] = {
        {{1.0, -1, 0, 0}, 500'000, "received"},
        {{1e6, -1, 0, 0}, 500'000, "too_weak"},     // 145 dB free space at 433 MHz
        {{1.0, 108.0, 0, 0}, 500'000, "received"},  // -88 dBm
        {{1.0, 119.0, 0, 0}, 500'000, "too_weak"},  // -99 dBm
        {{1.0, 125.0, 0, 0}, 9600, "received"},     // -105 dBm
        {{1.0, 136.5, 0, 0}, 9600, "too_weak"},     // -116.5 dBm
    };
    for (const Case &c : cases) {
        sim::Kernel k;
        Air air;
        Listener rx(k, setting(c.rate, c.rate / 2));
        air.join(rx, "rx");
        air.set_link("remote", "rx", c.link);
        air.inject(frame(0, 10, c.rate, c.rate / 2), k);
        k.advance_by(200 * kMs);
        ASSERT_EQ(air.log()[0].deliveries.size(), 1u);
        EXPECT_EQ(air.log()[0].deliveries[0].fate, c.fate)
            << c.link.distance_m << " m, " << c.link.path_loss_db << " dB, " << c.rate;
    }
    EXPECT_NEAR(Air::free_space_loss_db(1.0, 433e6), 25.2, 0.05);
}

TEST(AirMedium, CarrierRateSyncAndPreambleMustMatch) {
    struct Case {
        const char *what;
        double carrier_offset, rate_factor;
        Bytes sync;
        unsigned preamble_bits;
        const char *fate;
    };
    // Receiver at 9.6 kbit/s, deviation 4.8 kHz: carrier tolerance 14.8 kHz.
    const Case cases[] = {
        {"exact", 0, 1.0, {0xB4, 0x2B}, 64, "received"},
        {"carrier 10 kHz off", 10e3, 1.0, {0xB4, 0x2B}, 64, "received"},
        {"carrier 20 kHz off", 20e3, 1.0, {0xB4, 0x2B}, 64, "mismatch"},
        {"rate 0.5 % off", 0, 1.005, {0xB4, 0x2B}, 64, "received"},
        {"rate 2 % off", 0, 1.02, {0xB4, 0x2B}, 64, "mismatch"},
        {"other sync word", 0, 1.0, {0x2D, 0xD4}, 64, "mismatch"},
        {"shorter sync word", 0, 1.0, {0xB4}, 64, "mismatch"},
        {"preamble below the threshold", 0, 1.0, {0xB4, 0x2B}, 16, "no_preamble"},
    };
    for (const Case &c : cases) {
        sim::Kernel k;
        Air air;
        Listener rx(k, setting(9600, 4800));
        air.join(rx, "rx");
        AirFrame f = frame(0, 10, 9600 * c.rate_factor, 4800);
        f.carrier_hz += c.carrier_offset;
        f.sync = c.sync;
        f.preamble_bits = c.preamble_bits;
        air.inject(f, k);
        k.advance_by(1000 * kMs);
        ASSERT_EQ(air.log()[0].deliveries.size(), 1u) << c.what;
        EXPECT_EQ(air.log()[0].deliveries[0].fate, c.fate) << c.what;
        EXPECT_EQ(rx.got.size(), std::string(c.fate) == "received" ? 1u : 0u) << c.what;
    }
}

TEST(AirMedium, NotListeningForTheWholeFrame) {
    sim::Kernel k;
    Air air;
    Listener rx(k, setting());
    rx.from_ = 10 * kUs;  // started listening after the frame began
    air.join(rx, "rx");
    air.inject(frame(0), k);
    k.advance_by(10 * kMs);
    EXPECT_EQ(air.log()[0].deliveries[0].fate, "not_listening");
}

TEST(AirMedium, CollisionsAndCapture) {
    struct Case {
        const char *what;
        double second_power;
        sim::Time second_start;
        const char *first_fate, *second_fate;
        std::size_t delivered;
    };
    // The first frame starts at 0 with 20 dBm and lasts 336 us.
    const Case cases[] = {
        {"equal power, overlapping payloads", 20, 100 * kUs, "collision", "collision", 1},
        {"second 10 dB weaker", 10, 100 * kUs, "received", "collision", 1},
        {"second 10 dB stronger", 30, 100 * kUs, "collision", "received", 1},
        {"back to back", 20, 400 * kUs, "received", "received", 2},
    };
    for (const Case &c : cases) {
        sim::Kernel k;
        Air air(3);
        Listener rx(k, setting());
        air.join(rx, "rx");
        air.inject(frame(0), k);
        AirFrame g = frame(c.second_start);
        g.sender = "other";
        g.power_dbm = c.second_power;
        g.bytes.assign(10, 0xC3);
        air.inject(g, k);
        k.advance_by(10 * kMs);
        EXPECT_EQ(air.log()[0].deliveries[0].fate, c.first_fate) << c.what;
        EXPECT_EQ(air.log()[1].deliveries[0].fate, c.second_fate) << c.what;
        ASSERT_EQ(rx.got.size(), c.delivered) << c.what;
        if (std::string(c.first_fate) == "collision" && c.delivered == 1 &&
            std::string(c.second_fate) == "collision") {
            // The receiver followed the first frame and demodulated garbage.
            EXPECT_NE(rx.got[0], Bytes(10, 0x5A)) << c.what;
            EXPECT_GT(air.log()[0].deliveries[0].bit_errors, 0u);
        }
    }
}

TEST(AirMedium, CarrierOccupiesTheChannel) {
    sim::Kernel k;
    Air air;
    Listener rx(k, setting());
    air.join(rx, "rx");
    AirFrame cw = frame(0, 0);
    cw.sender = "jammer";
    cw.cw = true;
    const Air::FrameId id = air.inject(cw, k);
    air.inject(frame(1 * kMs), k);
    k.advance_by(5 * kMs);
    air.end_transmission(id, k.now());
    air.inject(frame(k.now() + 1 * kMs), k);
    k.advance_by(5 * kMs);
    EXPECT_EQ(air.log()[1].deliveries[0].fate, "collision");
    EXPECT_EQ(air.log()[2].deliveries[0].fate, "received");
    EXPECT_EQ(air.log()[0].frame.airtime, 5 * kMs)
        << "the carrier lasted until it was switched off";
}

// 60 frames over a lossy, noisy link; what happened to each.
std::vector<std::pair<std::string, unsigned>> run_link(std::uint64_t seed) {
    sim::Kernel k;
    Air air(seed);
    Listener rx(k, setting());
    air.join(rx, "rx");
    air.set_link("remote", "rx", sim::LinkParams{1.0, -1, 0.3, 0.002});
    for (int i = 0; i < 60; ++i) {
        air.inject(frame(k.now(), 40), k);
        k.advance_by(1 * kMs);
    }
    std::vector<std::pair<std::string, unsigned>> r;
    for (const sim::AirLogEntry &e : air.log()) {
        r.emplace_back(e.deliveries.at(0).fate, e.deliveries.at(0).bit_errors);
    }
    return r;
}

TEST(AirMedium, LossAndBitErrorsRepeatWithTheSeed) {
    const auto a = run_link(7);
    EXPECT_EQ(a, run_link(7));
    EXPECT_NE(a, run_link(8));
    unsigned lost = 0, errors = 0;
    for (const auto &[fate, bits] : a) {
        lost += fate == "lost";
        errors += bits;
    }
    // 30 % loss; 0.2 % of 320 bits in each of ~42 frames.
    EXPECT_GT(lost, 8u);
    EXPECT_LT(lost, 30u);
    EXPECT_GT(errors, 5u);
    EXPECT_LT(errors, 70u);
}

}  // namespace

namespace {

TEST(AirMedium, BitErrorRateModelAnchoredAtSensitivity) {
    const double s = Air::sensitivity_dbm(500'000);
    EXPECT_NEAR(s, -92.8, 0.05);
    EXPECT_NEAR(Air::bit_error_rate(s, s), 1e-3, 1e-9) << "the sensitivity's criterion";
    struct Case {
        double above_db, lo, hi;
    };
    const Case cases[] = {
        {-6, 0.08, 0.15}, {-3, 0.01, 0.05}, {-1, 2e-3, 6e-3},  {1, 1e-4, 4e-4},
        {3, 1e-7, 1e-5},  {6, 1e-14, 1e-9}, {20, 0.0, 1e-100},
    };
    double last = 1.0;
    for (const Case &c : cases) {
        const double ber = Air::bit_error_rate(s + c.above_db, s);
        EXPECT_GE(ber, c.lo) << c.above_db;
        EXPECT_LE(ber, c.hi) << c.above_db;
        EXPECT_LT(ber, last) << "falls as the signal grows";
        last = ber;
    }
    // Interference equal to the receiver's own noise costs 3 dB.
    const double noise_mw = std::pow(10.0, s / 10.0) / 12.429216196844383;
    EXPECT_NEAR(Air::bit_error_rate(s + 10.0 * std::log10(2.0), s, noise_mw), 1e-3, 1e-6);
}

TEST(AirMedium, BitErrorsGrowSmoothlyTowardsSensitivity) {
    // 63-byte frames at levels around the 500 kbit/s sensitivity: the share
    // that arrives intact falls over several dB, not at a cliff.
    const double s = Air::sensitivity_dbm(500'000);
    const double levels[] = {4, 2, 1, 0, -1, -2, -4, -7};
    std::vector<double> intact;
    sim::Kernel k;
    Air air(5);
    Listener rx(k, setting());
    air.join(rx, "rx");
    for (const double above : levels) {
        air.set_link("remote", "rx", {1.0, 20.0 - (s + above), 0, 0});
        int ok = 0;
        int heard = 0;
        constexpr int kFrames = 200;
        for (int i = 0; i < kFrames; ++i) {
            const std::size_t n = air.log().size();
            air.inject(frame(k.now(), 1 + 63 + 2), k);
            k.advance_by(2 * kMs);
            const sim::AirDelivery &d = air.log().at(n).deliveries.at(0);
            if (d.fate == "received") {
                ++heard;
                ok += d.bit_errors == 0 ? 1 : 0;
            } else {
                EXPECT_EQ(d.fate, "too_weak");
            }
        }
        intact.push_back(static_cast<double>(ok) / kFrames);
        if (above <= -7) {
            EXPECT_EQ(heard, 0) << "more than 6 dB below sensitivity";
        }
    }
    EXPECT_GT(intact[0], 0.97) << "4 dB above";
    EXPECT_LT(intact[5], 0.05) << "2 dB below";
    int between = 0;
    for (std::size_t i = 0; i + 1 < intact.size(); ++i) {
        EXPECT_GE(intact[i] + 0.05, intact[i + 1])
            << "no better further down, at " << levels[i + 1];
        between += intact[i] > 0.05 && intact[i] < 0.97 ? 1 : 0;
    }
    EXPECT_GE(between, 2) << "a slope over dB, not a cliff";
}

TEST(AirMedium, StrongCarrierOnTheNextChannelRaisesTheNoise) {
    // 9.6 kbit/s, deviation 4.8 kHz: the channel reaches 14.8 kHz off the
    // carrier, the next one 19.2 kHz beyond. A frame 15 dB above sensitivity
    // against a carrier on the air from before it until after it.
    struct Case {
        double carrier_offset_hz, carrier_dbm;
        bool intact;
    };
    const Case cases[] = {
        {0, -200, true},      // no carrier
        {25e3, -40, false},   // next channel, 50 dB rejected: -90 dBm of noise
        {25e3, -80, true},    // next channel, weak
        {-25e3, -40, false},  // below the carrier as well
        {100e3, -40, true},   // far off: the channel filter takes it away
    };
    for (const Case &c : cases) {
        sim::Kernel k;
        Air air(3);
        Listener rx(k, setting(9600, 4800));
        air.join(rx, "rx");
        const double s = Air::sensitivity_dbm(9600);
        air.set_link("remote", "rx", {1.0, 20.0 - (s + 15.0), 0, 0});
        AirFrame cw;
        cw.sender = "jammer";
        cw.cw = true;
        cw.carrier_hz = 433e6 + c.carrier_offset_hz;
        cw.deviation_hz = 0;
        cw.power_dbm = c.carrier_dbm + 0.0;
        air.set_link("jammer", "rx", {1.0, 0.0, 0, 0});
        air.inject(cw, k);
        int intact = 0;
        for (int i = 0; i < 20; ++i) {
            const std::size_t n = air.log().size();
            air.inject(frame(k.now(), 12, 9600, 4800), k);
            k.advance_by(20 * kMs);
            const sim::AirDelivery &d = air.log().at(n).deliveries.at(0);
            intact += d.fate == "received" && d.bit_errors == 0 ? 1 : 0;
        }
        EXPECT_EQ(intact == 20, c.intact) << c.carrier_offset_hz << " Hz, " << c.carrier_dbm
                                          << " dBm: " << intact << " of 20 intact";
    }
}

// Held (boards in lockstep running a quantum, maybe side by side): the air
// behaves as if the nodes ran one after the other in the order they joined,
// whatever order their changes came in. A node's changes go out once it and
// every node before it are done; a node's reads see those before it.
TEST(AirMedium, HeldAirActsAsIfTheNodesRanInJoinOrder) {
    sim::Kernel ka, kb, kc;
    Air air;
    Listener a(ka, setting()), b(kb, setting()), c(kc, setting());
    air.join(a, "a");
    air.join(b, "b");
    air.join(c, "c");
    std::vector<std::string> logged;
    air.on_log([&](const sim::AirLogEntry &e) { logged.push_back(e.frame.sender); });
    for (sim::Kernel *k : {&ka, &kb, &kc}) {
        k->advance_to(1 * kMs);
    }
    const std::vector<const sim::AirNode *> all{&a, &b, &c};
    air.hold(all);
    AirFrame fc = frame(1 * kMs);
    fc.sender = "c";
    fc.airtime = Air::airtime_of(fc);
    fc.carrier_hz = 436e6;  // apart from a's, so that neither disturbs the other
    const Air::FrameId idc = air.transmit(c, fc);  // c first, a after it
    AirFrame fa = frame(1 * kMs);
    fa.sender = "a";
    fa.airtime = Air::airtime_of(fa);
    const Air::FrameId ida = air.transmit(a, fa);
    EXPECT_NE(ida, 1u) << "a provisional id, not the frame's place in the log";
    air.end_transmission(idc, 1 * kMs + 50 * kUs);  // c cuts its frame short
    air.done(c);
    EXPECT_TRUE(air.log().empty()) << "c waits for a and b";
    air.done(a);
    ASSERT_EQ(air.log().size(), 1u);
    EXPECT_EQ(air.log()[0].frame.sender, "a");
    // b comes after a: it hears a's frame, and nothing of c's yet.
    EXPECT_GT(air.mean_power_mw("b", setting(), 1 * kMs + 10 * kUs, 1 * kMs + 10 * kUs), 0.0);
    air.done(b);
    ASSERT_EQ(air.log().size(), 2u);
    EXPECT_EQ(air.log()[1].frame.sender, "c");
    EXPECT_TRUE(air.log()[1].aborted);
    EXPECT_EQ(air.log()[1].frame.airtime, 50 * kUs);
    air.commit();

    // The decisions at b and c, made in their quanta, are recorded in join
    // order once each is done.
    const sim::Time decide = 1 * kMs + air.log()[0].frame.airtime + Air::kDecisionDelay;
    air.hold(all);
    air.done(a);
    kb.advance_to(decide);  // b's turn: a is done
    EXPECT_EQ(b.got.size(), 1u) << "b's demodulator had it at once";
    EXPECT_TRUE(air.log()[0].deliveries.empty()) << "recorded when b is done";
    air.done(b);
    ASSERT_EQ(air.log()[0].deliveries.size(), 1u);
    EXPECT_EQ(air.log()[0].deliveries[0].receiver, "b");
    kc.advance_to(decide);
    air.done(c);
    air.commit();
    ASSERT_EQ(air.log()[0].deliveries.size(), 2u);
    EXPECT_EQ(air.log()[0].deliveries[1].receiver, "c");
    EXPECT_EQ(air.log()[0].deliveries[1].fate, "received");
    EXPECT_EQ(logged, (std::vector<std::string>{"a"}));

    // A frame announced ahead of its start and amended before it, all
    // while held: it goes out as amended, judged at its new end.
    air.hold(all);
    AirFrame fa2 = frame(decide + 1 * kMs, 10);
    fa2.sender = "a";
    fa2.airtime = Air::airtime_of(fa2);
    const Air::FrameId ida2 = air.transmit(a, fa2);
    const Bytes longer(20, 0x3C);
    AirFrame fa3 = fa2;
    fa3.bytes = longer;
    air.amend(ida2, longer, Air::airtime_of(fa3));
    air.done(a);
    air.done(b);
    air.done(c);
    air.commit();
    ASSERT_EQ(air.log().size(), 3u);
    EXPECT_EQ(air.log()[2].frame.bytes, longer);
    const sim::Time end2 = decide + 1 * kMs + Air::airtime_of(fa3);
    kb.advance_to(end2 + air.decision_delay() - 1);
    EXPECT_EQ(b.got.size(), 1u) << "not yet: the frame's end moved";
    kb.advance_to(end2 + air.decision_delay());
    ASSERT_EQ(b.got.size(), 2u);
    EXPECT_EQ(b.got[1], longer);

    // A provisional id still ends its frame once carried out.
    air.hold(all);
    AirFrame fb = frame(end2 + 1 * kMs);
    fb.sender = "b";
    fb.airtime = Air::airtime_of(fb);
    const Air::FrameId idb = air.transmit(b, fb);
    air.commit();
    air.end_transmission(idb, end2 + 1 * kMs + 20 * kUs);
    ASSERT_EQ(air.log().size(), 4u);
    EXPECT_TRUE(air.log()[3].aborted);
    for (sim::Kernel *k : {&ka, &kb, &kc}) {
        k->advance_to(end2 + 10 * kMs);
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"a", "c", "a", "b"}));
}

// The frame record keeps only its window, yet every fate is decided as with
// the whole history: frames that left the window while still on the air, or
// able to overlap one still to be judged (a long carrier above all), are kept
// aside for as long as that lasts.
TEST(AirMedium, BoundedRecordDecidesEveryFrameAsTheWholeHistory) {
    struct Outcome {
        std::uint64_t id;
        std::string fate;
        Bytes bytes;
        bool operator==(const Outcome &) const = default;
    };
    auto run = [](std::size_t keep, std::size_t &held_at_most) {
        sim::Kernel k;
        Air air(11);
        air.set_log_keep(keep);
        air.set_default_link({1.0, -1, 0.05, 1e-3});
        Listener rx(k, setting());
        air.join(rx, "rx");
        std::vector<Outcome> out;
        air.on_log([&](const sim::AirLogEntry &e) {
            for (const auto &d : e.deliveries) {
                out.push_back({e.id, d.fate, d.bytes});
            }
        });
        held_at_most = 0;
        std::uint64_t x = 7;
        for (int i = 0; i < 3000; ++i) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            if (i % 500 == 100) {
                // A carrier on the channel for 30 ms, many frames long.
                AirFrame cw = frame(k.now(), 0);
                cw.sender = "jammer";
                cw.cw = true;
                cw.airtime = 30 * kMs;
                air.inject(cw, k);
            }
            // A second sender now and then, close enough to collide.
            AirFrame f = frame(k.now(), 1 + (x >> 58));
            air.inject(f, k);
            if ((x >> 40) % 4 == 0) {
                AirFrame g = frame(k.now() + ((x >> 20) % 400) * kUs, 20);
                g.sender = "other";
                air.inject(g, k);
            }
            k.advance_by(((x >> 30) % 3 + 1) * kMs);
            held_at_most = std::max<std::size_t>(
                held_at_most,
                static_cast<std::size_t>(std::distance(air.log().begin(), air.log().end())));
        }
        k.advance_by(1 * sim::kSec);
        EXPECT_EQ(air.log().size(), air.log().back().id) << "size() counts every frame";
        if (keep < air.log().size()) {
            EXPECT_THROW((void)air.log().at(0), std::out_of_range) << "the first frame is gone";
        }
        return out;
    };
    std::size_t held_small = 0, held_whole = 0;
    const std::vector<Outcome> small = run(4, held_small);
    const std::vector<Outcome> whole = run(1'000'000, held_whole);
    EXPECT_LE(held_small, 4U);
    EXPECT_GT(held_whole, 3000U);
    ASSERT_EQ(small.size(), whole.size());
    EXPECT_TRUE(small == whole) << "a fate differs with the bounded record";
    std::size_t collisions = 0;
    for (const Outcome &o : whole) {
        collisions += o.fate == "collision" ? 1 : 0;
    }
    EXPECT_GT(collisions, 100U) << "the run must exercise overlaps";
}

}  // namespace
