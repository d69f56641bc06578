/// The chip's property space: the groups the model knows, each with its
/// number of properties and its reset values. Internal to the chip model.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace sim::si4438 {

// Property groups the model gives a meaning.
constexpr std::uint8_t kGlobal = 0x00;
constexpr std::uint8_t kIntCtl = 0x01;
constexpr std::uint8_t kFrrCtl = 0x02;
constexpr std::uint8_t kPreamble = 0x10;
constexpr std::uint8_t kSync = 0x11;
constexpr std::uint8_t kPkt = 0x12;
constexpr std::uint8_t kModem = 0x20;
constexpr std::uint8_t kModemChflt = 0x21;
constexpr std::uint8_t kPa = 0x22;
constexpr std::uint8_t kFreqControl = 0x40;

class PropertyStore {
  public:
    PropertyStore() { reset(); }
    /// Every group back to its reset values.
    void reset();
    /// SET_PROPERTY: `n` values from `start` in `group`; false (nothing
    /// written) for an unknown group or a range past the group's end.
    bool set(std::uint8_t group, std::uint8_t start, const std::uint8_t *v, unsigned n);
    /// GET_PROPERTY: `n` values from `start`; empty for an unknown group or
    /// a range past its end.
    [[nodiscard]] std::vector<std::uint8_t> get(std::uint8_t group, std::uint8_t start,
                                                unsigned n) const;
    /// One property; 0 for one the model does not know.
    [[nodiscard]] std::uint8_t get(std::uint8_t group, std::uint8_t prop) const;
    /// Big-endian values over consecutive properties.
    [[nodiscard]] unsigned get16(std::uint8_t g, std::uint8_t p) const;
    [[nodiscard]] std::uint32_t get24(std::uint8_t g, std::uint8_t p) const;
    [[nodiscard]] std::uint32_t get32(std::uint8_t g, std::uint8_t p) const;
    /// Number of properties in `group` (0 if unknown).
    [[nodiscard]] std::size_t group_size(std::uint8_t group) const;

  private:
    std::map<std::uint8_t, std::vector<std::uint8_t>> groups_;
};

}  // namespace sim::si4438
