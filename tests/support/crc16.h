/// The CRC the boards' packet configuration puts after the payload, computed
/// independently of the chip model so tests can check the model against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

/// CRC-16 with polynomial 0x8005, MSB first, no reflection (the chip's
/// CRC-16 IBM choice); seed 0xFFFF gives the catalogued CRC-16/CMS.
inline std::uint16_t crc16_8005(const std::uint8_t *p, std::size_t n, std::uint16_t seed = 0xFFFF) {
    std::uint16_t crc = seed;
    for (std::size_t k = 0; k < n; ++k) {
        crc ^= static_cast<std::uint16_t>(p[k] << 8);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x8005)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

inline std::uint16_t crc16_8005(const std::vector<std::uint8_t> &data,
                                std::uint16_t seed = 0xFFFF) {
    return crc16_8005(data.data(), data.size(), seed);
}

/// `b` (length byte and payload) with its CRC-16/CMS appended, high byte first.
inline std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> b) {
    const std::uint16_t crc = crc16_8005(b);
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    b.push_back(static_cast<std::uint8_t>(crc));
    return b;
}

}  // namespace testsupport
