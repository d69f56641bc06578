/*
 * Boots one simulated world and runs every fuzz input in a throwaway copy of it, so no input sees
 * what an earlier one did. The fuzzer process forks a keeper, which holds the booted world and
 * forks one child per input. Sizes and wait statuses pass over two pipes, while input bytes and
 * coverage counters pass through one shared mapping. The child's counters are copied back over the
 * fuzzer's own, since a forked child's counts would otherwise be lost with it. Construction must
 * come first, then one start(), then any number of run() calls.
 */
#include "forked_world.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace wexra_fuzz {

namespace {

// The base is what the loader added to the file's link-time addresses; it is 0 for an executable
// linked at a fixed address.
struct Module {
    std::string path;
    std::uintptr_t base;
};

// Callback of dl_iterate_phdr: returning 0 keeps the iteration going, so skipping a module must
// not return anything else.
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
    // The index check also rejects a file with no section headers (0 >= 0), so the name table
    // lookup below stays inside the vector.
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
        // The offset is checked against the table first; std::string's own terminator then stops
        // strcmp even if the last name lacks one.
        if (s.sh_name < names.size() && std::strcmp(names.c_str() + s.sh_name, name) == 0) {
            return {static_cast<std::uintptr_t>(s.sh_addr), static_cast<std::size_t>(s.sh_size)};
        }
    }
    return {0, 0};
}

}  // namespace

namespace {

// Each entry of /proc/self/task is one thread of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

}  // namespace

// Called in a child, this ends only that child; run() sees the bad status and aborts the fuzzer
// process in turn, which is how the input gets reported.
void fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Returns with the bridges up and the counters located, but with no keeper yet: start() forks that
// from the state reached here.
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
    if (keeper_ > 0) {
        ::close(to_keeper_);  // the keeper ends at the end of its requests
        ::close(from_keeper_);
        // Reaps the keeper. The pipes have to be closed before this, as the keeper leaves its loop
        // only when its read fails or ends.
        int status = 0;
        while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
        }
    }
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
            counters_size_ += size;
        }
    }
    if (counters_.empty()) {
        std::fprintf(stderr, "forked world: no coverage counters found\n");
        std::abort();
    }
    // Counters of all modules come first, back to back, then the input. With modules of 1000 and
    // 200 counters the input starts at offset 1200. The mapping is shared and made before any
    // fork, so keeper and children write to the same pages the fuzzer reads.
    shared_size_ = counters_size_ + kMaxInput;
    void *p =
        ::mmap(nullptr, shared_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("forked world: mmap");
        std::abort();
    }
    shared_ = static_cast<std::uint8_t *>(p);
}

namespace {

// A pipe may hand over fewer bytes than asked: 8 bytes can come as 3 and then 5. False means an
// error or the other end closed before n bytes arrived.
bool read_all(int fd, void *buf, std::size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void *buf, std::size_t n) {
    const auto *p = static_cast<const char *>(buf);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Flushing first keeps text still buffered in stdio from being written by both processes.
pid_t fork_or_die() {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("forked world: fork");
        std::abort();
    }
    return pid;
}

/// In a child: ends with it when `parent` ends.
void end_with(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case no signal would come; a
    // changed parent pid shows that.
    if (::getppid() != parent) {
        ::_exit(1);
    }
}

}  // namespace

void ForkedWorld::start(const Input &input) {
    if (keeper_ > 0) {
        std::fprintf(stderr, "forked world: started twice\n");
        std::abort();
    }
    // fork() carries over only the calling thread, so a lock held by another would stay locked in
    // the copy.
    if (thread_count() != 1) {
        std::fprintf(stderr, "forked world: more than one thread at fork\n");
        std::abort();
    }
    int request[2];
    int reply[2];
    if (::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0) {
        std::perror("forked world: pipe");
        std::abort();
    }
    // Taken before the fork, so the keeper can compare it with its parent's pid.
    const pid_t fuzzer = ::getpid();
    keeper_ = fork_or_die();
    if (keeper_ == 0) {
        end_with(fuzzer);
        ::close(request[1]);
        ::close(reply[0]);
        to_keeper_ = request[0];  // in the keeper: where requests come from
        from_keeper_ = reply[1];  // and where answers go
        // Does not return: keep() leaves through _exit, so the lines below run in the fuzzer only.
        keep(input);
    }
    ::close(request[0]);
    ::close(reply[1]);
    to_keeper_ = request[1];
    from_keeper_ = reply[0];
}

// Serves one request at a time. The keeper itself never runs an input, so its world stays as
// booted and each child gets it by copy-on-write.
void ForkedWorld::keep(const Input &input) {
    // The keeper's children start from no coverage: the boot's is not theirs.
    for (const auto &r : counters_) {
        std::memset(r.start, 0, r.size);
    }
    const bool verbose = std::getenv("WEXRA_FUZZ_VERBOSE") != nullptr;
    const pid_t keeper = ::getpid();
    std::uint64_t size = 0;
    while (read_all(to_keeper_, &size, sizeof size)) {
        const pid_t pid = fork_or_die();
        if (pid == 0) {
            end_with(keeper);
            const sim::Time t0 = world_->now();
            const auto w0 = std::chrono::steady_clock::now();
            input(*world_, shared_ + counters_size_, static_cast<std::size_t>(size));
            if (verbose) {
                const std::chrono::duration<double, std::milli> wall =
                    std::chrono::steady_clock::now() - w0;
                std::fprintf(stderr, "forked world: %.1f virtual ms in %.1f wall ms\n",
                             static_cast<double>(world_->now() - t0) / sim::kMs, wall.count());
            }
            // Reached only when the input returned normally. The order of counters_ fixes the
            // layout, and run() unpacks in the same order.
            std::uint8_t *out = shared_;
            for (const auto &r : counters_) {
                std::memcpy(out, r.start, r.size);
                out += r.size;
            }
            // No destructors: the image copies on disk belong to the fuzzer.
            std::fflush(nullptr);
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                std::perror("forked world: waitpid");
                ::_exit(1);
            }
        }
        // The raw wait status is sent, so run() can tell an exit code from a killing signal.
        if (!write_all(from_keeper_, &status, sizeof status)) {
            ::_exit(1);
        }
    }
    ::_exit(0);  // the fuzzer has gone
}

// Blocks until the child has ended. The reply arrives after that, so the shared counters are
// complete when they are read.
void ForkedWorld::run(const std::uint8_t *data, std::size_t size) {
    if (keeper_ <= 0) {
        std::fprintf(stderr, "forked world: run() before start()\n");
        std::abort();
    }
    if (size > kMaxInput) {
        std::fprintf(stderr, "forked world: an input of %zu bytes is over the %zu taken\n", size,
                     kMaxInput);
        std::abort();
    }
    if (size != 0) {
        std::memcpy(shared_ + counters_size_, data, size);
    }
    // A fixed 64-bit size, matching what keep() reads; an empty input still sends a request of 0.
    const std::uint64_t request = size;
    int status = 0;
    if (!write_all(to_keeper_, &request, sizeof request) ||
        !read_all(from_keeper_, &status, sizeof status)) {
        std::fprintf(stderr, "forked world: the keeper has gone\n");
        std::abort();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "forked world: the input's run failed (status 0x%x)\n", status);
        std::abort();
    }
    const std::uint8_t *in = shared_;
    for (const auto &r : counters_) {
        // Overwrites rather than adds, so the fuzzer sees this input's coverage as if it had run
        // here.
        std::memcpy(r.start, in, r.size);
        in += r.size;
    }
    if (std::getenv("WEXRA_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(
            stderr, "forked world: %zu counters hit\n",
            static_cast<std::size_t>(std::count_if(shared_, shared_ + counters_size_,
                                                   [](std::uint8_t c) { return c != 0; })));
    }
}

}  // namespace wexra_fuzz

// AddressSanitizer's defaults for the world targets (ASAN_OPTIONS still
// overrides them): no call stack recorded for every allocation. The firmware
// allocates nothing, the models allocate all the time, and recording those
// stacks (and the copy-on-write of the stack store in every child) took a
// sixth of an input's time. Reports keep the faulting access's stack; run an
// input again with ASAN_OPTIONS=malloc_context_size=30 to see a heap block's
// history.
extern "C" const char *__asan_default_options() {
    // The AddressSanitizer runtime looks this function up by its unmangled name, hence the C
    // linkage.
    return "malloc_context_size=0";
}
