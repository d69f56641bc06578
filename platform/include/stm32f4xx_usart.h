/// Peripheral library: USART in asynchronous mode.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

typedef struct {
    std::uint32_t USART_BaudRate;
    std::uint16_t USART_WordLength;
    std::uint16_t USART_StopBits;
    std::uint16_t USART_Parity;
    std::uint16_t USART_Mode;
    std::uint16_t USART_HardwareFlowControl;
} USART_InitTypeDef;

// USART_SR bits
#define USART_SR_PE (1U << 0)
#define USART_SR_FE (1U << 1)
#define USART_SR_NF (1U << 2)
#define USART_SR_ORE (1U << 3)
#define USART_SR_IDLE (1U << 4)
#define USART_SR_RXNE (1U << 5)
#define USART_SR_TC (1U << 6)
#define USART_SR_TXE (1U << 7)
#define USART_SR_LBD (1U << 8)
#define USART_SR_CTS (1U << 9)
// USART_CR1 bits
#define USART_CR1_SBK (1U << 0)
#define USART_CR1_RWU (1U << 1)
#define USART_CR1_RE (1U << 2)
#define USART_CR1_TE (1U << 3)
#define USART_CR1_IDLEIE (1U << 4)
#define USART_CR1_RXNEIE (1U << 5)
#define USART_CR1_TCIE (1U << 6)
#define USART_CR1_TXEIE (1U << 7)
#define USART_CR1_PEIE (1U << 8)
#define USART_CR1_PS (1U << 9)
#define USART_CR1_PCE (1U << 10)
#define USART_CR1_WAKE (1U << 11)
#define USART_CR1_M (1U << 12)
#define USART_CR1_UE (1U << 13)
#define USART_CR1_OVER8 (1U << 15)
// USART_CR2 / CR3 bits
#define USART_CR2_STOP (0x3U << 12)
#define USART_CR3_RTSE (1U << 8)
#define USART_CR3_CTSE (1U << 9)

#define USART_WordLength_8b ((std::uint16_t)0x0000)
#define USART_WordLength_9b ((std::uint16_t)USART_CR1_M)

#define USART_StopBits_1 ((std::uint16_t)0x0000)
#define USART_StopBits_0_5 ((std::uint16_t)0x1000)
#define USART_StopBits_2 ((std::uint16_t)0x2000)
#define USART_StopBits_1_5 ((std::uint16_t)0x3000)

#define USART_Parity_No ((std::uint16_t)0x0000)
#define USART_Parity_Even ((std::uint16_t)USART_CR1_PCE)
#define USART_Parity_Odd ((std::uint16_t)(USART_CR1_PCE | USART_CR1_PS))

#define USART_Mode_Rx ((std::uint16_t)USART_CR1_RE)
#define USART_Mode_Tx ((std::uint16_t)USART_CR1_TE)

#define USART_HardwareFlowControl_None ((std::uint16_t)0x0000)
#define USART_HardwareFlowControl_RTS ((std::uint16_t)USART_CR3_RTSE)
#define USART_HardwareFlowControl_CTS ((std::uint16_t)USART_CR3_CTSE)
#define USART_HardwareFlowControl_RTS_CTS ((std::uint16_t)(USART_CR3_RTSE | USART_CR3_CTSE))

/// Interrupt sources, encoded as: bits 4-0 the enable bit's position, bits 7-5
/// its control register (1 = CR1, 2 = CR2, 3 = CR3), bits 15-8 the position of
/// the status flag it reports.
#define USART_IT_PE ((std::uint16_t)0x0028)
#define USART_IT_TXE ((std::uint16_t)0x0727)
#define USART_IT_TC ((std::uint16_t)0x0626)
#define USART_IT_RXNE ((std::uint16_t)0x0525)
#define USART_IT_IDLE ((std::uint16_t)0x0424)

// Status flags (USART_SR)
#define USART_FLAG_PE ((std::uint16_t)USART_SR_PE)
#define USART_FLAG_FE ((std::uint16_t)USART_SR_FE)
#define USART_FLAG_NE ((std::uint16_t)USART_SR_NF)
#define USART_FLAG_ORE ((std::uint16_t)USART_SR_ORE)
#define USART_FLAG_IDLE ((std::uint16_t)USART_SR_IDLE)
#define USART_FLAG_RXNE ((std::uint16_t)USART_SR_RXNE)
#define USART_FLAG_TC ((std::uint16_t)USART_SR_TC)
#define USART_FLAG_TXE ((std::uint16_t)USART_SR_TXE)

/// Frame and directions from the record; the divisor comes from the present
/// APB2 (USART1, USART6) or APB1 clock, rounded to the nearest sixteenth (or
/// eighth with 8x oversampling).
void USART_Init(USART_TypeDef *USARTx, const USART_InitTypeDef *USART_InitStruct);
void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState);
void USART_ITConfig(USART_TypeDef *USARTx, std::uint16_t USART_IT, FunctionalState NewState);
/// SET if the source's flag is set and its interrupt is enabled.
ITStatus USART_GetITStatus(USART_TypeDef *USARTx, std::uint16_t USART_IT);
void USART_ClearITPendingBit(USART_TypeDef *USARTx, std::uint16_t USART_IT);
/// Write the data register (9 bits).
void USART_SendData(USART_TypeDef *USARTx, std::uint16_t Data);
/// Read the data register (9 bits; clears RXNE).
std::uint16_t USART_ReceiveData(USART_TypeDef *USARTx);
FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, std::uint16_t USART_FLAG);
