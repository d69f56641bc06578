/// A world of virtual boards booted once and restored for every fuzz input
/// by fork(): the input runs in a child, which starts from the booted state
/// exactly (firmware statics and stacks, models, air), and the parent stays
/// as it was for the next input.
///
/// libFuzzer reads its coverage counters in the parent, so the child hands
/// its counters back before it ends: every loaded module's `__sancov_cntrs`
/// section (the fuzz target itself and each board's copy of the firmware
/// image) is found once from the module's ELF section headers, and the child
/// copies those ranges into shared memory, which the parent copies over its
/// own. A child that fails (a sanitizer report, a failed check, a crash)
/// makes the parent abort, so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/board/world.h"

namespace wexra_fuzz {

class ForkedWorld {
  public:
    /// Boots `options`' boards until every bridge is up and the boards have
    /// been quiet for `settle` of virtual time.
    explicit ForkedWorld(const sim::board::WorldOptions &options, sim::Time settle = 50 * sim::kMs);
    ~ForkedWorld();
    ForkedWorld(const ForkedWorld &) = delete;
    ForkedWorld &operator=(const ForkedWorld &) = delete;

    sim::board::World &world() { return *world_; }

    /// Runs `body` on a copy of the booted world in a child process; returns
    /// once the child has ended cleanly and its coverage is in place.
    void run(const std::function<void(sim::board::World &)> &body);

  private:
    struct Range {
        std::uint8_t *start;
        std::size_t size;
    };
    void find_counters();

    std::unique_ptr<sim::board::World> world_;
    std::vector<Range> counters_;
    std::uint8_t *shared_ = nullptr;
    std::size_t shared_size_ = 0;
};

/// Ends a fuzz child with a message: the parent aborts on it.
[[noreturn]] void fail(const char *what);

/// For LLVMFuzzerInitialize: turns off libFuzzer's RSS thread (appends
/// -rss_limit_mb=0 to the arguments it parses next). fork() must find the
/// process with one thread: a thread holding an allocator lock at that
/// moment leaves the child waiting for it for ever.
void single_threaded_libfuzzer(int *argc, char ***argv);

}  // namespace wexra_fuzz
