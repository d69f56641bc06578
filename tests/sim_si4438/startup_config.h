/// The firmware's start-up configuration list and data-rate tables, the very
/// bytes the driver loads (length byte, command, ..., 0), for the chip
/// model's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "si4438_config.h"
#include "si4438_rate_tables.h"

namespace chiptest {

inline const std::vector<std::uint8_t> kStartupList = RADIO_CONFIGURATION_DATA_ARRAY;

template <std::size_t N>
std::vector<std::uint8_t> table(const std::uint8_t (&t)[N]) {
    return {t, t + N};
}

/// The 9,600 bit/s list and the differences the 500 kbit/s list brings.
inline const std::vector<std::uint8_t> kRate9600List = table(rate_9600_config);
inline const std::vector<std::uint8_t> kRate500kList = table(rate_500k_config);

}  // namespace chiptest
