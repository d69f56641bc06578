/// Peripheral library: general-purpose I/O.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

typedef enum {
    GPIO_Mode_IN = 0x00,
    GPIO_Mode_OUT = 0x01,
    GPIO_Mode_AF = 0x02,
    GPIO_Mode_AN = 0x03,
} GPIOMode_TypeDef;

typedef enum { GPIO_OType_PP = 0x00, GPIO_OType_OD = 0x01 } GPIOOType_TypeDef;

typedef enum {
    GPIO_Low_Speed = 0x00,
    GPIO_Medium_Speed = 0x01,
    GPIO_Fast_Speed = 0x02,
    GPIO_High_Speed = 0x03,
} GPIOSpeed_TypeDef;

#define GPIO_Speed_2MHz GPIO_Low_Speed
#define GPIO_Speed_25MHz GPIO_Medium_Speed
#define GPIO_Speed_50MHz GPIO_Fast_Speed
#define GPIO_Speed_100MHz GPIO_High_Speed

typedef enum {
    GPIO_PuPd_NOPULL = 0x00,
    GPIO_PuPd_UP = 0x01,
    GPIO_PuPd_DOWN = 0x02,
} GPIOPuPd_TypeDef;

typedef enum { Bit_RESET = 0, Bit_SET = 1 } BitAction;

/// Pins given as a mask take the mode and pull; speed and output type apply in
/// output and alternate-function modes.
typedef struct {
    std::uint32_t GPIO_Pin;
    GPIOMode_TypeDef GPIO_Mode;
    GPIOSpeed_TypeDef GPIO_Speed;
    GPIOOType_TypeDef GPIO_OType;
    GPIOPuPd_TypeDef GPIO_PuPd;
} GPIO_InitTypeDef;

#define GPIO_Pin_0 ((std::uint16_t)0x0001)
#define GPIO_Pin_1 ((std::uint16_t)0x0002)
#define GPIO_Pin_2 ((std::uint16_t)0x0004)
#define GPIO_Pin_3 ((std::uint16_t)0x0008)
#define GPIO_Pin_4 ((std::uint16_t)0x0010)
#define GPIO_Pin_5 ((std::uint16_t)0x0020)
#define GPIO_Pin_6 ((std::uint16_t)0x0040)
#define GPIO_Pin_7 ((std::uint16_t)0x0080)
#define GPIO_Pin_8 ((std::uint16_t)0x0100)
#define GPIO_Pin_9 ((std::uint16_t)0x0200)
#define GPIO_Pin_10 ((std::uint16_t)0x0400)
#define GPIO_Pin_11 ((std::uint16_t)0x0800)
#define GPIO_Pin_12 ((std::uint16_t)0x1000)
#define GPIO_Pin_13 ((std::uint16_t)0x2000)
#define GPIO_Pin_14 ((std::uint16_t)0x4000)
#define GPIO_Pin_15 ((std::uint16_t)0x8000)
#define GPIO_Pin_All ((std::uint16_t)0xFFFF)

#define GPIO_PinSource0 ((std::uint8_t)0)
#define GPIO_PinSource1 ((std::uint8_t)1)
#define GPIO_PinSource2 ((std::uint8_t)2)
#define GPIO_PinSource3 ((std::uint8_t)3)
#define GPIO_PinSource4 ((std::uint8_t)4)
#define GPIO_PinSource5 ((std::uint8_t)5)
#define GPIO_PinSource6 ((std::uint8_t)6)
#define GPIO_PinSource7 ((std::uint8_t)7)
#define GPIO_PinSource8 ((std::uint8_t)8)
#define GPIO_PinSource9 ((std::uint8_t)9)
#define GPIO_PinSource10 ((std::uint8_t)10)
#define GPIO_PinSource11 ((std::uint8_t)11)
#define GPIO_PinSource12 ((std::uint8_t)12)
#define GPIO_PinSource13 ((std::uint8_t)13)
#define GPIO_PinSource14 ((std::uint8_t)14)
#define GPIO_PinSource15 ((std::uint8_t)15)

// Alternate functions (the AFR field value) of the peripherals this board routes.
#define GPIO_AF_SYSTEM ((std::uint8_t)0)
#define GPIO_AF_TIM1 ((std::uint8_t)1)
#define GPIO_AF_TIM2 ((std::uint8_t)1)
#define GPIO_AF_TIM3 ((std::uint8_t)2)
#define GPIO_AF_I2C1 ((std::uint8_t)4)
#define GPIO_AF_SPI1 ((std::uint8_t)5)
#define GPIO_AF_SPI2 ((std::uint8_t)5)
#define GPIO_AF_SPI3 ((std::uint8_t)6)
#define GPIO_AF_USART1 ((std::uint8_t)7)
#define GPIO_AF_USART2 ((std::uint8_t)7)
#define GPIO_AF_USART6 ((std::uint8_t)8)

void GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_InitStruct);
/// Route pin `GPIO_PinSource` (0-15) to alternate function `GPIO_AF` (0-15).
void GPIO_PinAFConfig(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_PinSource, std::uint8_t GPIO_AF);
/// Set (Bit_SET) or clear the masked pins in one write of the set/reset register.
void GPIO_WriteBit(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin, BitAction BitVal);
void GPIO_SetBits(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin);
/// 1 if the pin's input level is high, else 0.
std::uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin);
/// 1 if the pin's output latch is high, else 0.
std::uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin);
std::uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx);
