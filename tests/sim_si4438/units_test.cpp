// The chip model's units on their own: the property store, the RF decoding,
// the interrupt status and nIRQ, the SPI frames and the command buffer.
#include <gtest/gtest.h>

#include "sim/si4438/interrupts.h"
#include "sim/si4438/properties.h"
#include "sim/si4438/rf.h"
#include "sim/si4438/spi_transport.h"

namespace {

using namespace sim::si4438;  // NOLINT(google-build-using-namespace)

TEST(PropertyStore, ResetValuesRangesAndWideReads) {
    PropertyStore p;
    EXPECT_EQ(p.get(kIntCtl, 0x00), 0x04);  // INT_CTL_ENABLE: CHIP
    EXPECT_EQ(p.get(kSync, 0x01), 0x2D);
    EXPECT_EQ(p.group_size(kPkt), 0x40u);
    EXPECT_EQ(p.group_size(0x77), 0u);
    const std::uint8_t v[3] = {0x12, 0x34, 0x56};
    EXPECT_TRUE(p.set(kFreqControl, 0x01, v, 3));
    EXPECT_EQ(p.get24(kFreqControl, 0x01), 0x123456u);
    EXPECT_EQ(p.get16(kFreqControl, 0x02), 0x3456u);
    EXPECT_EQ(p.get(kFreqControl, 0x01, 3), (std::vector<std::uint8_t>{0x12, 0x34, 0x56}));
    // A range past the group's end or an unknown group writes nothing.
    EXPECT_FALSE(p.set(kFreqControl, 0x06, v, 3));
    EXPECT_EQ(p.get(kFreqControl, 0x06), 0x20);
    EXPECT_FALSE(p.set(0x77, 0, v, 1));
    EXPECT_TRUE(p.get(kFreqControl, 0x06, 3).empty());
    EXPECT_EQ(p.get(0x77, 0x00), 0);
    p.reset();
    EXPECT_EQ(p.get24(kFreqControl, 0x01), 0x080000u);
}

TEST(RfDecoding, CarrierRatesPowerAndRssiFromTheProperties) {
    PropertyStore p;
    const std::uint8_t band = 0x0A;
    ASSERT_TRUE(p.set(kModem, 0x51, &band, 1));
    const std::uint8_t fc[4] = {0x38, 0x0D, 0xDD, 0xDD};
    ASSERT_TRUE(p.set(kFreqControl, 0x00, fc, 4));
    EXPECT_NEAR(synth_unit_hz(p, 30e6), 7.5e6, 1e-6);
    EXPECT_NEAR(carrier_hz(p, 30e6, 0), 433.0e6, 20.0);
    // MODEM_DATA_RATE 0x4C4B40 (5 000 000) over oversampling 10, NCO clock the crystal.
    const std::uint8_t rate[7] = {0x4C, 0x4B, 0x40, 0x01, 0xC9, 0xC3, 0x80};
    ASSERT_TRUE(p.set(kModem, 0x03, rate, 7));
    EXPECT_NEAR(tx_bit_rate(p, 30e6), 500e3, 1.0);
    // The reset defaults' bit-clock recovery: 100 kbit/s.
    EXPECT_NEAR(rx_bit_rate(p, 30e6), 100e3, 100.0);
    EXPECT_DOUBLE_EQ(tx_power_dbm(p), 20.0);  // PA_PWR_LVL 0x7F
    const std::uint8_t lvl = 0;
    ASSERT_TRUE(p.set(kPa, 0x01, &lvl, 1));
    EXPECT_DOUBLE_EQ(tx_power_dbm(p), -40.0);
    EXPECT_EQ(rssi_raw(p, -134.0), 0);
    EXPECT_EQ(rssi_raw(p, -100.0), 68);
    EXPECT_EQ(rssi_raw(p, 0.0), 255);
    EXPECT_FALSE(cw_mode(p));
    const std::uint8_t cw = 0x10;  // 2FSK from the direct-mode source
    ASSERT_TRUE(p.set(kModem, 0x00, &cw, 1));
    EXPECT_TRUE(cw_mode(p));
    EXPECT_EQ(sync_word(p), (std::vector<std::uint8_t>{0x2D, 0xD4}));
}

TEST(Interrupts, EnablesNirqAndStatusBytes) {
    PropertyStore p;
    PendingInterrupts pend;
    pend.ph = kPhPacketRx;
    pend.chip = kChipCmdError;
    // Reset enables: only the CHIP group, only CHIP_READY.
    EXPECT_EQ(pend.int_pend(p), 0);
    EXPECT_FALSE(pend.asserted(p));
    const std::uint8_t en[4] = {0x01, 0x10, 0x00, 0x08};
    ASSERT_TRUE(p.set(kIntCtl, 0x00, en, 4));
    EXPECT_EQ(pend.int_pend(p), 0x05);  // PH and CHIP pending, enabled in their groups
    EXPECT_TRUE(pend.asserted(p));      // PH is enabled in INT_CTL_ENABLE
    pend.ph = 0;
    EXPECT_FALSE(pend.asserted(p));  // CHIP's bit is pending but its group is off
    EXPECT_EQ(pend.ph_status(true, false), kPhTxAlmostEmpty);
    EXPECT_EQ(pend.chip_status(true), kChipCmdError | kChipReady);
    pend.modem = kModemRssi | kModemSyncDetect;
    EXPECT_EQ(pend.modem_status(false), kModemSyncDetect);
    struct Case {
        bool asserted;
        std::uint8_t function;
        bool low;
    };
    for (const Case c : {Case{true, kNirqFunction, true}, Case{false, kNirqFunction, false},
                         Case{false, kDrive0Function, true}, Case{true, 3, false},
                         Case{true, 0x40 | kNirqFunction, true}}) {
        EXPECT_EQ(nirq_pin_low(c.asserted, c.function), c.low) << int{c.function};
    }
}

TEST(SpiFrames, LogsFramesAndGarblesATooFastClock) {
    SpiFrames spi(4);
    spi.open(10);
    EXPECT_EQ(spi.take_in(0x44, false), 0x44);
    EXPECT_EQ(spi.put_out(0xFF, false), 0xFF);
    EXPECT_TRUE(spi.close(20));
    EXPECT_FALSE(spi.close(30));  // no frame open
    ASSERT_EQ(spi.log().size(), 1u);
    EXPECT_EQ(spi.log()[0].start, 10);
    EXPECT_EQ(spi.log()[0].end, 20);
    // Too fast: each bit one place late in, one place early out.
    spi.open(40);
    EXPECT_EQ(spi.take_in(0x81, true), 0x40);  // frame starts with a 0 bit before it
    EXPECT_EQ(spi.take_in(0x00, true), 0x80);  // the previous byte's last bit comes first
    EXPECT_EQ(spi.put_out(0x80, true), 0x01);
    spi.close(50);
    for (int i = 0; i < 3; ++i) {
        spi.open(60 + i);
        spi.close(61 + i);
    }
    EXPECT_EQ(spi.log().size(), 3u);  // full at 4: the older half went
}

TEST(CommandBuffer, CtsThenTheReplyFromItsFirstByteInEveryFrame) {
    CommandBuffer b;
    b.accept(0);
    b.set_reply({0x11, 0x22});
    b.open_frame();
    EXPECT_EQ(b.poll(false), 0x00);  // busy: the rest reads 0
    EXPECT_EQ(b.reply_byte(), 0x00);
    b.open_frame();
    EXPECT_EQ(b.poll(true), 0xFF);
    EXPECT_EQ(b.reply_byte(), 0x11);
    EXPECT_EQ(b.reply_byte(), 0x22);
    EXPECT_EQ(b.reply_byte(), 0x00);  // past the reply
    b.open_frame();
    EXPECT_EQ(b.poll(true), 0xFF);
    EXPECT_EQ(b.reply_byte(), 0x11);  // read again from the start
    // CTS held back for three polls.
    b.accept(3);
    EXPECT_FALSE(b.would_show(true));
    b.open_frame();
    EXPECT_EQ(b.poll(true), 0x00);
    b.open_frame();
    EXPECT_EQ(b.poll(true), 0x00);
    EXPECT_TRUE(b.would_show(true));
    b.open_frame();
    EXPECT_EQ(b.poll(true), 0xFF);
}

}  // namespace
