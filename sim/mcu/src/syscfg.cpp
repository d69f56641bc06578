// SYSCFG: remap, EXTI source selection, compensation cell.
#include "sim/mcu/syscfg.h"

namespace sim {

// Keeps the register block as plain storage: writes merge in the writable bits, reads return them,
// and nothing here acts on the values.
void Syscfg::reset() {
    memrmp_ = pmc_ = cmpcr_ = 0;
    exticr_ = {};
}

std::uint32_t Syscfg::read(std::uint32_t off) {
    switch (off) {
        case 0x00:
            return memrmp_;
        case 0x04:
            return pmc_;
        case 0x08:
        case 0x0C:
        case 0x10:
        case 0x14:
            // Offset 0x14 gives index (0x14 - 0x08) / 4 = 3.
            return exticr_[(off - 0x08) / 4];
        case 0x20:
            return cmpcr_;
        default:
            return 0;
    }
}

// Offsets must match exactly: 0x09 is dropped, so a narrower access needs the word's offset plus a
// mask.
void Syscfg::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    switch (off) {
        case 0x00:
            memrmp_ = merge(memrmp_, value, mask & 0x3U);
            return;
        case 0x04:
            pmc_ = merge(pmc_, value, mask & (1U << 16));
            return;
        case 0x08:
        case 0x0C:
        case 0x10:
        case 0x14:
            exticr_[(off - 0x08) / 4] = merge(exticr_[(off - 0x08) / 4], value, mask & 0xFFFFU);
            return;
        case 0x20:
            cmpcr_ = merge(cmpcr_, value, mask & 1U);
            return;
        default:
            return;
    }
}

}  // namespace sim
