/// SPI2 master towards the transceiver (mode 0, MSB first, 781.25 kHz).
#pragma once

#include <cstdint>

void spi_init(void);
/// Send one byte; the byte received meanwhile is dropped.
void spi_send_byte(std::uint8_t data);
/// Clock in one byte while sending 0xFF.
std::uint8_t spi_recv_byte(void);
