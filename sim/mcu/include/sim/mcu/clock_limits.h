/// The STM32F411's operating limits on its clock tree (RM0383 sections 3.4,
/// 5.1.3 and 6.3.2; the datasheet's general operating conditions): the
/// regulator's voltage scale bounds HCLK, the APB buses their own maxima, the
/// flash needs wait states by HCLK and supply voltage.
#pragma once

#include <string>

namespace sim {

/// The clock tree and what bounds it, as the RCC, PWR and FLASH set them.
struct ClockTree {
    double sysclk_hz;
    double hclk_hz;
    double pclk1_hz;
    double pclk2_hz;
    bool pll_on;
    unsigned vos;            ///< PWR_CR VOS field
    unsigned flash_latency;  ///< FLASH_ACR LATENCY
    double vdd;              ///< supply voltage
};

/// The regulator's scale in effect (1, 2 or 3): VOS takes effect only while
/// the PLL is on; with the PLL off the regulator runs in scale 3.
int effective_scale(bool pll_on, unsigned vos);
/// Highest HCLK in `scale`: 100, 84, 64 MHz.
double max_hclk_hz(int scale);
/// Wait states a flash read needs at `hclk_hz` with the supply at `vdd`.
unsigned flash_wait_states(double hclk_hz, double vdd);
/// What in `tree` is outside the limits, as a sentence; empty when nothing.
std::string clock_limit_violation(const ClockTree &tree);

}  // namespace sim
