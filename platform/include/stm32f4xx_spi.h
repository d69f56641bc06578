/// Peripheral library: SPI (master and slave, no I2S).
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

typedef struct {
    std::uint16_t SPI_Direction;
    std::uint16_t SPI_Mode;
    std::uint16_t SPI_DataSize;
    std::uint16_t SPI_CPOL;
    std::uint16_t SPI_CPHA;
    std::uint16_t SPI_NSS;
    std::uint16_t SPI_BaudRatePrescaler;
    std::uint16_t SPI_FirstBit;
    std::uint16_t SPI_CRCPolynomial;
} SPI_InitTypeDef;

// SPI_CR1 bits
#define SPI_CR1_CPHA (1U << 0)
#define SPI_CR1_CPOL (1U << 1)
#define SPI_CR1_MSTR (1U << 2)
#define SPI_CR1_BR (0x7U << 3)
#define SPI_CR1_SPE (1U << 6)
#define SPI_CR1_LSBFIRST (1U << 7)
#define SPI_CR1_SSI (1U << 8)
#define SPI_CR1_SSM (1U << 9)
#define SPI_CR1_RXONLY (1U << 10)
#define SPI_CR1_DFF (1U << 11)
#define SPI_CR1_CRCNEXT (1U << 12)
#define SPI_CR1_CRCEN (1U << 13)
#define SPI_CR1_BIDIOE (1U << 14)
#define SPI_CR1_BIDIMODE (1U << 15)
#define SPI_I2SCFGR_I2SMOD (1U << 11)

#define SPI_Direction_2Lines_FullDuplex ((std::uint16_t)0x0000)
#define SPI_Direction_2Lines_RxOnly ((std::uint16_t)SPI_CR1_RXONLY)
#define SPI_Direction_1Line_Rx ((std::uint16_t)SPI_CR1_BIDIMODE)
#define SPI_Direction_1Line_Tx ((std::uint16_t)(SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE))

/// A master also holds its internal slave-select level high (SSI), so with a
/// software-managed NSS it never sees a mode fault.
#define SPI_Mode_Master ((std::uint16_t)(SPI_CR1_MSTR | SPI_CR1_SSI))
#define SPI_Mode_Slave ((std::uint16_t)0x0000)

#define SPI_DataSize_8b ((std::uint16_t)0x0000)
#define SPI_DataSize_16b ((std::uint16_t)SPI_CR1_DFF)

#define SPI_CPOL_Low ((std::uint16_t)0x0000)
#define SPI_CPOL_High ((std::uint16_t)SPI_CR1_CPOL)
#define SPI_CPHA_1Edge ((std::uint16_t)0x0000)
#define SPI_CPHA_2Edge ((std::uint16_t)SPI_CR1_CPHA)

#define SPI_NSS_Soft ((std::uint16_t)SPI_CR1_SSM)
#define SPI_NSS_Hard ((std::uint16_t)0x0000)

#define SPI_BaudRatePrescaler_2 ((std::uint16_t)(0U << 3))
#define SPI_BaudRatePrescaler_4 ((std::uint16_t)(1U << 3))
#define SPI_BaudRatePrescaler_8 ((std::uint16_t)(2U << 3))
#define SPI_BaudRatePrescaler_16 ((std::uint16_t)(3U << 3))
#define SPI_BaudRatePrescaler_32 ((std::uint16_t)(4U << 3))
#define SPI_BaudRatePrescaler_64 ((std::uint16_t)(5U << 3))
#define SPI_BaudRatePrescaler_128 ((std::uint16_t)(6U << 3))
#define SPI_BaudRatePrescaler_256 ((std::uint16_t)(7U << 3))

#define SPI_FirstBit_MSB ((std::uint16_t)0x0000)
#define SPI_FirstBit_LSB ((std::uint16_t)SPI_CR1_LSBFIRST)

// Status flags (SPI_SR)
#define SPI_I2S_FLAG_RXNE ((std::uint16_t)0x0001)
#define SPI_I2S_FLAG_TXE ((std::uint16_t)0x0002)
#define SPI_FLAG_CRCERR ((std::uint16_t)0x0010)
#define SPI_FLAG_MODF ((std::uint16_t)0x0020)
#define SPI_I2S_FLAG_OVR ((std::uint16_t)0x0040)
#define SPI_I2S_FLAG_BSY ((std::uint16_t)0x0080)

/// Configure the port from the record (frame, clock, NSS, prescaler, bit order);
/// hardware CRC stays off, the polynomial is loaded. The enable bit is kept.
void SPI_Init(SPI_TypeDef *SPIx, const SPI_InitTypeDef *SPI_InitStruct);
void SPI_Cmd(SPI_TypeDef *SPIx, FunctionalState NewState);
/// Write the data register; a master starts clocking the frame out at once.
void SPI_I2S_SendData(SPI_TypeDef *SPIx, std::uint16_t Data);
/// Read the data register (clears RXNE).
std::uint16_t SPI_I2S_ReceiveData(SPI_TypeDef *SPIx);
FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef *SPIx, std::uint16_t SPI_I2S_FLAG);
