// FLASH interface registers.
#include "sim/mcu/flash.h"

namespace sim {

// Holds the flash registers and tracks whether the wait states in ACR have been read back. A write
// that changes the latency sets latency_read_ to -1, and the next read of ACR records the value in
// force.
void FlashInterface::reset() {
    acr_ = 0;
    latency_read_ = 0;  // zero wait states hold from reset
    sr_ = 0;
    cr_ = 0x80000000U;  // locked
    optcr_ = 0x0FFFAAEDU;
}

std::uint32_t FlashInterface::read(std::uint32_t off) {
    switch (off) {
        case 0x00:
            latency_read_ = static_cast<int>(latency());
            return acr_;
        case 0x0C:
            return sr_;
        case 0x10:
            return cr_;
        case 0x14:
            return optcr_;
        default:
            return 0;  // KEYR, OPTKEYR are write-only
    }
}

void FlashInterface::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    if (off == 0x00) {
        const unsigned before = latency();
        acr_ = merge(acr_, value, mask & 0x1F0FU);
        // Rewriting the same latency keeps the earlier read-back valid; the listener runs with
        // acr_ already updated.
        if (latency() != before) {
            latency_read_ = -1;
            if (listener_) {
                listener_();
            }
        }
    }
}

}  // namespace sim
