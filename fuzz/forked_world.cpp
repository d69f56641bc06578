#include "forked_world.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace wexra_fuzz {

namespace {

struct Module {
    std::string path;
    std::uintptr_t base;
};

int collect(dl_phdr_info *info, std::size_t, void *out) {
    auto &mods = *static_cast<std::vector<Module> *>(out);
    std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (path.empty()) {
        if (!mods.empty()) {
            return 0;  // only the first unnamed module is the executable
        }
        path = "/proc/self/exe";
    }
    mods.push_back({path, static_cast<std::uintptr_t>(info->dlpi_addr)});
    return 0;
}

/// The address range of one module's section `name` (size 0 if none).
std::pair<std::uintptr_t, std::size_t> section_of(const std::string &path, const char *name) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char *>(&eh), sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum) {
        return {0, 0};
    }
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    in.seekg(static_cast<std::streamoff>(eh.e_shoff));
    if (!in.read(reinterpret_cast<char *>(sh.data()),
                 static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr)))) {
        return {0, 0};
    }
    const Elf64_Shdr &strtab = sh[eh.e_shstrndx];
    std::string names(strtab.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(strtab.sh_offset));
    if (!in.read(names.data(), static_cast<std::streamsize>(names.size()))) {
        return {0, 0};
    }
    for (const auto &s : sh) {
        if (s.sh_name < names.size() && std::strcmp(names.c_str() + s.sh_name, name) == 0) {
            return {static_cast<std::uintptr_t>(s.sh_addr), static_cast<std::size_t>(s.sh_size)};
        }
    }
    return {0, 0};
}

}  // namespace

void single_threaded_libfuzzer(int *argc, char ***argv) {
    static std::vector<char *> args;
    static char no_rss_thread[] = "-rss_limit_mb=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(no_rss_thread);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

}  // namespace

void fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

ForkedWorld::ForkedWorld(const sim::board::WorldOptions &options, sim::Time settle)
    : world_(std::make_unique<sim::board::World>(options)) {
    if (!world_->run_until_bridges_up(2 * sim::kSec)) {
        std::fprintf(stderr, "forked world: the bridges did not come up\n");
        std::abort();
    }
    world_->run_until([this, settle] { return world_->now() >= world_->last_activity() + settle; },
                      2 * sim::kSec);
    find_counters();
}

ForkedWorld::~ForkedWorld() {
    if (shared_ != nullptr) {
        ::munmap(shared_, shared_size_);
    }
}

void ForkedWorld::find_counters() {
    std::vector<Module> mods;
    ::dl_iterate_phdr(collect, &mods);
    for (const auto &m : mods) {
        const auto [addr, size] = section_of(m.path, "__sancov_cntrs");
        if (size != 0) {
            // NOLINTNEXTLINE(performance-no-int-to-ptr): a load address from the loader
            counters_.push_back({reinterpret_cast<std::uint8_t *>(m.base + addr), size});
            if (std::getenv("WEXRA_FUZZ_VERBOSE") != nullptr) {
                std::fprintf(stderr, "forked world: %zu counters at %p in %s\n", size,
                             static_cast<void *>(counters_.back().start), m.path.c_str());
            }
            shared_size_ += size;
        }
    }
    if (counters_.empty()) {
        std::fprintf(stderr, "forked world: no coverage counters found\n");
        std::abort();
    }
    void *p =
        ::mmap(nullptr, shared_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("forked world: mmap");
        std::abort();
    }
    shared_ = static_cast<std::uint8_t *>(p);
}

void ForkedWorld::run(const std::function<void(sim::board::World &)> &body) {
    if (thread_count() != 1) {
        std::fprintf(stderr,
                     "forked world: more than one thread at fork (libFuzzer's RSS "
                     "thread? run with -rss_limit_mb=0)\n");
        std::abort();
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("forked world: fork");
        std::abort();
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        body(*world_);
        std::uint8_t *out = shared_;
        for (const auto &r : counters_) {
            std::memcpy(out, r.start, r.size);
            out += r.size;
        }
        // No destructors: the image copies on disk belong to the parent.
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("forked world: waitpid");
            std::abort();
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "forked world: the input's run failed (status 0x%x)\n", status);
        std::abort();
    }
    const std::uint8_t *in = shared_;
    std::size_t hit = 0;
    for (const auto &r : counters_) {
        std::memcpy(r.start, in, r.size);
        hit += static_cast<std::size_t>(
            std::count_if(r.start, r.start + r.size, [](std::uint8_t c) { return c != 0; }));
        in += r.size;
    }
    if (std::getenv("WEXRA_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "forked world: %zu counters hit\n", hit);
    }
}

}  // namespace wexra_fuzz
