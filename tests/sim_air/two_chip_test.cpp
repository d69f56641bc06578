// Chip models on the medium, each driven through its SPI side with the
// firmware's start-up configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "chip_host.h"
#include "sim/air.h"
#include "sim/si4438.h"
#include "startup_config.h"

namespace {

using chiptest::Bytes;
using chiptest::ChipHost;
using sim::ChipState;
using sim::kMs;
using sim::kUs;

/// A board: its own kernel (optionally shared), a chip and a protocol helper.
struct Radio {
    Radio(sim::Air &air, const std::string &name, sim::Kernel *shared = nullptr)
        : own(shared ? nullptr : std::make_unique<sim::Kernel>()),
          k(shared ? *shared : *own),
          chip(k),
          host(k, chip) {
        host.configure(chiptest::kStartupList);
        host.load(chiptest::kRate500kList);
        host.set_frequency(433e6);
        chip.join(air, name);
    }
    std::unique_ptr<sim::Kernel> own;
    sim::Kernel &k;
    sim::Si4438 chip;
    ChipHost host;
};

class TwoChips : public ::testing::Test {
  protected:
    /// Send from a, run until the air has decided, return b's delivery.
    const sim::AirDelivery &send(const Bytes &payload) {
        const std::size_t n = air.log().size();
        a.host.send(payload);
        k.advance_by(5 * kMs);
        EXPECT_EQ(air.log().size(), n + 1);
        return air.log().back().deliveries.at(0);
    }

    /// A third chip in receive, changed by `change`, hears a's next packet:
    /// its delivery's fate.
    std::string fate_at_changed_receiver(const std::string &what,
                                         const std::function<void(ChipHost &)> &change,
                                         std::unique_ptr<Radio> &rx) {
        rx = std::make_unique<Radio>(air, "rx " + what, &k);
        change(rx->host);
        rx->host.start_rx();
        a.host.send({1, 2, 3});
        k.advance_by(20 * kMs);
        const auto &ds = air.log().back().deliveries;
        const auto it = std::find_if(ds.begin(), ds.end(), [&](const sim::AirDelivery &d) {
            return d.receiver == rx->chip.name();
        });
        return it == ds.end() ? std::string("(no delivery)") : it->fate;
    }

    sim::Kernel k;
    sim::Air air{11};
    Radio a{air, "a", &k};
    Radio b{air, "b", &k};
};

TEST_F(TwoChips, PacketArrivesByteExact) {
    Bytes payload;
    for (int i = 0; i < 63; ++i) {
        payload.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    }
    b.host.start_rx();
    const sim::AirDelivery &d = send(payload);
    EXPECT_EQ(d.fate, "received");
    const sim::AirFrame &f = air.log().back().frame;
    EXPECT_EQ(f.airtime, 1'216'000u) << "(8 + 2 + 1 + 63 + 2) bytes at 500 kbit/s";
    EXPECT_EQ(f.bytes.size(), 66u);
    EXPECT_EQ(f.bytes, chiptest::air_packet(payload));
    EXPECT_NEAR(f.carrier_hz, 433e6, 15);
    EXPECT_DOUBLE_EQ(f.power_dbm, 20.0);
    // The receiver holds the payload (no length byte), PACKET_RX, READY, nIRQ low.
    EXPECT_EQ(b.chip.state(), ChipState::Ready);
    EXPECT_EQ(b.chip.ph_pend() & 0x10, 0x10);
    EXPECT_FALSE(b.chip.nirq_high());
    EXPECT_EQ(b.host.fifo_info(), (Bytes{63, 64}));
    EXPECT_EQ(b.host.read_rx_fifo(63), payload);
    // The sender got PACKET_SENT and went back to READY.
    EXPECT_EQ(a.chip.ph_pend() & 0x20, 0x20);
    EXPECT_EQ(a.chip.state(), ChipState::Ready);
    // LATCH_RSSI: 20 dBm - 25.2 dB at 1 m = -5.2 dBm, above the top of the scale.
    EXPECT_EQ(b.host.cmd({0x22, 0x00}, 8)[3], 255);
}

TEST_F(TwoChips, ACarrierOffTheReceiversIsLostBeyondItsFilterAndAfcDegradedNearTheirEdge) {
    // 500 kbit/s, 250 kHz deviation: a 1.1 MHz channel filter, the AFC
    // pulling in 125 kHz. 200 kHz off is received, with 4 dB less margin;
    // 500 kHz off is lost, however strong.
    struct Case {
        double offset_hz;
        double path_loss_db;
        unsigned min_received, max_received;
        const char *other_fate;  ///< what the frames not received come to
    };
    const double s = sim::Air::sensitivity_dbm(500e3);
    const double near = 20.0 - (s + 3.0);  // 3 dB above sensitivity on the carrier
    const Case cases[] = {
        {0, near, 19, 20, "crc_error"},   {200e3, near, 0, 12, "crc_error"},
        {200e3, 40, 20, 20, "crc_error"},  // strong: the margin lost does not matter
        {500e3, near, 0, 0, "mismatch"},  {500e3, 40, 0, 0, "mismatch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset_hz << " Hz off, " << c.path_loss_db << " dB");
        air.set_link("a", "b", sim::LinkParams{1.0, c.path_loss_db, 0.0, 0.0});
        b.host.set_frequency(433e6 + c.offset_hz);
        unsigned received = 0;
        for (int i = 0; i < 20; ++i) {
            b.host.start_rx();
            const sim::AirDelivery &d = send(Bytes(40, static_cast<std::uint8_t>(i)));
            if (d.fate == "received") {
                ++received;
            } else if (std::string(c.other_fate) == "mismatch") {
                EXPECT_EQ(d.fate, "mismatch");
            } else {
                EXPECT_TRUE(d.fate == "crc_error" || d.fate == "too_weak" || d.fate == "invalid")
                    << d.fate;
            }
            b.host.fifo_info(0x02);
            b.host.int_status();
        }
        EXPECT_GE(received, c.min_received);
        EXPECT_LE(received, c.max_received);
    }
}

TEST_F(TwoChips, MismatchedSettingsAreNotReceived) {
    struct Case {
        const char *what;
        std::function<void(ChipHost &)> change;
    };
    const Case cases[] = {
        {"rate 9.6 kbit/s", [](ChipHost &h) { h.load(chiptest::kStartupList); }},
        {"carrier 434 MHz", [](ChipHost &h) { h.set_frequency(434e6); }},
        {"sync word 2D D4",
         [](ChipHost &h) {
             h.set_property(0x11, 0x00, {0x01, 0x2D, 0xD4});
         }},
        {"one-byte sync word", [](ChipHost &h) { h.set_property(0x11, 0x00, {0x00}); }},
        {"OOK", [](ChipHost &h) { h.set_property(0x20, 0x00, {0x01}); }},
        {"2FSK", [](ChipHost &h) { h.set_property(0x20, 0x00, {0x02}); }},
        {"deviation halved",
         [](ChipHost &h) {
             h.set_property(0x20, 0x0A, {0x00, 0x22, 0x22});
         }},
        {"Manchester", [](ChipHost &h) { h.set_property(0x20, 0x01, {0x80}); }},
        // The receiver's own bit clock recovery set for 250 kbit/s, its
        // transmit rate left at 500 kbit/s.
        {"receive rate 250 kbit/s",
         [](ChipHost &h) {
             h.set_property(0x20, 0x24, {0x04, 0x44, 0x44});
         }},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Radio> rx;
        EXPECT_EQ(fate_at_changed_receiver(c.what, c.change, rx), "mismatch") << c.what;
        EXPECT_EQ(rx->chip.state(), ChipState::Rx) << c.what;
        EXPECT_TRUE(rx->chip.rx_fifo().empty()) << c.what;
        EXPECT_EQ(rx->chip.ph_pend(), 0) << c.what;
    }
}

TEST_F(TwoChips, SettingsThatDoNotStopTheLink) {
    // What the receiver does not need to share with the sender.
    struct Case {
        const char *what;
        std::function<void(ChipHost &)> change;
    };
    const Case cases[] = {
        {"deviation 10 % higher",
         [](ChipHost &h) {
             h.set_property(0x20, 0x0A, {0x00, 0x4B, 0x4B});
         }},
        // The receive side's rate is its own bit clock recovery, not MODEM_DATA_RATE.
        {"transmit rate 250 kbit/s",
         [](ChipHost &h) {
             h.set_property(0x20, 0x03, {0x26, 0x25, 0xA0});
         }},
        {"preamble of 3 bytes (24 bits)", [](ChipHost &h) { h.set_property(0x10, 0x00, {3}); }},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Radio> rx;
        EXPECT_EQ(fate_at_changed_receiver(c.what, c.change, rx), "received") << c.what;
    }
}

TEST_F(TwoChips, PreambleShorterThanTheReceiversThresholdIsNotHeard) {
    // The loaded configuration asks for 20 bits of preamble (PREAMBLE_CONFIG_STD_1).
    struct Case {
        std::uint8_t bytes;
        const char *fate;
    };
    for (const Case &c : {Case{1, "no_preamble"}, Case{2, "no_preamble"}, Case{3, "received"},
                          Case{8, "received"}}) {
        a.host.set_property(0x10, 0x00, {c.bytes});
        b.host.start_rx();
        const sim::AirDelivery &d = send({1, 2, 3});
        EXPECT_EQ(d.fate, c.fate) << int{c.bytes} << " preamble bytes";
        EXPECT_EQ(air.log().back().frame.preamble_bits, 8U * c.bytes);
    }
}

TEST_F(TwoChips, WhiteningOrFieldCodingOnOneSideOnlyGivesScrambledBytes) {
    // Field 2 (the payload) whitened, or Manchester-coded, by the sender only:
    // the receiver finds the sync word and reads scrambled bytes, which the
    // CRC it checks rejects. Both sides alike: the packet arrives.
    struct Case {
        std::uint8_t a_field2, b_field2;
        const char *fate;
    };
    const Case cases[] = {{0x02, 0x00, "crc_error"},
                          {0x00, 0x02, "crc_error"},
                          {0x01, 0x00, "crc_error"},
                          {0x02, 0x02, "received"}};
    for (const Case &c : cases) {
        // Field 2 checks the CRC on receive; field 2's length is the packet's.
        for (Radio *r : {&a, &b}) {
            r->host.set_field2_crc(0x2A);
        }
        a.host.set_field2_config(c.a_field2);
        b.host.set_field2_config(c.b_field2);
        b.host.start_rx();
        const sim::AirDelivery &d = send({9, 8, 7, 6, 5, 4, 3, 2, 1});
        if (d.fate == "invalid") {
            // A scrambled length byte beyond the field's maximum: also never a packet.
            EXPECT_STRNE(c.fate, "received");
        } else {
            EXPECT_EQ(d.fate, c.fate) << std::hex << int{c.a_field2} << " " << int{c.b_field2};
        }
        EXPECT_EQ(b.chip.ph_pend() & 0x10, std::string(c.fate) == "received" ? 0x10 : 0x00);
        b.host.int_status();
    }
}

TEST_F(TwoChips, ReceiverChecksTheCrcWithItsOwnSettings) {
    // The same CRC engine on both sides, or another polynomial or seed at the receiver.
    struct Case {
        std::uint8_t b_crc_config;
        const char *fate;
    };
    for (const Case &c :
         {Case{0x84, "received"}, Case{0x85, "crc_error"}, Case{0x04, "crc_error"}}) {
        for (Radio *r : {&a, &b}) {
            r->host.set_field2_crc(0x2A);
        }
        b.host.set_property(0x12, 0x00, {c.b_crc_config});
        b.host.start_rx();
        EXPECT_EQ(send({0x10, 0x20, 0x30}).fate, c.fate) << std::hex << int{c.b_crc_config};
        b.host.int_status();
    }
}

TEST_F(TwoChips, TheStartUpListChecksTheCrcOnReceive) {
    // The firmware's own list, as loaded: the field split with CHECK_CRC on
    // the receive side, so a damaged payload is a CRC error, not a packet.
    EXPECT_EQ(b.chip.property(0x12, 0x06) & 0x80, 0x80);
    EXPECT_EQ(b.chip.property(0x12, 0x28), 0x2A);
    b.host.start_rx(0x08);
    b.chip.fault_corrupt_next_rx();
    EXPECT_EQ(send({10, 20, 30, 40}).fate, "crc_error");
    EXPECT_EQ(b.chip.ph_pend() & 0x18, 0x08);
}

TEST_F(TwoChips, CorruptedFrameFailsOnlyWhereCrcIsChecked) {
    struct Case {
        std::uint8_t field2_crc;
        const char *fate;
        std::uint8_t pend;
        ChipState after;
    };
    const Case cases[] = {
        {0x22, "received", 0x10, ChipState::Ready},  // CRC sent, not checked
        {0x2A, "crc_error", 0x08, ChipState::Rx},    // the start-up list: checked; listen again
    };
    for (const Case &c : cases) {
        b.host.set_field2_crc(c.field2_crc);
        b.host.start_rx(0x08);
        b.chip.fault_corrupt_next_rx();
        const sim::AirDelivery &d = send({10, 20, 30, 40});
        EXPECT_EQ(d.fate, c.fate) << std::hex << int{c.field2_crc};
        EXPECT_EQ(b.chip.ph_pend() & 0x18, c.pend) << std::hex << int{c.field2_crc};
        EXPECT_EQ(b.chip.state(), c.after) << std::hex << int{c.field2_crc};
        // Either way the bytes stay in the FIFO until the host resets it.
        EXPECT_EQ(b.chip.rx_fifo().size(), 4u);
        EXPECT_NE(b.chip.rx_fifo(), (Bytes{10, 20, 30, 40}));
    }
    // The same check on a clean frame passes.
    b.host.start_rx();
    EXPECT_EQ(send({10, 20, 30, 40}).fate, "received");
    EXPECT_EQ(b.chip.rx_fifo(), (Bytes{10, 20, 30, 40}));
}

TEST_F(TwoChips, BitErrorsOnTheLinkFailTheCrc) {
    air.set_link("a", "b", sim::LinkParams{1.0, -1, 0.0, 0.002});
    b.host.set_field2_crc(0x2A);
    unsigned crc_errors = 0, received = 0;
    for (int i = 0; i < 20; ++i) {
        b.host.start_rx();
        const sim::AirDelivery &d = send(Bytes(40, static_cast<std::uint8_t>(i)));
        if (d.bit_errors > 0) {
            EXPECT_EQ(d.fate, "crc_error");
            ++crc_errors;
        } else {
            EXPECT_EQ(d.fate, "received");
            ++received;
        }
    }
    EXPECT_GT(crc_errors, 0u);
    EXPECT_GT(received, 0u);  // (1 - 0.002)^344: about half the frames come through clean
}

TEST_F(TwoChips, ReceiverMustListenForTheWholeFrame) {
    // Leaves RX mid-frame (and comes back).
    b.host.start_rx();
    a.host.send(Bytes(63, 0x11));
    k.advance_by(400 * kUs);
    b.host.cmd({0x34, 0x03});
    b.host.cmd({0x34, 0x08});
    k.advance_by(5 * kMs);
    EXPECT_EQ(air.log().back().deliveries.at(0).fate, "not_listening");
    EXPECT_TRUE(b.chip.rx_fifo().empty());
    // Enters RX after the frame began.
    b.host.cmd({0x34, 0x03});
    a.host.send(Bytes(63, 0x22));
    k.advance_by(200 * kUs);
    b.host.cmd({0x34, 0x08});
    k.advance_by(5 * kMs);
    EXPECT_EQ(air.log().back().deliveries.at(0).fate, "not_listening");
    EXPECT_EQ(b.chip.state(), ChipState::Rx);
}

TEST_F(TwoChips, TransmitterCutShort) {
    b.host.start_rx();
    a.host.send(Bytes(63, 0x33));
    k.advance_by(300 * kUs);
    a.host.cmd({0x34, 0x03});
    k.advance_by(5 * kMs);
    EXPECT_TRUE(air.log().back().aborted);
    EXPECT_EQ(air.log().back().deliveries.at(0).fate, "aborted");
    EXPECT_EQ(a.chip.ph_pend() & 0x20, 0) << "no PACKET_SENT for an aborted packet";
}

TEST_F(TwoChips, CollisionAndCapture) {
    Radio c(air, "c", &k);
    b.host.set_field2_crc(0x2A);
    b.host.start_rx(0x08);  // listen on after the CRC error
    // Equal power from 1 m: a's frame is corrupted by c's, which the receiver cannot follow.
    a.host.send(Bytes(40, 0x44));
    k.advance_by(100 * kUs);
    c.host.send(Bytes(40, 0x55));
    k.advance_by(5 * kMs);
    const auto &log = air.log();
    ASSERT_GE(log.size(), 2u);
    const auto fate_at_b = [&](const sim::AirLogEntry &e) {
        for (const auto &d : e.deliveries) {
            if (d.receiver == "b") {
                return d.fate;
            }
        }
        return std::string("none");
    };
    EXPECT_EQ(fate_at_b(log[log.size() - 2]), "collision");
    EXPECT_EQ(fate_at_b(log[log.size() - 1]), "collision");
    EXPECT_EQ(b.chip.ph_pend() & 0x18, 0x08) << "the followed frame failed its CRC";
    EXPECT_EQ(b.chip.state(), ChipState::Rx);

    // a 300 m away (about 75 dB of path loss) is 10 dB below c: c's frame captures.
    air.set_link("a", "b", sim::LinkParams{300.0});
    b.host.start_rx();
    a.host.send(Bytes(40, 0x44));
    k.advance_by(100 * kUs);
    c.host.send(Bytes(40, 0x55));
    k.advance_by(5 * kMs);
    EXPECT_EQ(fate_at_b(log[log.size() - 2]), "collision");
    EXPECT_EQ(fate_at_b(log[log.size() - 1]), "received");
    EXPECT_EQ(b.chip.rx_fifo(), Bytes(40, 0x55));
}

TEST_F(TwoChips, ContinuousWaveJamsTheChannel) {
    Radio c(air, "c", &k);
    c.host.set_property(0x20, 0x00, {0x10});  // CW, as the firmware's CW mode writes it
    c.host.cmd({0x34, 0x07});
    ASSERT_EQ(c.chip.state(), ChipState::Tx);
    b.host.start_rx();
    const sim::AirDelivery &jammed = send({1, 2, 3});
    EXPECT_EQ(jammed.fate, "collision");
    EXPECT_TRUE(b.chip.rx_fifo().empty()) << "the receiver was held by the carrier";
    c.host.cmd({0x34, 0x03});
    const sim::AirLogEntry &carrier = air.log()[air.log().size() - 2];
    EXPECT_TRUE(carrier.frame.cw);
    EXPECT_EQ(carrier.frame.sender, "c");
    EXPECT_GT(carrier.frame.airtime, 5 * kMs);
    EXPECT_LT(carrier.frame.airtime, sim::kNever);
    b.host.start_rx();
    EXPECT_EQ(send({4, 5, 6}).fate, "received");
}

TEST_F(TwoChips, FarNodeHearsNothing) {
    Radio far(air, "far", &k);
    air.set_link("a", "far", sim::LinkParams{50'000.0});  // 119 dB at 433 MHz
    far.host.start_rx();
    b.host.start_rx();
    a.host.send({1, 2, 3});
    k.advance_by(5 * kMs);
    for (const auto &d : air.log().back().deliveries) {
        EXPECT_EQ(d.fate, d.receiver == "far" ? "too_weak" : "received") << d.receiver;
    }
    EXPECT_TRUE(far.chip.rx_fifo().empty());
    EXPECT_TRUE(far.chip.nirq_high());
}

TEST_F(TwoChips, RssiWhileAFrameIsOnTheAir) {
    air.set_link("a", "b", sim::LinkParams{1.0, 90.0});  // -70 dBm at b
    b.host.start_rx();
    a.host.send(Bytes(63, 0x66));
    k.advance_by(500 * kUs);
    ASSERT_EQ(a.chip.state(), ChipState::Tx);
    // 2 * (-70 + 64 + 70) = 128.
    EXPECT_EQ(b.host.cmd({0x22, 0x00}, 8)[2], 128);
    k.advance_by(5 * kMs);
    EXPECT_EQ(b.chip.state(), ChipState::Ready);
    EXPECT_EQ(b.host.cmd({0x22, 0x00}, 8)[3], 128) << "latched at the packet";
}

/// A carrier from a transmitter that is not a node, on for `airtime`.
sim::AirFrame carrier(sim::Time start, sim::Time airtime, double offset_hz = 0) {
    sim::AirFrame f;
    f.sender = "jammer";
    f.cw = true;
    f.start = start;
    f.airtime = airtime;
    f.carrier_hz = 433e6 + offset_hz;
    f.power_dbm = 0;
    return f;
}

class RssiAt9600 : public TwoChips {
  protected:
    void SetUp() override {
        // The start-up list's 9.6 kbit/s: four bit periods are 416.7 us.
        b.host.load(chiptest::kStartupList);
        b.host.set_frequency(433e6);
        air.set_link("jammer", "b", sim::LinkParams{1.0, 80.0});  // -80 dBm at b
        b.host.start_rx();
        k.advance_by(1 * kMs);
    }
    /// 2 * (dBm + 64 + 70): -125 dBm (noise) = 18, -80 dBm = 108.
    static constexpr int kNoise = 18, kJam = 108;
};

TEST_F(RssiAt9600, CurrentRssiAveragesOverFourBitPeriods) {
    const sim::Time t0 = k.now() + 100 * kUs;
    air.inject(carrier(t0, 5 * kMs), k);
    struct Case {
        sim::Time after_start;
        int raw;
    };
    // Half the window on: -80 dBm - 3 dB = 102.
    const Case cases[] = {{0, kNoise},     {208'333, 102},           {417 * kUs, kJam},
                          {3 * kMs, kJam}, {5 * kMs + 208'333, 102}, {6 * kMs, kNoise}};
    for (const Case &c : cases) {
        k.advance_to(t0 + c.after_start);
        EXPECT_NEAR(b.chip.current_rssi(), c.raw, 1) << c.after_start;
    }
}

TEST_F(RssiAt9600, ThresholdStatusFollowsTheAirAndLatchesPending) {
    b.host.set_property(0x20, 0x4A, {60});  // MODEM_RSSI_THRESH
    const sim::Time t0 = k.now() + 100 * kUs;
    air.inject(carrier(t0, 5 * kMs), k);
    Bytes r = b.host.cmd({0x22, 0xFF}, 8);
    EXPECT_EQ(r[1] & 0x08, 0) << "quiet channel";
    EXPECT_EQ(r[0] & 0x08, 0);
    k.advance_to(t0 + 1 * kMs);
    r = b.host.cmd({0x22, 0xFF}, 8);
    EXPECT_NEAR(r[2], kJam, 1);
    EXPECT_EQ(r[1] & 0x08, 0x08) << "above the threshold";
    EXPECT_EQ(r[0] & 0x08, 0x08) << "and latched";
    k.advance_to(t0 + 7 * kMs);
    r = b.host.cmd({0x22, 0xF7}, 8);  // clears the RSSI pending bit
    EXPECT_NEAR(r[2], kNoise, 1);
    EXPECT_EQ(r[1] & 0x08, 0) << "the carrier is gone";
    EXPECT_EQ(r[0] & 0x08, 0x08) << "pending until cleared";
    EXPECT_EQ(b.host.cmd({0x22, 0xFF}, 8)[0] & 0x08, 0);
}

TEST_F(RssiAt9600, NextChannelCarrierShowsThroughTheChannelFilter) {
    // 9.6 kbit/s, deviation 4.8 kHz: 25 kHz off is the next channel, 50 dB down.
    air.set_link("jammer", "b", sim::LinkParams{1.0, 40.0});  // -40 dBm at b
    air.inject(carrier(k.now(), 5 * kMs, 25e3), k);
    k.advance_by(1 * kMs);
    EXPECT_NEAR(b.chip.current_rssi(), 88, 1) << "-40 dBm - 50 dB = -90 dBm";
    air.inject(carrier(k.now(), 5 * kMs, 200e3), k);
    k.advance_by(1 * kMs);
    EXPECT_NEAR(b.chip.current_rssi(), 88, 1) << "a carrier far off adds nothing";
}

TEST_F(TwoChips, ModemStatusReadKeepsPendingPacketEvents) {
    b.host.start_rx();
    ASSERT_EQ(send({1, 2, 3}).fate, "received");
    ASSERT_EQ(b.chip.ph_pend() & 0x10, 0x10);
    ASSERT_FALSE(b.chip.nirq_high());
    // GET_MODEM_STATUS clearing all of its own group, with and without the mask byte.
    b.host.cmd({0x22, 0x00}, 8);
    b.host.cmd({0x22}, 8);
    EXPECT_EQ(b.chip.ph_pend() & 0x10, 0x10) << "PACKET_RX still pending";
    EXPECT_FALSE(b.chip.nirq_high()) << "nIRQ still low";
    EXPECT_EQ(b.host.int_status()[2] & 0x10, 0x10);
}

TEST_F(TwoChips, ForeignTransmitterSetUpLikeAChipIsReceived) {
    // What a foreign transmitter sends: a's frame settings, the bytes a
    // receiver configured as a takes as a good packet.
    for (const std::uint8_t field2_crc : {0x22, 0x2A}) {  // CRC sent only, or also checked
        for (Radio *r : {&a, &b}) {
            r->host.set_field2_crc(field2_crc);
        }
        const Bytes payload{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
        EXPECT_EQ(a.chip.packet_for(payload), chiptest::air_packet(payload));
        b.host.start_rx();
        sim::AirFrame f = a.chip.air_frame_template();
        f.sender = "foreign";
        f.bytes = a.chip.packet_for(payload);
        EXPECT_EQ(f.preamble_bits, 64U);
        EXPECT_EQ(f.sync, (Bytes{0xB4, 0x2B}));
        air.inject(f, k);
        k.advance_by(5 * kMs);
        for (const sim::AirDelivery &d : air.log().back().deliveries) {
            EXPECT_EQ(d.fate, d.receiver == "b" ? "received" : "not_listening") << d.receiver;
        }
        EXPECT_EQ(b.chip.rx_fifo(), payload);
        b.host.fifo_info(0x02);
        b.host.int_status();
    }
}

TEST(AirLockstep, BoardsOnTheirOwnKernels) {
    sim::Air air;
    Radio a(air, "a");
    Radio b(air, "b");
    b.host.start_rx();
    // Bring both clocks together, then run them in steps shorter than the decision delay.
    sim::Time t = std::max(a.k.now(), b.k.now());
    a.k.advance_to(t);
    b.k.advance_to(t);
    a.host.send({9, 8, 7});
    for (int i = 0; i < 200; ++i) {
        t = std::max(a.k.now(), b.k.now()) + 50 * kUs;
        a.k.advance_to(t);
        b.k.advance_to(t);
    }
    ASSERT_EQ(air.log().size(), 1u);
    EXPECT_EQ(air.log()[0].deliveries.at(0).fate, "received");
    EXPECT_EQ(b.chip.rx_fifo(), (Bytes{9, 8, 7}));
    EXPECT_FALSE(b.chip.nirq_high());
}

}  // namespace
