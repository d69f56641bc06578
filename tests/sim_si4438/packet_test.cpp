// The packet handler under the configurations a driver may load: CRC
// polynomials and seeds against catalogued check values, the length field
// in or out of the FIFO, lengths the variable field cannot hold.
#include <gtest/gtest.h>

#include "chip_host.h"
#include "startup_config.h"

namespace {

using chiptest::Bytes;
using chiptest::ChipHost;
using sim::ChipState;
using sim::kMs;

const Bytes kCheck{'1', '2', '3', '4', '5', '6', '7', '8', '9'};

class ChipPacket : public ::testing::Test {
  protected:
    void SetUp() override {
        host.configure(chiptest::kStartupList);
        host.load(chiptest::kRate500kList);
        host.set_frequency(433e6);
        chip.join(air, "chip");
    }
    Bytes transmit(const Bytes &payload) {
        host.send(payload);
        k.advance_by(5 * kMs);
        EXPECT_TRUE(chip.last_tx_frame().has_value());
        return chip.last_tx_frame()->bytes;
    }
    /// A frame as the remote end sends it, into the chip's receiver.
    std::string receive(const Bytes &after_sync) {
        host.start_rx();
        sim::AirFrame f;
        f.sender = "remote";
        f.carrier_hz = chip.carrier_hz();
        f.bit_rate = chip.bit_rate();
        f.deviation_hz = chip.deviation_hz();
        f.power_dbm = 0;
        f.sync = {0xB4, 0x2B};
        f.bytes = after_sync;
        air.inject(f, k);
        k.advance_by(5 * kMs);
        return air.log().back().deliveries.at(0).fate;
    }

    sim::Kernel k;
    sim::Air air;
    sim::Si4438 chip{k};
    ChipHost host{k, chip};
};

TEST_F(ChipPacket, CrcMatchesCatalogueCheckValues) {
    struct Case {
        const char *name;
        std::uint8_t crc_config, pkt_config1;
        Bytes check;
    };
    // Field 1 (the length) starts the CRC but is not covered, so the CRC is
    // over the nine payload bytes only.
    const Case cases[] = {
        {"CRC-16/CMS (0x8005, seed FFFF)", 0x84, 0x02, {0xAE, 0xE7}},
        {"CRC-16/XMODEM (0x1021, seed 0)", 0x05, 0x02, {0x31, 0xC3}},
        {"CRC-16/IBM-3740 (0x1021, seed FFFF)", 0x85, 0x02, {0x29, 0xB1}},
        {"same, low byte first", 0x85, 0x00, {0xB1, 0x29}},
        {"CRC-32/MPEG-2", 0x87, 0x02, {0x03, 0x76, 0xE6, 0xE7}},
        {"CRC-32/BZIP2 (inverted)", 0x87, 0x06, {0xFC, 0x89, 0x19, 0x18}},
        {"no CRC", 0x80, 0x02, {}},
    };
    host.set_property(0x12, 0x10, {0x80});
    for (const Case &c : cases) {
        host.set_property(0x12, 0x00, {c.crc_config});
        host.set_property(0x12, 0x06, {c.pkt_config1});
        Bytes want{9};
        want.insert(want.end(), kCheck.begin(), kCheck.end());
        want.insert(want.end(), c.check.begin(), c.check.end());
        EXPECT_EQ(transmit(kCheck), want) << c.name;
    }
}

TEST_F(ChipPacket, StartUpLayoutCoversLengthAndPayload) {
    EXPECT_EQ(transmit(kCheck), chiptest::air_packet(kCheck));
    EXPECT_EQ(transmit({}), chiptest::air_packet({})) << "an empty payload still carries its CRC";
}

TEST_F(ChipPacket, ReceiveLayouts) {
    struct Case {
        const char *what;
        std::uint8_t pkt_len, field2_crc;
        Bytes air;
        const char *fate;
        Bytes fifo;
        ChipState after;
    };
    Bytes bad_crc = chiptest::air_packet({1, 2, 3});
    bad_crc.back() ^= 0x40;
    Bytes too_long = chiptest::air_packet(Bytes(64, 0x77));
    const Case cases[] = {
        {"start-up layout",
         0x22,
         0x22,
         chiptest::air_packet({1, 2, 3}),
         "received",
         {1, 2, 3},
         ChipState::Ready},
        {"length byte kept in the FIFO",
         0x2A,
         0x22,
         chiptest::air_packet({1, 2, 3}),
         "received",
         {3, 1, 2, 3},
         ChipState::Ready},
        {"bad CRC, not checked", 0x22, 0x22, bad_crc, "received", {1, 2, 3}, ChipState::Ready},
        {"bad CRC, checked", 0x22, 0x2A, bad_crc, "crc_error", {1, 2, 3}, ChipState::Rx},
        {"64 bytes for a 63-byte field", 0x22, 0x2A, too_long, "invalid", {}, ChipState::Rx},
        {"frame shorter than its length",
         0x22,
         0x2A,
         Bytes{10, 1, 2},
         "invalid",
         {},
         ChipState::Rx},
    };
    for (const Case &c : cases) {
        host.set_property(0x12, 0x08, {c.pkt_len});
        host.set_property(0x12, 0x14, {c.field2_crc});
        host.int_status();
        EXPECT_EQ(receive(c.air), c.fate) << c.what;
        EXPECT_EQ(chip.rx_fifo(), c.fifo) << c.what;
        EXPECT_EQ(chip.state(), c.after) << c.what;
        const std::uint8_t want_pend = std::string(c.fate) == "received"    ? 0x10
                                       : std::string(c.fate) == "crc_error" ? 0x08
                                                                            : 0x00;
        EXPECT_EQ(chip.ph_pend() & 0x18, want_pend) << c.what;
    }
}

TEST_F(ChipPacket, StartRxWithALengthTakesOneField) {
    host.int_status();
    host.fifo_info(0x02);
    host.cmd({0x32, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x08});
    sim::AirFrame f;
    f.sender = "remote";
    f.carrier_hz = chip.carrier_hz();
    f.bit_rate = chip.bit_rate();
    f.deviation_hz = chip.deviation_hz();
    f.sync = {0xB4, 0x2B};
    f.bytes = {9, 8, 7, 6, 5, 4, 3};
    air.inject(f, k);
    k.advance_by(5 * kMs);
    EXPECT_EQ(air.log().back().deliveries.at(0).fate, "received");
    EXPECT_EQ(chip.rx_fifo(), (Bytes{9, 8, 7, 6, 5}));
}

TEST_F(ChipPacket, TxFifoUnderflowSendsZerosAndFlags) {
    host.int_status();
    host.fifo_info(0x01);
    host.write_tx_fifo({5, 1, 2});  // says 5, holds 2
    host.cmd({0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    k.advance_by(5 * kMs);
    ASSERT_TRUE(chip.last_tx_frame().has_value());
    const Bytes &b = chip.last_tx_frame()->bytes;
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{5, 1, 2, 0, 0, 0}));
    EXPECT_EQ(chip.chip_pend() & 0x20, 0x20);
}

TEST_F(ChipPacket, SdoGivenAnotherFunctionStopsDrivingMiso) {
    host.int_status();
    ASSERT_TRUE(host.wait_cts());
    host.frame({0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});  // SDO tristate
    // Every read now floats high: even a busy chip seems to show CTS.
    EXPECT_EQ(host.frame({0x44, 0x00, 0x00}), (Bytes{0xFF, 0xFF, 0xFF}));
    k.advance_by(1 * kMs);
    host.frame({0x12, 0x10, 0x01, 0x00});
    k.advance_by(1 * kMs);
    EXPECT_EQ(host.frame({0x44, 0x00, 0x00}), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(chip.chip_pend() & 0x08, 0) << "the commands themselves still work";
    EXPECT_EQ(chip.property(0x10, 0x00), 0x08);
}

}  // namespace
