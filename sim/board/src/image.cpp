#include "sim/board/image.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace sim::board {

namespace {

std::filesystem::path private_copy_name(const std::filesystem::path &image) {
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter.fetch_add(1);
    return std::filesystem::temp_directory_path() /
           ("wexra-board-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" +
            image.filename().string());
}

template <typename Fn>
Fn lookup(void *handle, const char *name, const std::filesystem::path &image) {
    void *p = ::dlsym(handle, name);
    if (p == nullptr) {
        throw std::runtime_error("firmware image " + image.string() + " does not export " + name);
    }
    return reinterpret_cast<Fn>(p);
}

}  // namespace

FirmwareImage::FirmwareImage(const std::filesystem::path &image) : copy_(private_copy_name(image)) {
    std::error_code ec;
    std::filesystem::copy_file(image, copy_, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        throw std::runtime_error("cannot copy firmware image " + image.string() + ": " +
                                 ec.message());
    }
    handle_ = ::dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const std::string why = ::dlerror();
        std::filesystem::remove(copy_, ec);
        throw std::runtime_error("cannot load firmware image: " + why);
    }
    try {
        main_ = lookup<MainFn>(handle_, "main", image);
        attach_ = lookup<AttachFn>(handle_, "wexra_host_attach", image);
        vector_ = lookup<VectorFn>(handle_, "wexra_host_vector", image);
    } catch (...) {
        ::dlclose(handle_);
        std::filesystem::remove(copy_, ec);
        throw;
    }
}

FirmwareImage::~FirmwareImage() {
    ::dlclose(handle_);
    std::error_code ec;
    std::filesystem::remove(copy_, ec);
}

void *FirmwareImage::symbol(const char *name) const {
    return ::dlsym(handle_, name);
}

std::filesystem::path FirmwareImage::default_path() {
    if (const char *env = std::getenv("WEXRA_FIRMWARE_IMAGE"); env != nullptr && *env != '\0') {
        return env;
    }
#ifdef WEXRA_FIRMWARE_IMAGE_PATH
    return WEXRA_FIRMWARE_IMAGE_PATH;
#else
    return "libwexra_firmware_image.so";
#endif
}

}  // namespace sim::board
