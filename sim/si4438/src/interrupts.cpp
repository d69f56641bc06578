/*
 * Derives the status bytes and the NIRQ level from three groups of latched flags and the masks in
 * the interrupt properties. Properties 0x01 to 0x03 mask the single flags of each group. Property
 * 0x00 enables whole groups for the pin only, so int_pend() can report a group while asserted()
 * stays false.
 */
#include "sim/si4438/interrupts.h"

namespace sim::si4438 {

std::uint8_t PendingInterrupts::int_pend(const PropertyStore &p) const {
    std::uint8_t r = 0;
    if (ph & p.get(kIntCtl, 0x01)) {
        r |= 0x01;
    }
    if (modem & p.get(kIntCtl, 0x02)) {
        r |= 0x02;
    }
    if (chip & p.get(kIntCtl, 0x03)) {
        r |= 0x04;
    }
    return r;
}

bool PendingInterrupts::asserted(const PropertyStore &p) const {
    const std::uint8_t en = p.get(kIntCtl, 0x00);
    return ((en & 0x01) && (ph & p.get(kIntCtl, 0x01))) ||
           ((en & 0x02) && (modem & p.get(kIntCtl, 0x02))) ||
           ((en & 0x04) && (chip & p.get(kIntCtl, 0x03)));
}

std::uint8_t PendingInterrupts::ph_status(bool tx_almost_empty, bool rx_almost_full) const {
    // These two bits follow the present FIFO levels, so their latched copies are removed first.
    std::uint8_t s = ph & static_cast<std::uint8_t>(~(kPhTxAlmostEmpty | kPhRxAlmostFull));
    if (tx_almost_empty) {
        s |= kPhTxAlmostEmpty;
    }
    if (rx_almost_full) {
        s |= kPhRxAlmostFull;
    }
    return s;
}

std::uint8_t PendingInterrupts::modem_status(bool rssi_above) const {
    return static_cast<std::uint8_t>((modem & ~kModemRssi) | (rssi_above ? kModemRssi : 0));
}

std::uint8_t PendingInterrupts::chip_status(bool powered_up) const {
    std::uint8_t s = chip;
    if (powered_up) {
        s |= kChipReady;
    }
    return s;
}

bool nirq_pin_low(bool asserted, std::uint8_t pin_function) {
    // Only the low six bits choose the function; 0x67 acts like 0x27.
    switch (pin_function & 0x3F) {
        case kNirqFunction:
            return asserted;
        case kDrive0Function:
            return true;
        default:  // DRIVE1, tristate with the pull-up, or a function not modelled
            return false;
    }
}

}  // namespace sim::si4438
