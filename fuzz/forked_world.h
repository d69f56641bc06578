/// A world of virtual boards booted once and restored for every fuzz input
/// by fork(): the input runs in a child, which starts from the booted state
/// exactly (firmware statics and stacks, models, air).
///
/// The children are not forked from the fuzzer itself but from a small
/// process of its own (the keeper), forked once the world is booted, while
/// the fuzzer has not yet allocated its corpus and feature tables: a fork
/// copies the page tables of the whole process and every page written
/// afterwards, so a fork of the keeper costs a fraction of one of the fuzzer
/// (and the fuzzer's later threads never meet a fork). The fuzzer hands each
/// input to the keeper through shared memory and a pipe, the keeper runs it
/// in a forked child and answers with how the child ended.
///
/// libFuzzer reads its coverage counters in the fuzzer, so the child hands
/// its counters back before it ends: every loaded module's `__sancov_cntrs`
/// section (the fuzz target itself and each board's copy of the firmware
/// image) is found once from the module's ELF section headers, and the child
/// copies those ranges into shared memory, which the fuzzer copies over its
/// own. A child that fails (a sanitizer report, a failed check, a crash)
/// makes the fuzzer abort, so libFuzzer keeps the input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/board/world.h"

namespace wexra_fuzz {

class ForkedWorld {
  public:
    /// One input's run on a copy of the booted world.
    using Input = std::function<void(sim::board::World &, const std::uint8_t *, std::size_t)>;
    /// The longest input handed to a child.
    static constexpr std::size_t kMaxInput = std::size_t{1} << 20;

    /// Boots `options`' boards until every bridge is up and the boards have
    /// been quiet for `settle` of virtual time.
    explicit ForkedWorld(const sim::board::WorldOptions &options, sim::Time settle = 50 * sim::kMs);
    ~ForkedWorld();
    ForkedWorld(const ForkedWorld &) = delete;
    ForkedWorld &operator=(const ForkedWorld &) = delete;

    /// The booted world, for a look before start(); afterwards the keeper
    /// has its own copy and this one no longer matters.
    sim::board::World &world() { return *world_; }

    /// Forks the keeper, which runs `input` for every run(). Call once, from
    /// LLVMFuzzerInitialize (the process must have a single thread).
    void start(const Input &input);

    /// Runs one input in a child of the keeper; returns once the child has
    /// ended cleanly and its coverage is in place (aborts otherwise).
    void run(const std::uint8_t *data, std::size_t size);

  private:
    struct Range {
        std::uint8_t *start;
        std::size_t size;
    };
    void find_counters();
    [[noreturn]] void keep(const Input &input);

    std::unique_ptr<sim::board::World> world_;
    std::vector<Range> counters_;
    std::uint8_t *shared_ = nullptr;  // the counters, then the input
    std::size_t counters_size_ = 0;
    std::size_t shared_size_ = 0;
    int to_keeper_ = -1;
    int from_keeper_ = -1;
    pid_t keeper_ = -1;
};

/// Ends a fuzz child with a message: the fuzzer aborts on it.
[[noreturn]] void fail(const char *what);

}  // namespace wexra_fuzz
