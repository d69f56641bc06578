/// One register type for both builds.
///
/// Every peripheral register of the device definitions is a `wexra::Reg<T>`.
/// On target it is a `volatile` word at the register's real address; on host
/// every read and write goes to the virtual MCU (see the backend header chosen
/// by the build). The type has the register's size on both builds, so the
/// `offsetof` checks of the register blocks hold everywhere, and its compound
/// operators are explicit read-modify-write sequences (two bus accesses, as on
/// silicon).
#pragma once

#include <cstdint>

#include "wexra_reg_backend.h"

namespace wexra {

template <typename T>
class Reg {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4,
                  "bus accesses are 8, 16 or 32 bits");

  public:
    Reg() = delete;
    Reg(const Reg &) = delete;
    Reg &operator=(const Reg &) = delete;

    [[nodiscard]] T read() const { return backend::reg_read(&raw_); }
    void write(T value) { backend::reg_write(&raw_, value); }

    // Register-style spelling used by the peripheral library and the clock set-up.
    operator T() const { return read(); }  // NOLINT(google-explicit-constructor)
    Reg &operator=(T value) {
        write(value);
        return *this;
    }
    Reg &operator|=(T mask) {
        write(static_cast<T>(read() | mask));
        return *this;
    }
    Reg &operator&=(T mask) {
        write(static_cast<T>(read() & mask));
        return *this;
    }
    Reg &operator^=(T mask) {
        write(static_cast<T>(read() ^ mask));
        return *this;
    }

  private:
    volatile T raw_;
};

static_assert(sizeof(Reg<std::uint32_t>) == 4 && sizeof(Reg<std::uint16_t>) == 2 &&
              sizeof(Reg<std::uint8_t>) == 1);

/// Address of a register block: the block's base address as seen by the firmware.
template <typename Block>
inline Block *periph(std::uintptr_t base) {
    return backend::periph<Block>(base);
}

}  // namespace wexra
