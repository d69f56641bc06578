// Clock set-up, run by the reset handler before the statics are initialised:
// HSI 16 MHz -> PLL (M 16, N 400, P 4) -> SYSCLK 100 MHz; AHB /1, APB1 /2
// (50 MHz, TIM2 clock 100 MHz), APB2 /1 (100 MHz). It must not touch any
// static: .data and .bss are filled only after it returns.
#include "system_stm32f4xx.h"

#include "stm32f4xx.h"

namespace {

constexpr std::uint32_t kPllM = 16;
constexpr std::uint32_t kPllN = 400;
constexpr std::uint32_t kPllP = 4;
constexpr std::uint32_t kPllQ = 7;

// The PLL configuration written in one store: P is coded as P/2 - 1.
constexpr std::uint32_t kPllCfgr = (kPllM << RCC_PLLCFGR_PLLM_Pos) |
                                   (kPllN << RCC_PLLCFGR_PLLN_Pos) |
                                   (((kPllP >> 1) - 1U) << RCC_PLLCFGR_PLLP_Pos) |
                                   RCC_PLLCFGR_PLLSRC_HSI | (kPllQ << RCC_PLLCFGR_PLLQ_Pos);
static_assert(kPllCfgr == 0x07016410U);
static_assert(HSI_VALUE / kPllM * kPllN / kPllP == 100000000U, "SYSCLK 100 MHz");
static_assert(HSI_VALUE / kPllM == 1000000U, "PLL input 1 MHz, inside the 1-2 MHz the PLL wants");

// Three wait states: what the flash needs at 100 MHz with the board's 3.3 V
// (two suffice only up to 90 MHz).
constexpr std::uint32_t kFlashAcr =
    FLASH_ACR_PRFTEN | FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_LATENCY_3WS;
static_assert(kFlashAcr == 0x703U);

void SetSysClock(void) {
    // Scale 1 is what the regulator must give for 100 MHz.
    RCC->APB1ENR |= RCC_APB1ENR_PWREN;
    PWR->CR |= PWR_CR_VOS;

    RCC->CFGR |= RCC_CFGR_HPRE_DIV1;
    RCC->CFGR |= RCC_CFGR_PPRE2_DIV1;
    RCC->CFGR |= RCC_CFGR_PPRE1_DIV2;

    RCC->PLLCFGR = kPllCfgr;
    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0U) {
    }
    // The scale selected above takes effect only once the PLL runs: the
    // regulator must report it reached before the core may go faster than
    // scale 3 allows.
    while ((PWR->CSR & PWR_CSR_VOSRDY) == 0U) {
    }

    // More wait states first, then the faster clock. The new latency holds
    // only once FLASH_ACR reads it back: a switch before that would fetch
    // from the flash at 100 MHz with too few wait states.
    FLASH->ACR = kFlashAcr;
    while ((FLASH->ACR & FLASH_ACR_LATENCY) != FLASH_ACR_LATENCY_3WS) {
    }

    RCC->CFGR &= ~RCC_CFGR_SW;
    RCC->CFGR |= RCC_CFGR_SW_PLL;
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
}

}  // namespace

extern "C" void SystemInit(void) {
    // Before any floating-point instruction: full access to CP10 and CP11.
    SCB->CPACR |= SCB_CPACR_CP10_CP11_FULL;

    // Back to the reset clock configuration, whatever ran before us.
    RCC->CR |= RCC_CR_HSION;
    RCC->CFGR = 0x00000000U;
    RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
    RCC->PLLCFGR = RCC_PLLCFGR_RESET_VALUE;
    RCC->CR &= ~RCC_CR_HSEBYP;
    RCC->CIR = 0x00000000U;

    SetSysClock();

    SCB->VTOR = FLASH_BASE;
}
