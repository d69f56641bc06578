// Clock gates and the clock-tree query, read from the RCC registers.
#include "stm32f4xx_rcc.h"

#include <array>

namespace {

void gate(Reg32 &enr, std::uint32_t mask, FunctionalState state) {
    if (state != DISABLE) {
        enr |= mask;
    } else {
        enr &= ~mask;
    }
    // The clock reaches the peripheral two bus cycles after the write; reading
    // the register back holds us until then.
    (void)enr.read();
}

// AHB prescaler codes 8 to 15 divide by 2, 4, ... 512 (skipping 32); below 8 by 1.
constexpr std::array<std::uint8_t, 16> kAhbShift = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// APB prescaler codes 4 to 7 divide by 2, 4, 8, 16; below 4 by 1.
constexpr std::array<std::uint8_t, 8> kApbShift = {0, 0, 0, 0, 1, 2, 3, 4};

std::uint32_t pll_output() {
    const std::uint32_t cfg = RCC->PLLCFGR;
    const std::uint32_t m = (cfg & RCC_PLLCFGR_PLLM) >> RCC_PLLCFGR_PLLM_Pos;
    const std::uint32_t n = (cfg & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
    const std::uint32_t p = (((cfg & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1U) * 2U;
    const std::uint32_t src = (cfg & RCC_PLLCFGR_PLLSRC) != 0U ? HSE_VALUE : HSI_VALUE;
    if (m == 0U) {
        return 0U;  // not a valid configuration; the PLL would not run
    }
    // VCO = src / M * N, kept in 64 bits so no intermediate overflows or truncates.
    const std::uint64_t vco = static_cast<std::uint64_t>(src) * n / m;
    return static_cast<std::uint32_t>(vco / p);
}

}  // namespace

void RCC_AHB1PeriphClockCmd(std::uint32_t RCC_AHB1Periph, FunctionalState NewState) {
    gate(RCC->AHB1ENR, RCC_AHB1Periph, NewState);
}

void RCC_APB1PeriphClockCmd(std::uint32_t RCC_APB1Periph, FunctionalState NewState) {
    gate(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

void RCC_APB2PeriphClockCmd(std::uint32_t RCC_APB2Periph, FunctionalState NewState) {
    gate(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks) {
    const std::uint32_t cfgr = RCC->CFGR;
    std::uint32_t sysclk = HSI_VALUE;
    switch (cfgr & RCC_CFGR_SWS) {
        case RCC_CFGR_SWS_HSE:
            sysclk = HSE_VALUE;
            break;
        case RCC_CFGR_SWS_PLL:
            sysclk = pll_output();
            break;
        default:
            break;
    }
    const std::uint32_t hclk = sysclk >> kAhbShift[(cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
    RCC_Clocks->SYSCLK_Frequency = sysclk;
    RCC_Clocks->HCLK_Frequency = hclk;
    RCC_Clocks->PCLK1_Frequency = hclk >> kApbShift[(cfgr & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos];
    RCC_Clocks->PCLK2_Frequency = hclk >> kApbShift[(cfgr & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos];
}
