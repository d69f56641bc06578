/// One loaded copy of the host firmware image.
///
/// The firmware's statics live in the shared object, so every virtual board
/// loads its own copy: the image file is copied into an anonymous memory file
/// (memfd_create) and opened with dlopen(RTLD_NOW | RTLD_LOCAL) by its
/// /proc/PID/fd path. The copy starts from reset (initialised data as linked,
/// zeroed bss); closing it throws the statics away. Nothing is ever written
/// to the file system, so nothing is left behind however the process ends.
#pragma once

#include <filesystem>
#include <string>

#include "wexra_host_bus.h"

namespace sim::board {

class FirmwareImage {
  public:
    using MainFn = int (*)();
    using AttachFn = void (*)(const wexra_host_bus *);
    using VectorFn = wexra_handler_t (*)(unsigned);

    /// Loads a private copy of `image`; throws std::runtime_error when the file
    /// cannot be copied or opened or lacks one of the entry points.
    explicit FirmwareImage(const std::filesystem::path &image);
    ~FirmwareImage();
    FirmwareImage(const FirmwareImage &) = delete;
    FirmwareImage &operator=(const FirmwareImage &) = delete;

    [[nodiscard]] MainFn main_fn() const { return main_; }
    [[nodiscard]] AttachFn attach_fn() const { return attach_; }
    /// The handler bound to an exception number, null if none.
    [[nodiscard]] wexra_handler_t vector(unsigned exception_number) const {
        return vector_(exception_number);
    }
    /// Any other exported symbol of this copy (null when absent).
    [[nodiscard]] void *symbol(const char *name) const;
    /// The path the copy was loaded by (/proc/PID/fd/N), valid while it lives.
    [[nodiscard]] const std::filesystem::path &copy_path() const { return copy_; }

    /// The image built next to the simulator (WEXRA_FIRMWARE_IMAGE env var
    /// overrides the path compiled in).
    static std::filesystem::path default_path();
    /// The image of the same firmware with the plain air format (built next
    /// to the default one; WEXRA_FIRMWARE_IMAGE_PLAIN overrides).
    static std::filesystem::path plain_path();

  private:
    int fd_ = -1;
    std::filesystem::path copy_;
    void *handle_ = nullptr;
    MainFn main_ = nullptr;
    AttachFn attach_ = nullptr;
    VectorFn vector_ = nullptr;
};

}  // namespace sim::board
