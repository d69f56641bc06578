/// The chip's interrupt status: the pending bits of the three groups, the
/// status bytes GET_INT_STATUS and the fast response registers show, and the
/// level nIRQ takes from the enables and its pin function. Part of the chip
/// model (`sim::Si4438`).
#pragma once

#include <cstdint>

#include "sim/si4438/properties.h"

namespace sim::si4438 {

// PH_PEND bits
constexpr std::uint8_t kPhPacketSent = 0x20, kPhPacketRx = 0x10, kPhCrcError = 0x08,
                       kPhTxAlmostEmpty = 0x02, kPhRxAlmostFull = 0x01;
// MODEM_PEND bits
constexpr std::uint8_t kModemSyncDetect = 0x01, kModemPreambleDetect = 0x02, kModemRssi = 0x08;
// CHIP_PEND bits
constexpr std::uint8_t kChipWut = 0x01, kChipLowBatt = 0x02, kChipReady = 0x04,
                       kChipCmdError = 0x08, kChipStateChange = 0x10, kChipFifoError = 0x20;

/// GPIO_PIN_CFG functions of the nIRQ pin the model tells apart.
constexpr std::uint8_t kNirqFunction = 39;
constexpr std::uint8_t kDrive0Function = 2;

struct PendingInterrupts {
    std::uint8_t ph = 0, modem = 0, chip = 0;

    /// INT_PEND: one bit per group (PH 0, MODEM 1, CHIP 2) with a pending
    /// bit enabled in its group's enable property.
    [[nodiscard]] std::uint8_t int_pend(const PropertyStore &p) const;
    /// A pending bit enabled both in its group's enable and, for the group,
    /// in INT_CTL_ENABLE: the chip asserts its interrupt.
    [[nodiscard]] bool asserted(const PropertyStore &p) const;
    /// PH_STATUS: the pending bits with the FIFO level bits live.
    [[nodiscard]] std::uint8_t ph_status(bool tx_almost_empty, bool rx_almost_full) const;
    /// MODEM_STATUS: the pending bits with the RSSI bit live.
    [[nodiscard]] std::uint8_t modem_status(bool rssi_above) const;
    /// CHIP_STATUS: the pending bits with CHIP_READY live.
    [[nodiscard]] std::uint8_t chip_status(bool powered_up) const;
};

/// Whether the nIRQ pin is low: with its nIRQ function, while the chip
/// asserts its interrupt; DRIVE0 always; any other function (DRIVE1, tristate
/// with the pull-up, one not modelled) never.
[[nodiscard]] bool nirq_pin_low(bool asserted, std::uint8_t pin_function);

}  // namespace sim::si4438
