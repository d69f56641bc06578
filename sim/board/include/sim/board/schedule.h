/// What a run's schedule can do at a moment of virtual time: bytes into a
/// board's USART1, a frame from a foreign transmitter on the air, or a fault
/// on one board. World::apply() carries an item out at its time; wexra-sim's
/// --inject lines and the system tests both use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/kernel.h"

namespace sim::board {

struct ScheduleItem {
    enum class Kind {
        UartBytes,   ///< `bytes` into `board`'s USART1 input at line rate from `t`
        AirBytes,    ///< a foreign transmitter sends `bytes` after preamble and sync word
        AirPacket,   ///< the same with the length field and a valid CRC added to `bytes`
        MissedEdge,  ///< `board`'s EXTI misses the next falling edge of the radio's nIRQ
        FifoCount,   ///< `board`'s chip answers its next FIFO_INFO with `value` received bytes
        NoCts,       ///< `board`'s chip shows no CTS for `duration`
        ChipReset,   ///< `board`'s chip goes through its power-on reset (properties lost)
        HardFault,   ///< `board`'s core takes a HardFault (its handler runs as the exception)
        Hang,        ///< `board`'s thread stops making progress (interrupts still run)
    };
    Time t = 0;
    Kind kind = Kind::UartBytes;
    std::string board;
    std::vector<std::uint8_t> bytes;
    unsigned value = 0;
    Time duration = 0;

    /// The item needs a board (UART bytes and the faults).
    [[nodiscard]] bool on_board() const {
        return kind != Kind::AirBytes && kind != Kind::AirPacket;
    }
};

/// The name a foreign transmitter has on the air and in the log.
inline constexpr const char *kForeignSender = "foreign";

}  // namespace sim::board
