// SPI2 master towards the transceiver: PB13 SCK, PB14 MISO, PB15 MOSI, mode 0,
// MSB first, 50 MHz / 64 = 781.25 kHz. Chip select is the driver's business.
#include "spi.h"

#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_spi.h"

namespace {

constexpr std::uint8_t kFiller = 0xFF;  // what we send while we only want to listen

// The frame is done when the port is no longer busy. The received byte is
// waited for as well: right after the data register is written the busy flag
// may not be up yet, while the received byte only exists once the frame has
// been clocked.
void wait_frame_done() {
    while (SPI_I2S_GetFlagStatus(SPI2, SPI_I2S_FLAG_BSY) == SET) {
    }
    while (SPI_I2S_GetFlagStatus(SPI2, SPI_I2S_FLAG_RXNE) == RESET) {
    }
}

}  // namespace

void spi_init(void) {
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOB, ENABLE);
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_SPI2, ENABLE);

    GPIO_InitTypeDef gpio{};
    gpio.GPIO_Pin = GPIO_Pin_13 | GPIO_Pin_14 | GPIO_Pin_15;
    gpio.GPIO_Mode = GPIO_Mode_AF;
    gpio.GPIO_Speed = GPIO_Low_Speed;
    gpio.GPIO_OType = GPIO_OType_PP;
    gpio.GPIO_PuPd = GPIO_PuPd_UP;
    GPIO_Init(GPIOB, &gpio);

    GPIO_PinAFConfig(GPIOB, GPIO_PinSource13, GPIO_AF_SPI2);
    GPIO_PinAFConfig(GPIOB, GPIO_PinSource14, GPIO_AF_SPI2);
    GPIO_PinAFConfig(GPIOB, GPIO_PinSource15, GPIO_AF_SPI2);

    SPI_InitTypeDef spi{};
    spi.SPI_Direction = SPI_Direction_2Lines_FullDuplex;
    spi.SPI_Mode = SPI_Mode_Master;
    spi.SPI_DataSize = SPI_DataSize_8b;
    spi.SPI_CPOL = SPI_CPOL_Low;
    spi.SPI_CPHA = SPI_CPHA_1Edge;
    spi.SPI_NSS = SPI_NSS_Soft;
    // 50 MHz APB1 / 8 = 6.25 MHz, within the chip's 10 MHz. A 63-byte FIFO
    // read or write then takes 0.08 ms instead of 0.65 ms at /64: the
    // acknowledged link answers a packet within about 0.6 ms of its end and
    // a part's whole cycle fits the 5 ms its bytes take on the UART line.
    spi.SPI_BaudRatePrescaler = SPI_BaudRatePrescaler_8;
    spi.SPI_FirstBit = SPI_FirstBit_MSB;
    spi.SPI_CRCPolynomial = 7;
    SPI_Init(SPI2, &spi);

    SPI_Cmd(SPI2, ENABLE);
}

void spi_send_byte(std::uint8_t data) {
    SPI_I2S_SendData(SPI2, data);
    wait_frame_done();
    (void)SPI_I2S_ReceiveData(SPI2);  // the byte that came back meanwhile is not ours to keep
}

std::uint8_t spi_recv_byte(void) {
    // A byte left over from an earlier transfer must not be taken for the answer.
    while (SPI_I2S_GetFlagStatus(SPI2, SPI_I2S_FLAG_RXNE) == SET) {
        (void)SPI_I2S_ReceiveData(SPI2);
    }
    SPI_I2S_SendData(SPI2, kFiller);
    wait_frame_done();
    return static_cast<std::uint8_t>(SPI_I2S_ReceiveData(SPI2) & 0xFFU);
}
