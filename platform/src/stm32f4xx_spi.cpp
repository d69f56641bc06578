// SPI: configuration, enable, data register and status flags.
#include "stm32f4xx_spi.h"

void SPI_Init(SPI_TypeDef *SPIx, const SPI_InitTypeDef *SPI_InitStruct) {
    // Everything the record describes is rewritten; only the enable bit survives.
    // CRC is never switched on here.
    const std::uint32_t keep = SPIx->CR1 & SPI_CR1_SPE;
    SPIx->CR1 = keep | SPI_InitStruct->SPI_Direction | SPI_InitStruct->SPI_Mode |
                SPI_InitStruct->SPI_DataSize | SPI_InitStruct->SPI_CPOL | SPI_InitStruct->SPI_CPHA |
                SPI_InitStruct->SPI_NSS | SPI_InitStruct->SPI_BaudRatePrescaler |
                SPI_InitStruct->SPI_FirstBit;
    // The same block can run as I2S; make sure it is in SPI mode.
    SPIx->I2SCFGR &= ~SPI_I2SCFGR_I2SMOD;
    SPIx->CRCPR = SPI_InitStruct->SPI_CRCPolynomial;
}

void SPI_Cmd(SPI_TypeDef *SPIx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        SPIx->CR1 |= SPI_CR1_SPE;
    } else {
        SPIx->CR1 &= ~SPI_CR1_SPE;
    }
}

void SPI_I2S_SendData(SPI_TypeDef *SPIx, std::uint16_t Data) {
    SPIx->DR = Data;
}

std::uint16_t SPI_I2S_ReceiveData(SPI_TypeDef *SPIx) {
    return static_cast<std::uint16_t>(SPIx->DR & 0xFFFFU);
}

FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef *SPIx, std::uint16_t SPI_I2S_FLAG) {
    return (SPIx->SR & SPI_I2S_FLAG) != 0U ? SET : RESET;
}
