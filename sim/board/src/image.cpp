/*
 * Loads a firmware shared object into this process and finds the file to load. Each object first
 * copies the image into its own memory file and gives that to dlopen, which would hand back the
 * already loaded object if asked for the same file twice; so several boards can run one image with
 * separate globals. The descriptor and the handle are held together until the destructor, and a
 * constructor that fails releases what it had taken.
 */
#include "sim/board/image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <string>

namespace sim::board {

namespace {

/// An anonymous memory file holding a copy of `image`, named after it (as
/// /proc/PID/fd lists it); its descriptor, or throws.
int memory_copy(const std::filesystem::path &image) {
    static std::atomic<unsigned> counter{0};
    // The number only tells the copies apart in listings; memfd_create accepts equal names but
    // fails on an overlong one.
    const std::string name =
        "wexra-board-" + std::to_string(counter.fetch_add(1)) + "-" + image.filename().string();
    const int out = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (out < 0) {
        throw std::runtime_error("cannot make a memory file for the firmware image: " +
                                 std::string(std::strerror(errno)));
    }
    const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(out);
        throw std::runtime_error("cannot copy firmware image " + image.string() + ": " +
                                 std::strerror(err));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file: the copy is complete and its descriptor passes, still open,
        // to the caller.
        if (n <= 0) {
            const int err = n < 0 ? errno : 0;
            ::close(in);
            if (n < 0) {
                ::close(out);
                throw std::runtime_error("cannot copy firmware image " + image.string() + ": " +
                                         std::strerror(err));
            }
            return out;
        }
        // A write may take only part: if 40000 of 65536 bytes go out, the next call starts at buf
        // + 40000 with 25536 left. An interrupted write counts as zero bytes and is repeated.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR) {
                const int err = errno;
                ::close(in);
                ::close(out);
                throw std::runtime_error("cannot copy firmware image: " +
                                         std::string(std::strerror(err)));
            }
            done += w < 0 ? 0 : w;
        }
    }
}

template <typename Fn>
Fn lookup(void *handle, const char *name, const std::filesystem::path &image) {
    // Nothing checks the symbol's type, so Fn must match the image's own declaration.
    void *p = ::dlsym(handle, name);
    if (p == nullptr) {
        throw std::runtime_error("firmware image " + image.string() + " does not export " + name);
    }
    return reinterpret_cast<Fn>(p);
}

}  // namespace

FirmwareImage::FirmwareImage(const std::filesystem::path &image) : fd_(memory_copy(image)) {
    // The loader opens the copy by a path another process can follow too (a
    // debugger reads this process's list of loaded objects).
    copy_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps one image's symbols from satisfying another's.
    handle_ = ::dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const std::string why = ::dlerror();
        ::close(fd_);
        throw std::runtime_error("cannot load firmware image: " + why);
    }
    // The destructor does not run when a constructor throws, so a missing export must unload and
    // close here.
    try {
        main_ = lookup<MainFn>(handle_, "main", image);
        attach_ = lookup<AttachFn>(handle_, "wexra_host_attach", image);
        vector_ = lookup<VectorFn>(handle_, "wexra_host_vector", image);
    } catch (...) {
        ::dlclose(handle_);
        ::close(fd_);
        throw;
    }
}

FirmwareImage::~FirmwareImage() {
    ::dlclose(handle_);
    ::close(fd_);
}

// Null if the name is not found, where lookup throws. The pointer dies with this object.
void *FirmwareImage::symbol(const char *name) const {
    return ::dlsym(handle_, name);
}

std::filesystem::path FirmwareImage::default_path() {
    if (const char *env = std::getenv("WEXRA_FIRMWARE_IMAGE"); env != nullptr && *env != '\0') {
        return env;
    }
    // Installed (cmake --install): the image is in ../lib/wexra-sim beside
    // the program's directory.
    std::error_code ec;
    // For /opt/x/bin/sim this tries /opt/x/lib/wexra-sim; a failed readlink just falls through.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path installed =
            exe.parent_path().parent_path() / "lib" / "wexra-sim" / "libwexra_firmware_image.so";
        if (std::filesystem::exists(installed, ec)) {
            return installed;
        }
    }
#ifdef WEXRA_FIRMWARE_IMAGE_PATH
    return WEXRA_FIRMWARE_IMAGE_PATH;
#else
    // Opened as a plain file, so relative to the working directory, with no library search.
    return "libwexra_firmware_image.so";
#endif
}

std::filesystem::path FirmwareImage::plain_path() {
    if (const char *env = std::getenv("WEXRA_FIRMWARE_IMAGE_PLAIN");
        env != nullptr && *env != '\0') {
        return env;
    }
#ifdef WEXRA_FIRMWARE_IMAGE_PLAIN_PATH
    return WEXRA_FIRMWARE_IMAGE_PLAIN_PATH;
#else
    return "libwexra_firmware_image_plain.so";
#endif
}

}  // namespace sim::board
