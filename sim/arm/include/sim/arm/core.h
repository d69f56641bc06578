/// The ARM engine: the target image (`wexra-bridge.elf`) executed by the
/// Unicorn engine's Cortex-M4 model on a virtual board's peripheral models.
///
/// Unicorn runs the instructions; the exception model is ours, after the
/// ARMv7-M Architecture Reference Manual (B1.5): entry with the basic or the
/// extended (FP) frame, EXC_RETURN, tail-chaining, pre-emption by group
/// priority against PRIMASK, BASEPRI and the active handlers, and the faults
/// (BusFault, UsageFault, HardFault escalation, lockup) delivered to the
/// image's own handlers with CFSR, HFSR and BFAR set. Every translated
/// block is costed in core cycles (sim::arm::BlockCosts) and virtual time
/// is cycles over HCLK as the clock tree sets it; a block hook adds the
/// cost and looks at the MCU only when the budget to its next event is
/// spent. Peripheral accesses go to the MCU's models (sim::Mcu's engine
/// port); a store to an APB peripheral reaches it after the bridge's
/// latency (a flag cleared by the last store before an exception return is
/// still asserted when the NVIC looks: the handler is entered again, as on
/// silicon).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/arm/blocks.h"
#include "sim/arm/elf.h"
#include "sim/kernel.h"
#include "sim/mcu.h"

struct uc_struct;

namespace sim::arm {

class GdbStub;

/// A fault exception the core took, as the fault event reports it.
struct FaultRecord {
    Time t = 0;
    unsigned exception = 0;  ///< 3 HardFault, 4 MemManage, 5 BusFault, 6 UsageFault
    std::string cause;       ///< e.g. "bus error on a data access", "lockup"
    std::uint32_t cfsr = 0, hfsr = 0, bfar = 0, mmfar = 0;
    std::uint32_t pc = 0;                  ///< the faulting instruction
    std::string function;                  ///< the image's function holding it
    std::array<std::uint32_t, 8> frame{};  ///< r0-r3, r12, lr, pc, xpsr as stacked
};

/// Where the core's cycles went, since power-on.
struct CoreStats {
    std::uint64_t cycles = 0;
    std::uint64_t thread_cycles = 0;
    std::uint64_t spin_cycles = 0;   ///< thread code in the spin-wait hint's loops
    std::uint64_t sleep_cycles = 0;  ///< in WFI
    static constexpr unsigned kExceptions = 16 + 96;
    std::array<std::uint64_t, kExceptions> handler_cycles{};  ///< by exception number
    std::array<std::uint64_t, kExceptions> entries{};         ///< by exception number
    std::uint64_t faults = 0;
    std::uint64_t tail_chains = 0;
};

class ArmCore {
  public:
    static constexpr std::uint32_t kFlashBase = 0x08000000U;
    static constexpr std::uint32_t kFlashSize = 512U * 1024U;
    static constexpr std::uint32_t kRamBase = 0x20000000U;
    static constexpr std::uint32_t kRamSize = 128U * 1024U;
    /// What RAM holds at power-on (real SRAM comes up with arbitrary contents):
    /// this word in every word, so that code reading an uninitialised static
    /// sees neither zeros nor the last run's values.
    static constexpr std::uint32_t kRamPowerOnPattern = 0xDEADBEEFU;
    /// Exception entry, return and tail-chain in core cycles (Cortex-M4 TRM).
    static constexpr unsigned kEntryCycles = 12, kExitCycles = 10, kTailChainCycles = 6;

    /// Loads `elf` into a new Unicorn instance on `mcu`; throws std::runtime_error
    /// when the file is not a usable target image.
    ArmCore(Mcu &mcu, const std::filesystem::path &elf);
    ~ArmCore();
    ArmCore(const ArmCore &) = delete;
    ArmCore &operator=(const ArmCore &) = delete;

    /// Power-on: RAM to the power-on pattern, the load segments written, reset.
    void power_on();
    /// A system reset: the core from the vector table again (SP and PC), no
    /// exception active; RAM keeps its contents.
    void reset();
    /// Runs the image until virtual time `t` (it stops at the first block
    /// boundary at or after it). Rethrows an McuFault a model raised.
    void run_until(Time t);
    /// The core is in lockup (a fault while in HardFault): it executes
    /// nothing more until reset; time and the peripherals go on.
    [[nodiscard]] bool locked_up() const { return locked_up_; }

    /// Makes the thread stop making progress (a fault injection): at its
    /// next block boundary in thread mode it goes into a branch to itself;
    /// interrupts are still taken. Until the next reset.
    void hang() {
        hang_ = true;
        *limit_ = 0;
    }
    /// Makes the core take exception `exc` (3: HardFault, as a forced
    /// fault) at its next block boundary, as a fault injection would.
    void force_fault(unsigned exc);

    [[nodiscard]] const ElfImage &image() const { return elf_; }
    /// The image's floating-point instructions (their addresses, sorted).
    [[nodiscard]] const std::vector<std::uint32_t> &fp_instructions() const { return fp_; }
    /// A host pointer to the image's memory at `addr` (RAM or flash), null elsewhere.
    [[nodiscard]] void *host_pointer(std::uint32_t addr);
    /// A symbol of the image, as a host pointer into its memory (null when absent).
    [[nodiscard]] void *symbol(const char *name);
    [[nodiscard]] const CoreStats &stats() const { return stats_; }
    /// The name of the image's handler for exception `exc` (from the vector
    /// table and the symbols), or "exception N".
    [[nodiscard]] std::string handler_name(unsigned exc) const;
    /// The stack as the ELF's `_sstack`/`_estack` symbols give it, and the
    /// lowest address written in it since main was entered (the engine
    /// paints the stack below the stack pointer there with the power-on
    /// pattern; the start-up code zeroes it before): the deepest the stack
    /// has been. A value below stack_bottom() would be an overflow.
    [[nodiscard]] std::uint32_t stack_bottom() const { return stack_bottom_; }
    [[nodiscard]] std::uint32_t stack_top() const { return stack_top_; }
    [[nodiscard]] std::uint32_t stack_low_water() const;
    /// Faults taken since power-on, in order (the latest kFaultKeep).
    [[nodiscard]] const std::vector<FaultRecord> &faults() const { return faults_; }
    static constexpr std::size_t kFaultKeep = 64;
    void on_fault(std::function<void(const FaultRecord &)> hook) { on_fault_ = std::move(hook); }

    /// One call of a watched function: when it was entered (its first
    /// instruction's block) and when it returned (the block at its return
    /// address, at the same exception depth), and its first argument (r0).
    struct Call {
        Time entry = 0;
        Time exit = 0;  ///< 0 while it runs
        std::uint32_t arg = 0;
    };
    /// Records every call of the image's function `name` from now on (what
    /// a logic analyser on a test pin around the call would show); false when
    /// the image has no such function. One function at a time.
    bool watch_calls(const char *name);
    [[nodiscard]] const std::vector<Call> &calls() const { return calls_; }
    /// Calls `fn` once, when the image's function `name` is next entered
    /// (before its first instruction): a test's way to set a register
    /// there, as a debugger at a breakpoint would. False when absent.
    bool at_next_entry(const char *name, std::function<void(ArmCore &)> fn);

    // ---- Debugger (sim::arm::GdbStub)
    /// Stops the core for `stub` before its next instruction (at reset: the
    /// first), at every breakpoint and after every step; the stub serves the
    /// debugger there. Null detaches.
    void attach_debugger(GdbStub *stub) {
        debugger_ = stub;
        debug_stop_ = stub != nullptr;
    }
    void add_breakpoint(std::uint32_t addr);
    void remove_breakpoint(std::uint32_t addr);
    /// When the debugger lets the core run next: one instruction, then stop.
    void request_step() { step_pending_ = true; }
    /// Register n as gdb numbers them for an M-profile core: r0-r15, then xPSR (16).
    [[nodiscard]] std::uint32_t debug_reg(unsigned n) const;
    void set_debug_reg(unsigned n, std::uint32_t v);
    /// A byte of memory as the debugger reads and writes it (RAM, flash,
    /// system memory, the peripherals through their models); false where
    /// nothing is mapped.
    bool debug_read(std::uint32_t addr, std::uint8_t &out);
    bool debug_write(std::uint32_t addr, std::uint8_t v);

    /// Core registers, for tests and reports.
    [[nodiscard]] std::uint32_t reg(int uc_reg) const;
    /// The exceptions active, outermost first.
    [[nodiscard]] std::vector<unsigned> active() const;
    /// Spin-wait hints jump to the next event when the loop's turn is pure
    /// (on by default), or each hint is one cycle (off: for comparing runs).
    void set_time_jumps(bool on) { time_jumps_ = on; }
    /// Cycles a store to an APB peripheral takes to reach it after it
    /// issues, in cycles of that bus's clock (model choice, 2 by default).
    void set_apb_write_latency(unsigned pclk_cycles) { apb_write_latency_ = pclk_cycles; }

  private:
    struct Active {
        unsigned exc;
        int priority;  ///< group priority; -1 HardFault
    };
    struct Posted {
        bool valid = false;
        std::uint32_t addr = 0, value = 0;
        unsigned size = 0;
        Time due = 0;
    };

    // Unicorn callbacks.
    static void hook_block(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self);
    static void hook_intr(uc_struct *uc, std::uint32_t intno, void *self);
    static void hook_hint(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self);
    static void hook_main(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self);
    static void hook_watch(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self);
    static void hook_entry(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self);
    static void hook_break(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self);
    static void hook_step(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self);
    void debug_stop_here(std::uint32_t addr);
    static bool hook_invalid(uc_struct *uc, int type, std::uint64_t addr, int size,
                             std::int64_t value, void *self);
    static std::uint64_t mmio_read(uc_struct *uc, std::uint64_t off, unsigned size, void *self);
    static void mmio_write(uc_struct *uc, std::uint64_t off, unsigned size, std::uint64_t value,
                           void *self);
    static std::uint64_t sys_read(uc_struct *uc, std::uint64_t off, unsigned size, void *self);
    static void sys_write(uc_struct *uc, std::uint64_t off, unsigned size, std::uint64_t value,
                          void *self);
    static std::uint64_t ppb_read(uc_struct *uc, std::uint64_t off, unsigned size, void *self);
    static void ppb_write(uc_struct *uc, std::uint64_t off, unsigned size, std::uint64_t value,
                          void *self);

    void on_block(std::uint32_t addr, std::uint32_t size);
    /// False: the block does not run now (stopped, or an exception entered).
    bool block_slow(std::uint32_t addr, Time t);
    void on_wfi(std::uint32_t addr);
    [[nodiscard]] bool fp_enabled() const;
    void on_exception_return(std::uint32_t excret);
    /// A pass of the spin-wait hint's block: the loop's turn ends here.
    void spin_turn();
    /// The spin-wait hints in the engine's flash as the NOPs they are.
    void patch_hints();
    void save_lazy_fp();
    /// An access to the peripherals begins: it waits for a store still in
    /// the bridge; returns its time.
    Time bus_access_start();
    std::uint32_t read_periph(std::uint32_t addr, unsigned size);
    void write_periph(std::uint32_t addr, std::uint32_t value, unsigned size);

    /// Adds the cycles of the block that ran last (and any stall) to time;
    /// returns the engine's time.
    Time account();
    /// The time of the present access inside the running block.
    [[nodiscard]] Time access_time();
    void advance(Time t);
    void apply_posted();
    void refresh_limit();
    void refresh_cycle_cost();
    [[nodiscard]] int execution_priority(bool with_masks) const;
    [[nodiscard]] int exception_priority(unsigned exc) const;
    /// Takes the most urgent pending interrupt that pre-empts; false if none.
    bool take_pending(std::uint32_t return_addr);
    /// Exception entry: the frame stacked (false if that failed), PC at the vector.
    bool enter(unsigned exc, std::uint32_t return_addr, bool tail_chain);
    /// A synchronous fault at `pc` (or a forced one): escalation, status
    /// registers, entry, the record.
    void fault(unsigned exc, std::uint32_t pc, std::uint32_t cfsr, std::uint32_t hfsr,
               std::uint32_t bfar, const std::string &cause);
    void lockup(std::uint32_t pc, const std::string &cause);
    /// The instruction of the block at `block` that accesses `addr` (its
    /// effective address computed from the registers now), else `block`.
    [[nodiscard]] std::uint32_t faulting_pc(std::uint32_t block, std::uint32_t addr) const;
    void attribute(std::uint64_t cycles);
    /// Stops the run at this block boundary (PC to the parking page), to
    /// go on at `resume`.
    void park(std::uint32_t resume);
    void write_reg(int r, std::uint32_t v);
    void capture(std::exception_ptr e);

    Mcu &mcu_;
    Kernel &kernel_;
    ElfImage elf_;
    uc_struct *uc_ = nullptr;
    std::unique_ptr<BlockCosts> costs_;
    std::vector<std::uint8_t> flash_, ram_;
    std::uint32_t stack_bottom_ = 0, stack_top_ = 0;
    std::uint32_t main_ = 0;

    // Time.
    Time *clock_;
    std::uint64_t *limit_;
    Time horizon_ = kNever;
    std::uint64_t frac_ = 0;
    std::uint64_t cycle_ns32_ = 0;  ///< one HCLK cycle, ns << 32
    double hclk_ = 0;
    Time base_ = 0;                     ///< the engine's time: the running block's start
    std::uint64_t pending_cycles_ = 0;  ///< the running block's cost, added at the next hook
    std::uint64_t extra_cycles_ = 0;    ///< exception entry and return (already attributed)
    std::uint32_t block_addr_ = 0;
    const BlockCost *block_ = nullptr;
    unsigned block_accesses_ = 0;  ///< MMIO accesses seen in the running block
    std::uint64_t stall_cycles_ = 0;
    Posted posted_;
    unsigned apb_write_latency_ = 2;

    // Core.
    std::vector<Active> active_;
    bool locked_up_ = false;
    bool lazy_fp_ = false;     ///< FPCCR.LSPACT: an FP frame reserved, not yet filled
    std::uint32_t fpcar_ = 0;  ///< FPCAR: where its S0 goes
    unsigned forced_ = 0;
    bool hang_ = false;
    /// Parked: the core stopped at a block boundary, to go on at `resume_`.
    bool parked_ = false;
    std::uint32_t resume_ = 0;
    std::exception_ptr error_;
    std::uint32_t last_invalid_addr_ = 0;
    int last_invalid_type_ = 0;

    // Spin-wait hint.
    bool time_jumps_ = true;
    bool turn_pure_ = false;
    std::uint64_t turn_start_cycles_ = 0;
    Time turn_start_ = 0;
    Time known_turn_ = 0;
    std::uint64_t known_turn_cycles_ = 0;
    std::vector<std::uint32_t> yields_, wfi_, fp_;  ///< sorted

    // Debugger.
    GdbStub *debugger_ = nullptr;
    bool debug_stop_ = false;
    bool step_pending_ = false;
    std::uint64_t step_hook_ = 0;
    std::uint32_t step_from_ = 0;
    bool step_left_ = false;
    std::uint32_t skip_break_ = 0;  ///< resume at this breakpoint without stopping
    std::vector<std::pair<std::uint32_t, std::uint64_t>> breakpoints_;  ///< address, hook

    // Watched calls.
    std::vector<Call> calls_;
    std::function<void(ArmCore &)> at_entry_;
    std::uint32_t at_entry_addr_ = 0;
    std::uint32_t watch_return_ = 0;  ///< the running watched call's return address
    std::size_t watch_depth_ = 0;

    CoreStats stats_;
    std::vector<FaultRecord> faults_;
    std::function<void(const FaultRecord &)> on_fault_;
};

}  // namespace sim::arm
