// PWR registers.
#include "sim/mcu/pwr.h"

namespace sim {

void Pwr::reset() {
    cr_ = 0x8000;  // VOS scale 2
    csr_ = 0;
    pll_on_ = false;
}

std::uint32_t Pwr::read(std::uint32_t off) {
    constexpr std::uint32_t kVosRdy = 1U << 14;
    if (off == 0x04) {
        return csr_ | (vos_ready() ? kVosRdy : 0U);
    }
    return off == 0x00 ? cr_ : 0;
}

void Pwr::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    if (off == 0x00) {
        const unsigned before = vos();
        // CWUF and CSBF are write-1 actions; VOS and the rest read back.
        std::uint32_t m = mask & 0x0030EFF3U;
        if (pll_on_) {
            m &= ~(3U << 14);  // VOS is frozen while the PLL runs
        }
        cr_ = merge(cr_, value, m);
        if (vos() != before && listener_) {
            listener_();
        }
    }
}

}  // namespace sim
