// The air's units on their own: the link budget and the collision rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sim/interference.h"
#include "sim/link_budget.h"

namespace {

using namespace sim;  // NOLINT(google-build-using-namespace)

TEST(LinkBudget, PathLossSensitivityAndBitErrors) {
    // 20 log10(4 pi d f / c) at 433 MHz over 1 km.
    EXPECT_NEAR(link_budget::free_space_loss_db(1000, 433e6), 85.17, 0.01);
    EXPECT_DOUBLE_EQ(link_budget::free_space_loss_db(0.01, 433e6), 0.0);  // never a gain
    EXPECT_DOUBLE_EQ(link_budget::path_loss_db({1000, 60, 0, 0}, 433e6), 60.0);
    EXPECT_DOUBLE_EQ(link_budget::sensitivity_dbm(9600), -110.0);
    EXPECT_NEAR(link_budget::sensitivity_dbm(96000), -100.0, 1e-9);
    EXPECT_NEAR(link_budget::bit_error_rate(-100, -100), 1e-3, 1e-9);
    EXPECT_GT(link_budget::bit_error_rate(-100, -100, 1e-11), 1e-3);  // interference adds
    AirFrame f;
    f.bit_rate = 100e3;
    f.preamble_bits = 40;
    f.sync = {0x2D, 0xD4};
    f.bytes.assign(5, 0);
    EXPECT_EQ(link_budget::airtime_of(f), 960 * sim::kUs);  // 96 bits
}

TEST(LinkBudget, WhatAReceiverDemodulates) {
    AirFrame f;
    f.carrier_hz = 433e6;
    f.bit_rate = 100e3;
    f.deviation_hz = 50e3;
    f.sync = {0x2D, 0xD4};
    const RxSetting base{433e6, 100e3, 50e3, {0x2D, 0xD4}, 16, AirFrame::kMod2Gfsk, 0, 0};
    struct Case {
        const char *what;
        RxSetting s;
        bool ok;
    };
    auto with = [&](auto change) {
        RxSetting s = base;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"same", base, true},
        {"carrier 59 kHz off", with([](RxSetting &s) { s.carrier_hz += 59e3; }), true},
        {"carrier 61 kHz off", with([](RxSetting &s) { s.carrier_hz += 61e3; }), false},
        {"rate 2 % off", with([](RxSetting &s) { s.bit_rate *= 1.02; }), false},
        {"other sync", with([](RxSetting &s) {
             s.sync = {0x2D, 0xD5};
         }),
         false},
        {"2FSK", with([](RxSetting &s) { s.modulation = AirFrame::kMod2Fsk; }), false},
        {"deviation 40 % off", with([](RxSetting &s) { s.deviation_hz = 35e3; }), false},
        {"modem Manchester", with([](RxSetting &s) { s.manchester = 1; }), false},
        {"field whitening only", with([](RxSetting &s) { s.whitening = 3; }), true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(link_budget::demodulates(f, c.s), c.ok) << c.what;
    }
    EXPECT_TRUE(link_budget::field_coding_differs(f, cases[8].s));
}

TEST(LinkBudget, CarrierOffsetAgainstTheChannelFilterAndAfc) {
    AirFrame f;
    f.carrier_hz = 433e6;
    f.bit_rate = 500e3;
    f.deviation_hz = 250e3;
    RxSetting s{433e6, 500e3, 250e3, {}, 0, AirFrame::kMod2Gfsk, 0, 0, 1.1e6, 125e3};
    struct Case {
        double offset;
        double penalty_db;  ///< infinity: lost
    };
    const double lost = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0, 0.0},
        {125e3, 0.0},  // the AFC pulls it in
        // 75 kHz left: the eye 20 log10(250 / 175), 25 kHz of the signal past the edge.
        {200e3, 20 * std::log10(250.0 / 175.0) + 1.0},
        {374e3, 20 * std::log10(250.0 / 1.0) + 20.0 * 199.0 / 500.0},
        {375e3, lost},  // the residual reaches the deviation
        {560e3, lost},  // the carrier outside the passband
    };
    for (const Case &c : cases) {
        f.carrier_hz = 433e6 + c.offset;
        if (std::isinf(c.penalty_db)) {
            EXPECT_TRUE(std::isinf(link_budget::offset_penalty_db(f, s))) << c.offset;
        } else {
            EXPECT_NEAR(link_budget::offset_penalty_db(f, s), c.penalty_db, 1e-9) << c.offset;
        }
        EXPECT_EQ(link_budget::demodulates(f, s), !std::isinf(c.penalty_db)) << c.offset;
    }
    // Without AFC the 125 kHz cost the eye half its opening, and 75 kHz of
    // the signal is past the filter's edge.
    s.afc_range_hz = 0;
    f.carrier_hz = 433e6 + 125e3;
    EXPECT_NEAR(link_budget::offset_penalty_db(f, s), 20 * std::log10(2.0) + 3.0, 1e-9);
    // No filter given: the plain channel tolerance, max deviation + 10 kHz.
    s.channel_filter_hz = 0;
    f.carrier_hz = 433e6 + 259e3;
    EXPECT_EQ(link_budget::offset_penalty_db(f, s), 0.0);
    f.carrier_hz = 433e6 + 261e3;
    EXPECT_TRUE(std::isinf(link_budget::offset_penalty_db(f, s)));
}

TEST(Interference, CaptureLockAndTheBytesHit) {
    using interference::Emission;
    // 100 kbit/s: 10 us a bit; 40 header bits ahead of 8 bytes, 1.04 ms in all.
    const Emission f{2, 100'000, 1'140'000, -60};
    const double rate = 100e3, header = 40;
    // 10 dB weaker: captured, no harm.
    EXPECT_FALSE(interference::judge(f, rate, header, {{3, 500'000, 900'000, -70}}).collided);
    // Starting later, not 10 dB weaker: garbage over the bytes it overlaps,
    // from bit 80 (byte 5 after the header) to the end.
    const interference::Verdict v =
        interference::judge(f, rate, header, {{3, 900'000, 2'000'000, -65}});
    EXPECT_TRUE(v.collided);
    EXPECT_FALSE(v.lost);
    ASSERT_EQ(v.hit.size(), 1u);
    EXPECT_NEAR(v.hit[0].first, 5.0, 1e-9);
    EXPECT_NEAR(v.hit[0].second, 8.0, 1e-9);
    std::vector<std::uint8_t> bytes(8, 0);
    std::uint64_t rng = 1;
    EXPECT_GT(interference::garble(bytes, v, rng), 0u);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i] != 0, i >= 5) << i;
    }
    // One that started first: the receiver followed it.
    EXPECT_TRUE(interference::judge(f, rate, header, {{1, 50'000, 900'000, -65}}).lost);
    // Together, but the other came first on the air.
    EXPECT_TRUE(interference::judge(f, rate, header, {{1, 100'000, 900'000, -65}}).lost);
    // Much stronger, though later: it takes the receiver.
    EXPECT_TRUE(interference::judge(f, rate, header, {{3, 900'000, 2'000'000, -45}}).lost);
    // Overlapping only the header: the sync word is lost.
    EXPECT_TRUE(interference::judge(f, rate, header, {{3, 200'000, 300'000, -60}}).lost);
    // Not overlapping at all.
    EXPECT_FALSE(interference::judge(f, rate, header, {{3, 1'140'000, 1'200'000, -50}}).collided);
}

}  // namespace
