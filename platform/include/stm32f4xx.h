/// STM32F411 device definitions: the register blocks the firmware uses, their
/// base addresses, the bit names of the clock set-up and the interrupt numbers.
/// Written from the reference manual (RM0383) and the Cortex-M4 generic user
/// guide. Every register is a `wexra::Reg`, so the same source reaches the real
/// registers on target and the virtual MCU on host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cortex_m4.h"
#include "stm32f411_vectors.h"
#include "wexra_reg.h"

// ---------------------------------------------------------------------------
// Oscillators

#define HSI_VALUE 16000000U  ///< internal RC oscillator, Hz
#define HSE_VALUE \
    25000000U  ///< external crystal the clock query assumes, Hz (unused on this board)

// ---------------------------------------------------------------------------
// Common types of the peripheral library

typedef enum { RESET = 0, SET = 1 } FlagStatus;
typedef FlagStatus ITStatus;
typedef enum { DISABLE = 0, ENABLE = 1 } FunctionalState;

// ---------------------------------------------------------------------------
// Interrupt numbers: the core's exceptions (negative) and every peripheral line

typedef enum IRQn {
    NonMaskableInt_IRQn = -14,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
#define WEXRA_IRQN_ENUM(stem, n) stem##_IRQn = n,  // NOLINT(bugprone-macro-parentheses)
    WEXRA_F411_IRQ_VECTORS(WEXRA_IRQN_ENUM)
#undef WEXRA_IRQN_ENUM
} IRQn_Type;

static_assert(TIM2_IRQn == 28 && USART1_IRQn == 37 && EXTI4_IRQn == 10 && EXTI9_5_IRQn == 23);
static_assert(SPI5_IRQn == WEXRA_F411_IRQ_COUNT - 1);

namespace wexra::detail {
// The vector lists must name each position once, in order: the target's table
// is filled by position, and a repeated number would silently replace a vector.
#define WEXRA_VECTOR_NUMBER(name, n) n,
constexpr int kF411SystemNumbers[] = {WEXRA_F411_SYSTEM_VECTORS(WEXRA_VECTOR_NUMBER)};
constexpr int kF411IrqNumbers[] = {WEXRA_F411_IRQ_VECTORS(WEXRA_VECTOR_NUMBER)};
#undef WEXRA_VECTOR_NUMBER
template <std::size_t N>
constexpr bool strictly_increasing(const int (&v)[N], int above, int below) {
    int last = above;
    for (const int x : v) {
        if (x <= last || x >= below) {
            return false;
        }
        last = x;
    }
    return true;
}
static_assert(strictly_increasing(kF411SystemNumbers, 1, 16), "system exceptions 2-15, once each");
static_assert(strictly_increasing(kF411IrqNumbers, -1, WEXRA_F411_IRQ_COUNT),
              "IRQs 0-85, once each");
}  // namespace wexra::detail

/// Implemented priority bits of this part's interrupt controller.
#define __NVIC_PRIO_BITS 4

// ---------------------------------------------------------------------------
// Memory map

#define FLASH_BASE 0x08000000U  ///< internal flash (the vector table sits at its start)
#define SRAM1_BASE 0x20000000U
#define PERIPH_BASE 0x40000000U
#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000U)
#define AHB1PERIPH_BASE (PERIPH_BASE + 0x00020000U)

#define TIM2_BASE (APB1PERIPH_BASE + 0x0000U)
#define IWDG_BASE (APB1PERIPH_BASE + 0x3000U)
#define SPI2_BASE (APB1PERIPH_BASE + 0x3800U)
#define PWR_BASE (APB1PERIPH_BASE + 0x7000U)
#define USART1_BASE (APB2PERIPH_BASE + 0x1000U)
#define SYSCFG_BASE (APB2PERIPH_BASE + 0x3800U)
#define EXTI_BASE (APB2PERIPH_BASE + 0x3C00U)
#define GPIOA_BASE (AHB1PERIPH_BASE + 0x0000U)
#define GPIOB_BASE (AHB1PERIPH_BASE + 0x0400U)
#define GPIOC_BASE (AHB1PERIPH_BASE + 0x0800U)
#define RCC_BASE (AHB1PERIPH_BASE + 0x3800U)
#define FLASH_R_BASE (AHB1PERIPH_BASE + 0x3C00U)  ///< flash interface registers

#define SCS_BASE 0xE000E000U  ///< the core's system control space
#define NVIC_BASE (SCS_BASE + 0x0100U)
#define SCB_BASE (SCS_BASE + 0x0D00U)

#define DBGMCU_BASE 0xE0042000U  ///< debug support: the freeze bits of the peripherals

#define UID_BASE 0x1FFF7A10U  ///< device electronic signature: the 96-bit unique ID

static_assert(IWDG_BASE == 0x40003000U && DBGMCU_BASE == 0xE0042000U);
static_assert(TIM2_BASE == 0x40000000U && SPI2_BASE == 0x40003800U && PWR_BASE == 0x40007000U);
static_assert(USART1_BASE == 0x40011000U && SYSCFG_BASE == 0x40013800U && EXTI_BASE == 0x40013C00U);
static_assert(GPIOA_BASE == 0x40020000U && GPIOC_BASE == 0x40020800U && RCC_BASE == 0x40023800U &&
              FLASH_R_BASE == 0x40023C00U);

// ---------------------------------------------------------------------------
// Register blocks. Reserved words are plain storage: nothing ever accesses them.

using Reg32 = ::wexra::Reg<std::uint32_t>;
using Reg8 = ::wexra::Reg<std::uint8_t>;

/// Reset and clock control.
typedef struct {
    Reg32 CR;
    Reg32 PLLCFGR;
    Reg32 CFGR;
    Reg32 CIR;
    Reg32 AHB1RSTR;
    Reg32 AHB2RSTR;
    std::uint32_t RESERVED0[2];
    Reg32 APB1RSTR;
    Reg32 APB2RSTR;
    std::uint32_t RESERVED1[2];
    Reg32 AHB1ENR;
    Reg32 AHB2ENR;
    std::uint32_t RESERVED2[2];
    Reg32 APB1ENR;
    Reg32 APB2ENR;
    std::uint32_t RESERVED3[2];
    Reg32 AHB1LPENR;
    Reg32 AHB2LPENR;
    std::uint32_t RESERVED4[2];
    Reg32 APB1LPENR;
    Reg32 APB2LPENR;
    std::uint32_t RESERVED5[2];
    Reg32 BDCR;
    Reg32 CSR;
    std::uint32_t RESERVED6[2];
    Reg32 SSCGR;
    Reg32 PLLI2SCFGR;
    std::uint32_t RESERVED7;
    Reg32 DCKCFGR;
} RCC_TypeDef;
static_assert(offsetof(RCC_TypeDef, PLLCFGR) == 0x04 && offsetof(RCC_TypeDef, CFGR) == 0x08 &&
              offsetof(RCC_TypeDef, CIR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x20 && offsetof(RCC_TypeDef, AHB1ENR) == 0x30);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40 && offsetof(RCC_TypeDef, APB2ENR) == 0x44);
static_assert(offsetof(RCC_TypeDef, AHB1LPENR) == 0x50 && offsetof(RCC_TypeDef, BDCR) == 0x70);
static_assert(offsetof(RCC_TypeDef, SSCGR) == 0x80 && offsetof(RCC_TypeDef, DCKCFGR) == 0x8C);
static_assert(sizeof(RCC_TypeDef) == 0x90);

/// Power controller.
typedef struct {
    Reg32 CR;
    Reg32 CSR;
} PWR_TypeDef;
static_assert(offsetof(PWR_TypeDef, CSR) == 0x04 && sizeof(PWR_TypeDef) == 0x08);

/// Independent watchdog: key, prescaler, reload and status registers.
typedef struct {
    Reg32 KR;
    Reg32 PR;
    Reg32 RLR;
    Reg32 SR;
} IWDG_TypeDef;
static_assert(offsetof(IWDG_TypeDef, RLR) == 0x08 && sizeof(IWDG_TypeDef) == 0x10);

/// Debug support (MCU side): ID code, low-power debug and the freeze bits.
typedef struct {
    Reg32 IDCODE;
    Reg32 CR;
    Reg32 APB1_FZ;
    Reg32 APB2_FZ;
} DBGMCU_TypeDef;
static_assert(offsetof(DBGMCU_TypeDef, APB1_FZ) == 0x08 && sizeof(DBGMCU_TypeDef) == 0x10);

/// Flash interface.
typedef struct {
    Reg32 ACR;
    Reg32 KEYR;
    Reg32 OPTKEYR;
    Reg32 SR;
    Reg32 CR;
    Reg32 OPTCR;
} FLASH_TypeDef;
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C && offsetof(FLASH_TypeDef, OPTCR) == 0x14);
static_assert(sizeof(FLASH_TypeDef) == 0x18);

/// General-purpose I/O port.
typedef struct {
    Reg32 MODER;
    Reg32 OTYPER;
    Reg32 OSPEEDR;
    Reg32 PUPDR;
    Reg32 IDR;
    Reg32 ODR;
    Reg32 BSRR;  ///< low half sets pins, high half resets them
    Reg32 LCKR;
    Reg32 AFR[2];  ///< AFRL (pins 0-7), AFRH (pins 8-15)
} GPIO_TypeDef;
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C && offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18 && offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(sizeof(GPIO_TypeDef) == 0x28);

/// External interrupt/event controller.
typedef struct {
    Reg32 IMR;
    Reg32 EMR;
    Reg32 RTSR;
    Reg32 FTSR;
    Reg32 SWIER;
    Reg32 PR;
} EXTI_TypeDef;
static_assert(offsetof(EXTI_TypeDef, FTSR) == 0x0C && offsetof(EXTI_TypeDef, PR) == 0x14);
static_assert(sizeof(EXTI_TypeDef) == 0x18);

/// System configuration controller.
typedef struct {
    Reg32 MEMRMP;
    Reg32 PMC;
    Reg32 EXTICR[4];
    std::uint32_t RESERVED[2];
    Reg32 CMPCR;
} SYSCFG_TypeDef;
static_assert(offsetof(SYSCFG_TypeDef, EXTICR) == 0x08 && offsetof(SYSCFG_TypeDef, CMPCR) == 0x20);
static_assert(sizeof(SYSCFG_TypeDef) == 0x24);

/// General-purpose timer (TIM2 to TIM5 layout).
typedef struct {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 SMCR;
    Reg32 DIER;
    Reg32 SR;
    Reg32 EGR;
    Reg32 CCMR1;
    Reg32 CCMR2;
    Reg32 CCER;
    Reg32 CNT;
    Reg32 PSC;
    Reg32 ARR;
    Reg32 RCR;
    Reg32 CCR1;
    Reg32 CCR2;
    Reg32 CCR3;
    Reg32 CCR4;
    Reg32 BDTR;
    Reg32 DCR;
    Reg32 DMAR;
    Reg32 OR;
} TIM_TypeDef;
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C && offsetof(TIM_TypeDef, SR) == 0x10 &&
              offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24 && offsetof(TIM_TypeDef, PSC) == 0x28 &&
              offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR4) == 0x40 && offsetof(TIM_TypeDef, OR) == 0x50);
static_assert(sizeof(TIM_TypeDef) == 0x54);

/// Universal synchronous/asynchronous receiver-transmitter.
typedef struct {
    Reg32 SR;
    Reg32 DR;
    Reg32 BRR;
    Reg32 CR1;
    Reg32 CR2;
    Reg32 CR3;
    Reg32 GTPR;
} USART_TypeDef;
static_assert(offsetof(USART_TypeDef, DR) == 0x04 && offsetof(USART_TypeDef, BRR) == 0x08 &&
              offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, CR3) == 0x14 && sizeof(USART_TypeDef) == 0x1C);

/// Serial peripheral interface (with its I2S registers).
typedef struct {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 SR;
    Reg32 DR;
    Reg32 CRCPR;
    Reg32 RXCRCR;
    Reg32 TXCRCR;
    Reg32 I2SCFGR;
    Reg32 I2SPR;
} SPI_TypeDef;
static_assert(offsetof(SPI_TypeDef, SR) == 0x08 && offsetof(SPI_TypeDef, DR) == 0x0C &&
              offsetof(SPI_TypeDef, CRCPR) == 0x10);
static_assert(offsetof(SPI_TypeDef, I2SCFGR) == 0x1C && sizeof(SPI_TypeDef) == 0x24);

/// System control block of the core.
typedef struct {
    Reg32 CPUID;
    Reg32 ICSR;
    Reg32 VTOR;
    Reg32 AIRCR;
    Reg32 SCR;
    Reg32 CCR;
    Reg8 SHP[12];  ///< priorities of the system handlers 4 to 15
    Reg32 SHCSR;
    Reg32 CFSR;
    Reg32 HFSR;
    Reg32 DFSR;
    Reg32 MMFAR;
    Reg32 BFAR;
    Reg32 AFSR;
    std::uint32_t PFR[2];
    std::uint32_t DFR;
    std::uint32_t ADR;
    std::uint32_t MMFR[4];
    std::uint32_t ISAR[5];
    std::uint32_t RESERVED0[5];
    Reg32 CPACR;
} SCB_TypeDef;
static_assert(offsetof(SCB_TypeDef, VTOR) == 0x08 && offsetof(SCB_TypeDef, AIRCR) == 0x0C);
static_assert(offsetof(SCB_TypeDef, SHP) == 0x18 && offsetof(SCB_TypeDef, SHCSR) == 0x24);
static_assert(offsetof(SCB_TypeDef, CPACR) == 0x88 && sizeof(SCB_TypeDef) == 0x8C);

/// Nested vectored interrupt controller.
typedef struct {
    Reg32 ISER[8];
    std::uint32_t RESERVED0[24];
    Reg32 ICER[8];
    std::uint32_t RESERVED1[24];
    Reg32 ISPR[8];
    std::uint32_t RESERVED2[24];
    Reg32 ICPR[8];
    std::uint32_t RESERVED3[24];
    Reg32 IABR[8];
    std::uint32_t RESERVED4[56];
    Reg8 IP[240];  ///< one priority byte per interrupt; the top __NVIC_PRIO_BITS are implemented
} NVIC_TypeDef;
static_assert(offsetof(NVIC_TypeDef, ICER) == 0x080 && offsetof(NVIC_TypeDef, ISPR) == 0x100);
static_assert(offsetof(NVIC_TypeDef, ICPR) == 0x180 && offsetof(NVIC_TypeDef, IABR) == 0x200);
static_assert(offsetof(NVIC_TypeDef, IP) == 0x300 && sizeof(NVIC_TypeDef) == 0x3F0);
static_assert(NVIC_BASE + sizeof(NVIC_TypeDef) <= SCB_BASE, "the two core blocks do not overlap");

/// Unique device ID, read-only, different on every part: wafer X and Y
/// coordinates (BCD), wafer number and ASCII lot number.
typedef struct {
    Reg32 U_ID[3];  ///< bits 31:0, 63:32, 95:64
} UID_TypeDef;
static_assert(offsetof(UID_TypeDef, U_ID) == 0x00 && sizeof(UID_TypeDef) == 0x0C);

// ---------------------------------------------------------------------------
// Peripheral instances

#define TIM2 (::wexra::periph<TIM_TypeDef>(TIM2_BASE))
#define SPI2 (::wexra::periph<SPI_TypeDef>(SPI2_BASE))
#define IWDG (::wexra::periph<IWDG_TypeDef>(IWDG_BASE))
#define DBGMCU (::wexra::periph<DBGMCU_TypeDef>(DBGMCU_BASE))
#define PWR (::wexra::periph<PWR_TypeDef>(PWR_BASE))
#define USART1 (::wexra::periph<USART_TypeDef>(USART1_BASE))
#define SYSCFG (::wexra::periph<SYSCFG_TypeDef>(SYSCFG_BASE))
#define EXTI (::wexra::periph<EXTI_TypeDef>(EXTI_BASE))
#define GPIOA (::wexra::periph<GPIO_TypeDef>(GPIOA_BASE))
#define GPIOB (::wexra::periph<GPIO_TypeDef>(GPIOB_BASE))
#define GPIOC (::wexra::periph<GPIO_TypeDef>(GPIOC_BASE))
#define RCC (::wexra::periph<RCC_TypeDef>(RCC_BASE))
#define FLASH (::wexra::periph<FLASH_TypeDef>(FLASH_R_BASE))
#define SCB (::wexra::periph<SCB_TypeDef>(SCB_BASE))
#define NVIC (::wexra::periph<NVIC_TypeDef>(NVIC_BASE))
#define UID (::wexra::periph<UID_TypeDef>(UID_BASE))

// ---------------------------------------------------------------------------
// RCC bits

#define RCC_CR_HSION (1U << 0)
#define RCC_CR_HSIRDY (1U << 1)
#define RCC_CR_HSITRIM (0x1FU << 3)
#define RCC_CR_HSICAL (0xFFU << 8)
#define RCC_CR_HSEON (1U << 16)
#define RCC_CR_HSERDY (1U << 17)
#define RCC_CR_HSEBYP (1U << 18)
#define RCC_CR_CSSON (1U << 19)
#define RCC_CR_PLLON (1U << 24)
#define RCC_CR_PLLRDY (1U << 25)
#define RCC_CR_PLLI2SON (1U << 26)
#define RCC_CR_PLLI2SRDY (1U << 27)

#define RCC_PLLCFGR_PLLM_Pos 0U
#define RCC_PLLCFGR_PLLM (0x3FU << RCC_PLLCFGR_PLLM_Pos)
#define RCC_PLLCFGR_PLLN_Pos 6U
#define RCC_PLLCFGR_PLLN (0x1FFU << RCC_PLLCFGR_PLLN_Pos)
#define RCC_PLLCFGR_PLLP_Pos 16U
#define RCC_PLLCFGR_PLLP (0x3U << RCC_PLLCFGR_PLLP_Pos)  ///< 0: /2, 1: /4, 2: /6, 3: /8
#define RCC_PLLCFGR_PLLSRC (1U << 22)
#define RCC_PLLCFGR_PLLSRC_HSI 0U
#define RCC_PLLCFGR_PLLSRC_HSE (1U << 22)
#define RCC_PLLCFGR_PLLQ_Pos 24U
#define RCC_PLLCFGR_PLLQ (0xFU << RCC_PLLCFGR_PLLQ_Pos)
#define RCC_PLLCFGR_RESET_VALUE 0x24003010U

#define RCC_CFGR_SW (0x3U << 0)
#define RCC_CFGR_SW_HSI 0x0U
#define RCC_CFGR_SW_HSE 0x1U
#define RCC_CFGR_SW_PLL 0x2U
#define RCC_CFGR_SWS (0x3U << 2)
#define RCC_CFGR_SWS_HSI 0x0U
#define RCC_CFGR_SWS_HSE 0x4U
#define RCC_CFGR_SWS_PLL 0x8U
#define RCC_CFGR_HPRE_Pos 4U
#define RCC_CFGR_HPRE (0xFU << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV1 (0x0U << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV2 (0x8U << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV4 (0x9U << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_PPRE1_Pos 10U
#define RCC_CFGR_PPRE1 (0x7U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV1 (0x0U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV2 (0x4U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV4 (0x5U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE2_Pos 13U
#define RCC_CFGR_PPRE2 (0x7U << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_DIV1 (0x0U << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_DIV2 (0x4U << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_DIV4 (0x5U << RCC_CFGR_PPRE2_Pos)

#define RCC_AHB1ENR_GPIOAEN (1U << 0)
#define RCC_AHB1ENR_GPIOBEN (1U << 1)
#define RCC_AHB1ENR_GPIOCEN (1U << 2)
#define RCC_AHB1ENR_GPIODEN (1U << 3)
#define RCC_AHB1ENR_GPIOEEN (1U << 4)
#define RCC_AHB1ENR_GPIOHEN (1U << 7)
#define RCC_AHB1ENR_CRCEN (1U << 12)
#define RCC_AHB1ENR_DMA1EN (1U << 21)
#define RCC_AHB1ENR_DMA2EN (1U << 22)

#define RCC_APB1ENR_TIM2EN (1U << 0)
#define RCC_APB1ENR_TIM3EN (1U << 1)
#define RCC_APB1ENR_TIM4EN (1U << 2)
#define RCC_APB1ENR_TIM5EN (1U << 3)
#define RCC_APB1ENR_WWDGEN (1U << 11)
#define RCC_APB1ENR_SPI2EN (1U << 14)
#define RCC_APB1ENR_SPI3EN (1U << 15)
#define RCC_APB1ENR_USART2EN (1U << 17)
#define RCC_APB1ENR_I2C1EN (1U << 21)
#define RCC_APB1ENR_I2C2EN (1U << 22)
#define RCC_APB1ENR_I2C3EN (1U << 23)
#define RCC_APB1ENR_PWREN (1U << 28)

#define RCC_APB2ENR_TIM1EN (1U << 0)
#define RCC_APB2ENR_USART1EN (1U << 4)
#define RCC_APB2ENR_USART6EN (1U << 5)
#define RCC_APB2ENR_ADC1EN (1U << 8)
#define RCC_APB2ENR_SDIOEN (1U << 11)
#define RCC_APB2ENR_SPI1EN (1U << 12)
#define RCC_APB2ENR_SPI4EN (1U << 13)
#define RCC_APB2ENR_SYSCFGEN (1U << 14)
#define RCC_APB2ENR_TIM9EN (1U << 16)
#define RCC_APB2ENR_TIM10EN (1U << 17)
#define RCC_APB2ENR_TIM11EN (1U << 18)
#define RCC_APB2ENR_SPI5EN (1U << 20)

// ---------------------------------------------------------------------------
// PWR, FLASH and SCB bits

#define PWR_CR_VOS (0x3U << 14)    ///< regulator voltage scale; both bits set: scale 1
#define PWR_CSR_VOSRDY (1U << 14)  ///< the regulator has reached the selected scale

// RCC_CSR: the internal low-speed oscillator and the reset flags
#define RCC_CSR_LSION (1U << 0)
#define RCC_CSR_LSIRDY (1U << 1)
#define RCC_CSR_RMVF (1U << 24)  ///< write 1: clear every reset flag
#define RCC_CSR_BORRSTF (1U << 25)
#define RCC_CSR_PINRSTF (1U << 26)
#define RCC_CSR_PORRSTF (1U << 27)
#define RCC_CSR_SFTRSTF (1U << 28)
#define RCC_CSR_IWDGRSTF (1U << 29)
#define RCC_CSR_WWDGRSTF (1U << 30)
#define RCC_CSR_LPWRRSTF (1U << 31)

// IWDG keys and prescaler codes (divider 4 << PR)
#define IWDG_KEY_RELOAD 0xAAAAU  ///< reload the counter from RLR (the kick)
#define IWDG_KEY_ACCESS 0x5555U  ///< unlock PR and RLR for writing
#define IWDG_KEY_START 0xCCCCU   ///< start the watchdog (and the LSI)
#define IWDG_PR_DIV32 0x3U
#define IWDG_RLR_MAX 0xFFFU
#define IWDG_SR_PVU (1U << 0)
#define IWDG_SR_RVU (1U << 1)

#define DBGMCU_APB1_FZ_DBG_IWDG_STOP (1U << 12)  ///< the IWDG stops while the core is halted

#define FLASH_ACR_LATENCY (0xFU << 0)
#define FLASH_ACR_LATENCY_0WS 0x0U
#define FLASH_ACR_LATENCY_1WS 0x1U
#define FLASH_ACR_LATENCY_2WS 0x2U
#define FLASH_ACR_LATENCY_3WS 0x3U
#define FLASH_ACR_PRFTEN (1U << 8)
#define FLASH_ACR_ICEN (1U << 9)
#define FLASH_ACR_DCEN (1U << 10)
#define FLASH_ACR_ICRST (1U << 11)
#define FLASH_ACR_DCRST (1U << 12)

#define SCB_AIRCR_VECTKEY_Pos 16U
#define SCB_AIRCR_VECTKEY (0x05FAU << SCB_AIRCR_VECTKEY_Pos)  ///< write key of AIRCR
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFU << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_PRIGROUP_Pos 8U
#define SCB_AIRCR_PRIGROUP_Msk (0x7U << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ (1U << 2)
#define SCB_ICSR_VECTACTIVE_Msk 0x1FFU  ///< the active exception's number (IPSR)

#define SCB_CPACR_CP10_CP11_FULL (0xFU << 20)  ///< coprocessors 10 and 11 (the FPU): full access
#define SCB_VTOR_TBLOFF_Msk 0xFFFFFF80U
