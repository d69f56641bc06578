/// What the chip model's units share inside the chip: the command bytes and
/// a few helpers. Private to sim/si4438/src.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "sim/kernel.h"
#include "sim/si4438.h"
#include "sim/si4438/packet.h"
#include "sim/si4438/rf.h"

namespace sim::si4438 {

// Command bytes.
inline constexpr std::uint8_t kNop = 0x00;
// The command bytes are the first byte of a frame. run_command() switches on them, so a new one
// also needs a case there or it is refused by the default branch.
inline constexpr std::uint8_t kPartInfo = 0x01;
inline constexpr std::uint8_t kPowerUp = 0x02;
inline constexpr std::uint8_t kFuncInfo = 0x10;
inline constexpr std::uint8_t kSetProperty = 0x11;
inline constexpr std::uint8_t kGetProperty = 0x12;
inline constexpr std::uint8_t kGpioPinCfg = 0x13;
inline constexpr std::uint8_t kGetAdcReading = 0x14;
inline constexpr std::uint8_t kFifoInfo = 0x15;
inline constexpr std::uint8_t kPacketInfo = 0x16;
inline constexpr std::uint8_t kGetIntStatus = 0x20;
inline constexpr std::uint8_t kGetPhStatus = 0x21;
inline constexpr std::uint8_t kGetModemStatus = 0x22;
inline constexpr std::uint8_t kGetChipStatus = 0x23;
inline constexpr std::uint8_t kStartTx = 0x31;
inline constexpr std::uint8_t kStartRx = 0x32;
inline constexpr std::uint8_t kRequestDeviceState = 0x33;
inline constexpr std::uint8_t kChangeState = 0x34;
inline constexpr std::uint8_t kReadCmdBuff = 0x44;
inline constexpr std::uint8_t kWriteTxFifo = 0x66;
inline constexpr std::uint8_t kReadRxFifo = 0x77;
inline constexpr std::uint8_t kFrrARead = 0x50;
inline constexpr std::uint8_t kFrrBRead = 0x51;
inline constexpr std::uint8_t kFrrCRead = 0x53;
inline constexpr std::uint8_t kFrrDRead = 0x57;

/// The first fast response register a FRR_x_READ returns (0 = A), or -1.
inline int frr_first(std::uint8_t cmd) {
    // The four read commands 0x50, 0x51, 0x53 and 0x57 are not consecutive, so the index comes
    // from separate cases and not from subtracting kFrrARead: 0x57 gives 3, not 7.
    switch (cmd) {
        case kFrrARead:
            return 0;
        case kFrrBRead:
            return 1;
        case kFrrCRead:
            return 2;
        case kFrrDRead:
            return 3;
        default:
            return -1;
    }
}

// Bounds both FIFOs: FIFO_INFO reports the TX room as this minus the bytes held, and received
// bytes that would take the RX FIFO past it are dropped with a FIFO error latched.
inline constexpr std::size_t kFifoSize = 64;
// Equal to 0x0B, the value kGpioDefaults holds for the SDO entry.
inline constexpr std::uint8_t kSdoFunction = 11;

// Default pin functions (GPIO0..3, NIRQ, SDO, GEN_CONFIG).
inline constexpr std::array<std::uint8_t, 7> kGpioDefaults{0x01, 0x08, 0x01, 0x01,
                                                           0x27, 0x0B, 0x00};

/// The state number REQUEST_DEVICE_STATE reports (0 in shutdown and while booting).
inline std::uint8_t state_number(ChipState s) {
    // start_tx() keeps this number as the state to return to and go_to() reads it back, so the two
    // mappings must agree. Ready gives 3, though go_to() takes 3 and 4 alike.
    switch (s) {
        case ChipState::Sleep:
            return 1;
        case ChipState::SpiActive:
            return 2;
        case ChipState::Ready:
            return 3;
        case ChipState::TxTune:
            return 5;
        case ChipState::RxTune:
            return 6;
        case ChipState::Tx:
            return 7;
        case ChipState::Rx:
            return 8;
        default:
            return 0;
    }
}

// Rounds to the nearest nanosecond, as a plain cast would lose one whenever the product lands just
// below a whole number; 0.0000015 s gives 1500.
inline Time seconds_to_ns(double s) {
    return static_cast<Time>(std::llround(s * 1e9));
}

}  // namespace sim::si4438
