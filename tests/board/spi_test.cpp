// The SPI master towards the transceiver, against a small device on SPI2.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "board_fixture.h"
#include "spi.h"
#include "stm32f4xx.h"
#include "stm32f4xx_spi.h"

namespace board_test {
namespace {

/// Records what the master sends and answers from a script (0x00 when it runs out).
class ScriptedDevice : public sim::SpiDevice {
  public:
    // Each call is one full-duplex frame, so it uses up one scripted byte whether the master is
    // sending or receiving. A script must therefore also hold an answer for every send that comes
    // before a receive.
    std::uint8_t exchange(std::uint8_t mosi, double /*sck_hz*/) override {
        mosi_.push_back(mosi);
        if (miso_.empty()) {
            return 0x00;
        }
        const std::uint8_t b = miso_.front();
        miso_.pop_front();
        return b;
    }
    // Appends behind answers not yet used, so repeated calls queue up in order.
    void answer(std::vector<std::uint8_t> bytes) {
        miso_.insert(miso_.end(), bytes.begin(), bytes.end());
    }
    [[nodiscard]] const std::vector<std::uint8_t> &received() const { return mosi_; }

  private:
    std::deque<std::uint8_t> miso_;
    std::vector<std::uint8_t> mosi_;
};

class SpiMaster : public VirtualMcu {
  protected:
    SpiMaster() {
        start_clock_and_tick();
        spi_init();
        mcu.spi2().attach(&device);
    }
    ScriptedDevice device;
};

TEST_F(SpiMaster, PortIsAMode0MsbFirstMasterAt6MHzOnPb13To15) {
    EXPECT_DOUBLE_EQ(mcu.spi2().sck_hz(), 6250000.0);
    const std::uint32_t cr1 = SPI2->CR1;
    EXPECT_EQ(cr1 & (SPI_CR1_CPOL | SPI_CR1_CPHA), 0U) << "mode 0";
    EXPECT_EQ(cr1 & SPI_CR1_LSBFIRST, 0U) << "MSB first";
    // With SSM set, the SSI bit stands in for the NSS pin. It has to be high, or the peripheral
    // sees a mode fault and drops out of master mode.
    EXPECT_EQ(cr1 & (SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_SPE),
              SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_SPE);
    // DFF clear means 8-bit frames; BIDIMODE and RXONLY clear mean full duplex, so every byte sent
    // also clocks one in.
    EXPECT_EQ(cr1 & (SPI_CR1_CRCEN | SPI_CR1_DFF | SPI_CR1_BIDIMODE | SPI_CR1_RXONLY), 0U);
    EXPECT_EQ(SPI2->CRCPR.read(), 7U);
    for (const int pin : {13, 14, 15}) {
        EXPECT_TRUE(mcu.gpio('B').routed(pin, 5)) << "PB" << pin << " on AF5 (SPI2)";
    }
}

TEST_F(SpiMaster, BytesGoOutAndComeInUnchangedOneFrameEach) {
    const std::vector<std::uint8_t> out = {0x01, 0x80, 0x3C, 0xA5, 0xFF, 0x00};
    // Four answers for six frames: the last two frames get 0x00 back.
    device.answer({0x12, 0x80, 0x01, 0xC3});
    const Time t0 = now();
    spi_send_byte(out[0]);
    const Time one_byte = now() - t0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        spi_send_byte(out[i]);
    }
    EXPECT_EQ(device.received(), out);
    // 8 clocks at 6.25 MHz: 1.28 us, plus a few register accesses.
    EXPECT_GE(one_byte, 1280 * kNs);
    EXPECT_LE(one_byte, 2 * kUs);
    EXPECT_EQ(mcu.spi2().bytes_exchanged(), out.size());
}

TEST_F(SpiMaster, ReceiveSendsTheFillerAndReturnsTheDevicesByte) {
    device.answer({0x81, 0x7E, 0x00, 0xFF});
    // A braced list is evaluated left to right, so the four receives run in the order written.
    const std::vector<std::uint8_t> got = {spi_recv_byte(), spi_recv_byte(), spi_recv_byte(),
                                           spi_recv_byte()};
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x81, 0x7E, 0x00, 0xFF}));
    EXPECT_EQ(device.received(), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(SpiMaster, SendThenReceiveReturnsTheAnswerToTheSecondSlot) {
    device.answer({0xAA, 0x55});  // 0xAA clocks in during the send, 0x55 during the receive
    spi_send_byte(0x44);
    // Getting 0xAA here would mean the send had left its own incoming byte unread.
    EXPECT_EQ(spi_recv_byte(), 0x55);
    EXPECT_EQ(device.received(), (std::vector<std::uint8_t>{0x44, 0xFF}));
}

TEST_F(SpiMaster, AStaleByteInTheReceiveBufferIsDiscarded) {
    device.answer({0xDE, 0x3B});
    // A transfer made outside the byte operations leaves its byte waiting.
    SPI_I2S_SendData(SPI2, 0x10);
    // Reading SR leaves RXNE set; only a read of DR clears it, so 0xDE is still waiting
    // afterwards.
    ASSERT_TRUE(mcu.run_until([&] { return (SPI2->SR & SPI_I2S_FLAG_RXNE) != 0U; }, 50 * kUs));
    EXPECT_EQ(spi_recv_byte(), 0x3B) << "the value clocked in by its own 0xFF";
    // Two frames in all: dropping 0xDE cost no extra one.
    EXPECT_EQ(device.received(), (std::vector<std::uint8_t>{0x10, 0xFF}));
}

TEST_F(SpiMaster, OperationsLeaveThePortIdleWithNothingWaiting) {
    device.answer({1, 2, 3});
    spi_send_byte(0x20);
    EXPECT_EQ(SPI2->SR & (SPI_I2S_FLAG_RXNE | SPI_I2S_FLAG_BSY), 0U);
    (void)spi_recv_byte();
    // OVR would be set if a byte left unread by the send were still there when the receive's frame
    // ended.
    EXPECT_EQ(SPI2->SR & (SPI_I2S_FLAG_RXNE | SPI_I2S_FLAG_BSY | SPI_I2S_FLAG_OVR), 0U);
}

}  // namespace
}  // namespace board_test
