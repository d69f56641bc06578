// USART: frame set-up with the baud divisor from the actual bus clock, enable,
// interrupt sources, data register and flags.
#include "stm32f4xx_usart.h"

#include "stm32f4xx_rcc.h"

namespace {

constexpr std::uint32_t kFrameBits =
    USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;

// The divisor register holds USARTDIV = f_ck / (8 * (2 - OVER8) * baud) as a
// mantissa (bits 15-4) and a fraction of 4 bits (3 bits with OVER8). In units
// of that fraction, 1/16 (or 1/8), USARTDIV is f_ck / baud either way.
// Rounding that to the nearest unit first and splitting it afterwards lets a
// fraction that rounds up carry into the mantissa.
constexpr std::uint32_t brr_for(std::uint32_t f_ck, std::uint32_t baud, bool over8) {
    if (baud == 0U) {
        return 0U;
    }
    const auto units = static_cast<std::uint32_t>((std::uint64_t{f_ck} + baud / 2U) / baud);
    if (over8) {
        return ((units >> 3) << 4) | (units & 0x07U);
    }
    return units & 0xFFFFU;
}
static_assert(brr_for(100000000U, 115200U, false) == 0x364U, "868 sixteenths: 54 + 4/16");
static_assert(brr_for(16000000U, 115200U, false) == 0x8BU, "139 sixteenths: 8 + 11/16");
static_assert(brr_for(100000000U, 115200U, true) == 0x6C4U, "868 eighths: 108 + 4/8");
static_assert(brr_for(100000000U, 921600U, false) == 0x6DU, "108.5 rounds up to 109");

bool on_apb2(const USART_TypeDef *USARTx) {
    return USARTx == USART1;  // USART6 is the only other APB2 one and is not mapped here
}

Reg32 &control_register(USART_TypeDef *USARTx, std::uint16_t it) {
    switch ((it >> 5) & 0x07U) {
        case 2:
            return USARTx->CR2;
        case 3:
            return USARTx->CR3;
        default:
            return USARTx->CR1;
    }
}

}  // namespace

void USART_Init(USART_TypeDef *USARTx, const USART_InitTypeDef *USART_InitStruct) {
    USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | USART_InitStruct->USART_StopBits;
    USARTx->CR1 = (USARTx->CR1 & ~kFrameBits) | USART_InitStruct->USART_WordLength |
                  USART_InitStruct->USART_Parity | USART_InitStruct->USART_Mode;
    USARTx->CR3 = (USARTx->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE)) |
                  USART_InitStruct->USART_HardwareFlowControl;

    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    const std::uint32_t f_ck = on_apb2(USARTx) ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
    const bool over8 = (USARTx->CR1 & USART_CR1_OVER8) != 0U;
    USARTx->BRR = brr_for(f_ck, USART_InitStruct->USART_BaudRate, over8);
}

void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        USARTx->CR1 |= USART_CR1_UE;
    } else {
        USARTx->CR1 &= ~USART_CR1_UE;
    }
}

void USART_ITConfig(USART_TypeDef *USARTx, std::uint16_t USART_IT, FunctionalState NewState) {
    const std::uint32_t bit = 1U << (USART_IT & 0x1FU);
    Reg32 &cr = control_register(USARTx, USART_IT);
    if (NewState != DISABLE) {
        cr |= bit;
    } else {
        cr &= ~bit;
    }
}

ITStatus USART_GetITStatus(USART_TypeDef *USARTx, std::uint16_t USART_IT) {
    const std::uint32_t enable = 1U << (USART_IT & 0x1FU);
    const std::uint32_t flag = 1U << (USART_IT >> 8);
    const bool enabled = (control_register(USARTx, USART_IT) & enable) != 0U;
    const bool raised = (USARTx->SR & flag) != 0U;
    return enabled && raised ? SET : RESET;
}

void USART_ClearITPendingBit(USART_TypeDef *USARTx, std::uint16_t USART_IT) {
    // RXNE and TC clear on writing 0; the other status bits ignore a written 1.
    USARTx->SR = ~(1U << (USART_IT >> 8)) & 0xFFFFU;
}

void USART_SendData(USART_TypeDef *USARTx, std::uint16_t Data) {
    USARTx->DR = Data & 0x01FFU;
}

std::uint16_t USART_ReceiveData(USART_TypeDef *USARTx) {
    return static_cast<std::uint16_t>(USARTx->DR & 0x01FFU);
}

FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, std::uint16_t USART_FLAG) {
    return (USARTx->SR & USART_FLAG) != 0U ? SET : RESET;
}
