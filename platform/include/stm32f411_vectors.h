/// Every exception and interrupt vector of the STM32F411, as X-macro lists, so
/// the target's vector table, the host's vector lookup and the device's IRQ
/// numbers all come from one place.
///
///   WEXRA_F411_RESET_VECTOR(X): X(Reset_Handler, 1), the entry after reset
///   (only the target has one; the host starts the image at main).
///   WEXRA_F411_SYSTEM_VECTORS(X): X(handler, exception_number), the core's
///   other exceptions (the reserved numbers 7-10 and 13 are absent).
///   WEXRA_F411_IRQ_VECTORS(X): X(stem, irqn), the peripheral interrupts; the
///   handler is `stem##_IRQHandler`, the IRQ number `stem##_IRQn`, the exception
///   number 16 + irqn (the reserved positions of this part are absent).
#pragma once

#define WEXRA_F411_RESET_VECTOR(X) X(Reset_Handler, 1)

#define WEXRA_F411_SYSTEM_VECTORS(X) \
    X(NMI_Handler, 2)                \
    X(HardFault_Handler, 3)          \
    X(MemManage_Handler, 4)          \
    X(BusFault_Handler, 5)           \
    X(UsageFault_Handler, 6)         \
    X(SVC_Handler, 11)               \
    X(DebugMon_Handler, 12)          \
    X(PendSV_Handler, 14)            \
    X(SysTick_Handler, 15)

#define WEXRA_F411_IRQ_VECTORS(X) \
    X(WWDG, 0)                    \
    X(PVD, 1)                     \
    X(TAMP_STAMP, 2)              \
    X(RTC_WKUP, 3)                \
    X(FLASH, 4)                   \
    X(RCC, 5)                     \
    X(EXTI0, 6)                   \
    X(EXTI1, 7)                   \
    X(EXTI2, 8)                   \
    X(EXTI3, 9)                   \
    X(EXTI4, 10)                  \
    X(DMA1_Stream0, 11)           \
    X(DMA1_Stream1, 12)           \
    X(DMA1_Stream2, 13)           \
    X(DMA1_Stream3, 14)           \
    X(DMA1_Stream4, 15)           \
    X(DMA1_Stream5, 16)           \
    X(DMA1_Stream6, 17)           \
    X(ADC, 18)                    \
    X(EXTI9_5, 23)                \
    X(TIM1_BRK_TIM9, 24)          \
    X(TIM1_UP_TIM10, 25)          \
    X(TIM1_TRG_COM_TIM11, 26)     \
    X(TIM1_CC, 27)                \
    X(TIM2, 28)                   \
    X(TIM3, 29)                   \
    X(TIM4, 30)                   \
    X(I2C1_EV, 31)                \
    X(I2C1_ER, 32)                \
    X(I2C2_EV, 33)                \
    X(I2C2_ER, 34)                \
    X(SPI1, 35)                   \
    X(SPI2, 36)                   \
    X(USART1, 37)                 \
    X(USART2, 38)                 \
    X(EXTI15_10, 40)              \
    X(RTC_Alarm, 41)              \
    X(OTG_FS_WKUP, 42)            \
    X(DMA1_Stream7, 47)           \
    X(SDIO, 49)                   \
    X(SPI3, 51)                   \
    X(DMA2_Stream0, 56)           \
    X(DMA2_Stream1, 57)           \
    X(DMA2_Stream2, 58)           \
    X(DMA2_Stream3, 59)           \
    X(DMA2_Stream4, 60)           \
    X(OTG_FS, 67)                 \
    X(DMA2_Stream5, 68)           \
    X(DMA2_Stream6, 69)           \
    X(DMA2_Stream7, 70)           \
    X(USART6, 71)                 \
    X(I2C3_EV, 72)                \
    X(I2C3_ER, 73)                \
    X(FPU, 81)                    \
    X(SPI4, 84)                   \
    X(SPI5, 85)

/// Peripheral interrupt lines of the part (IRQ 0 to 85).
#define WEXRA_F411_IRQ_COUNT 86
/// Words in the vector table: the initial stack pointer, 15 system exceptions, the IRQs.
#define WEXRA_F411_VECTOR_COUNT (16 + WEXRA_F411_IRQ_COUNT)
