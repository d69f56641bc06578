/// Worst-case stack and size report of the target firmware image.
///
/// Reads what GCC writes next to every object with -fstack-usage (.su: one
/// line per function with its frame size and kind) and -fcallgraph-info=su
/// (.ci: a VCG graph per translation unit, one node per function, one edge
/// per call), joins the graphs of all translation units and finds
///  - the deepest path from the thread roots (Reset_Handler, main),
///  - the worst chain of nested interrupts under the firmware's priorities,
///    each preemption costing an exception frame,
/// and adds them up against the stack the start-up code reserves.
///
/// Library functions that come without stack data (newlib, libgcc) are given
/// assumed figures, listed in the report. Indirect calls are resolved by
/// explicit rules: a call through a pointer from a function matching a rule's
/// caller pattern may reach any function matching its target pattern; an
/// indirect call that no rule covers, recursion, and frames of unbounded
/// dynamic size make the result unbounded, and the report fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace stack_report {

struct Function {
    std::string id;                      ///< node title (static functions carry their file)
    std::string name;                    ///< readable name, without return type and parameters
    std::string file;                    ///< source file (base name) of a defined function
    std::optional<std::uint32_t> frame;  ///< own stack bytes, if GCC knows them
    bool dynamic_unbounded = false;
    bool external = false;  ///< seen only as a callee: no stack data of its own
    std::set<std::string> callees;
    bool calls_indirect = false;
};

struct IndirectRule {
    std::regex caller;
    std::regex target;
    std::string text;  ///< as written, for the report
};

struct Assumed {
    std::regex name;
    std::uint32_t bytes;
    std::string why;
};

struct Interrupt {
    std::string handler;
    int preempt_priority;  ///< lower is more urgent
    bool uses_fp;          ///< its own code may hold floating-point context
};

struct Options {
    std::vector<std::string> roots{"Reset_Handler", "main"};
    /// Calls the compiler cannot see (made from inline assembly): caller, callee.
    std::vector<std::pair<std::string, std::string>> asm_calls;
    std::vector<Interrupt> interrupts;
    std::vector<IndirectRule> indirect;
    std::vector<Assumed> assumed;
    std::uint32_t frame_basic = 32;  ///< exception frame, integer context
    std::uint32_t frame_fp = 104;    ///< with floating-point context (lazy stacking reserves it)
    std::uint32_t frame_align = 4;   ///< a frame may be padded to keep 8-byte alignment
    std::uint32_t stack_limit = 4096;
};

class CallGraph {
  public:
    void add_ci(const std::string &text);
    void add_su(const std::string &text);
    [[nodiscard]] const std::map<std::string, Function> &functions() const { return fns_; }
    /// Adds a call between two functions known by readable name or id.
    void add_call(const std::string &caller, const std::string &callee);
    /// The id of the function with this readable name or id; empty if none.
    [[nodiscard]] std::string find(const std::string &name) const;

  private:
    std::map<std::string, Function> fns_;
};

struct Path {
    std::uint32_t bytes = 0;
    bool bounded = true;
    std::vector<std::string> chain;  ///< readable names, caller first
    std::vector<std::string> problems;
};

struct Report {
    Path thread;
    std::vector<std::pair<std::string, Path>> handlers;
    std::string interrupt_chain;  ///< human-readable worst nesting
    std::uint32_t interrupt_bytes = 0;
    std::uint32_t total = 0;
    bool bounded = true;
    std::vector<std::string> assumed_used;  ///< "name: bytes (why)"
    std::vector<std::string> problems;
    [[nodiscard]] bool ok(std::uint32_t limit) const { return bounded && total <= limit; }
};

Report analyse(const CallGraph &graph, const Options &options);

/// The figures for this firmware: its interrupts and priorities, the indirect
/// calls of its radio interface, driver and board, and the library figures.
Options firmware_options();

std::string format(const Report &report, const Options &options, const std::string &size_text);

/// Flash and static RAM from the Berkeley output of `size` (text data bss dec hex file).
std::string size_summary(const std::string &size_output);

}  // namespace stack_report
