// Limits of the clock tree.
#include "sim/mcu/clock_limits.h"

#include <cmath>
#include <cstdio>

namespace sim {

namespace {

// Checks a clock tree against the part's limits and words the first one broken as a message; an
// empty string means none is. The regulator scale, worked out from the PLL state and VOS, sets the
// HCLK ceiling, while HCLK and the supply voltage set the wait states the flash needs. Nothing is
// kept between calls, so an answer depends on the arguments alone.
constexpr double kMHz = 1e6;
constexpr double kMaxSysclk = 100 * kMHz;
constexpr double kMaxPclk1 = 50 * kMHz;
constexpr double kMaxPclk2 = 100 * kMHz;

std::string format(const char *fmt, double a, double b = 0, double c = 0) {
    char buf[200];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

}  // namespace

int effective_scale(bool pll_on, unsigned vos) {
    if (!pll_on) {
        return 3;
    }
    switch (vos & 3U) {
        case 3:
            return 1;
        case 2:
            return 2;
        default:
            return 3;  // 01, and the reserved 00 that selects scale 3
    }
}

double max_hclk_hz(int scale) {
    return scale == 1 ? 100 * kMHz : scale == 2 ? 84 * kMHz : 64 * kMHz;
}

unsigned flash_wait_states(double hclk_hz, double vdd) {
    // HCLK per wait state by supply range: 30, 24, 18 or 16 MHz.
    double step = 16 * kMHz;
    if (vdd >= 2.7) {
        step = 30 * kMHz;
    } else if (vdd >= 2.4) {
        step = 24 * kMHz;
    } else if (vdd >= 2.1) {
        step = 18 * kMHz;
    }
    if (hclk_hz <= step) {
        return 0;
    }
    // 64 and 90 MHz are not multiples of the 30 MHz step, so the division below would not fit: it
    // would give 64 MHz 2 wait states, not 1.
    if (vdd >= 2.7) {
        // 2.7-3.6 V: 0 WS to 30 MHz, 1 WS to 64, 2 WS to 90, 3 WS to 100.
        return hclk_hz <= 64 * kMHz ? 1U : hclk_hz <= 90 * kMHz ? 2U : 3U;
    }
    // Each step begun after the first costs a wait state: at 2.5 V, 84 / 24 = 3.5 rounds up to 4,
    // giving 3. The 1e-9 keeps rounding noise at an exact multiple from adding one.
    return static_cast<unsigned>(std::ceil(hclk_hz / step - 1e-9)) - 1U;
}

std::string clock_limit_violation(const ClockTree &t) {
    if (t.sysclk_hz > kMaxSysclk) {
        return format("SYSCLK %.6g MHz is above the part's %.6g MHz", t.sysclk_hz / kMHz,
                      kMaxSysclk / kMHz);
    }
    const int scale = effective_scale(t.pll_on, t.vos);
    if (t.hclk_hz > max_hclk_hz(scale)) {
        return format(
            "HCLK %.6g MHz is above the %.6g MHz of regulator scale %.0f (PWR_CR VOS; it takes "
            "effect once the PLL is on)",
            t.hclk_hz / kMHz, max_hclk_hz(scale) / kMHz, scale);
    }
    if (t.pclk1_hz > kMaxPclk1) {
        return format("PCLK1 %.6g MHz is above the APB1 maximum of %.6g MHz", t.pclk1_hz / kMHz,
                      kMaxPclk1 / kMHz);
    }
    if (t.pclk2_hz > kMaxPclk2) {
        return format("PCLK2 %.6g MHz is above the APB2 maximum of %.6g MHz", t.pclk2_hz / kMHz,
                      kMaxPclk2 / kMHz);
    }
    // Checked last, when HCLK is known to be at most 100 MHz, where the 2.7 V table ends.
    const unsigned need = flash_wait_states(t.hclk_hz, t.vdd);
    if (t.flash_latency < need) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "HCLK %.6g MHz with %u flash wait states: at %.2g V the flash needs %u "
                      "(FLASH_ACR LATENCY)",
                      t.hclk_hz / kMHz, t.flash_latency, t.vdd, need);
        return buf;
    }
    return {};
}

}  // namespace sim
