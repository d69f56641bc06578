// The ARM engine: Unicorn's Cortex-M4 runs the image; exceptions, faults,
// cycles and time are ours.
#include "sim/arm/core.h"
#include "sim/arm/gdb_stub.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim::arm {

namespace {

// Runs the firmware on Unicorn and adds the exception model, the cycle count and virtual time
// around it. run_until starts the emulator again after each stop; at every block boundary on_block
// charges the block before and compares the time with a limit shared with the Mcu. Once that is
// reached, block_slow brings the peripherals up to date, delivers a delayed store and takes
// interrupts. Peripheral callbacks first move the clock to the moment of the access. Exception
// entry and return edit the stack in the RAM buffer, with active_ holding the nesting. C++
// exceptions raised in most callbacks are stored and rethrown by run_until.
constexpr std::uint32_t kPeriphBase = 0x40000000U;
constexpr std::uint32_t kPeriphSize = 0x00080000U;
constexpr std::uint32_t kApb1End = 0x40010000U;  // APB1: 0x40000000-0x40007FFF
constexpr std::uint32_t kApb2End = 0x40020000U;  // APB2: 0x40010000-0x40016BFF
constexpr std::uint32_t kSysMemBase = 0x1FFF0000U;
constexpr std::uint32_t kSysMemSize = 0x00008000U;
constexpr std::uint32_t kPpbBase = 0xE0000000U;
constexpr std::uint32_t kPpbSize = 0x00100000U;
constexpr std::uint32_t kDwtCtrl = 0xE0001000U;
constexpr std::uint32_t kDwtCyccnt = 0xE0001004U;
constexpr std::uint32_t kFlashAcr = 0x40023C00U;
// Where the engine parks the core to stop at a block boundary: a page of
// `b .` in a hole of the memory map, which the run stops at before it runs
// (Unicorn's `until`). A PC written in a hook takes effect before the block
// runs; uc_emu_stop() in a block hook does not reliably.
constexpr std::uint32_t kParkBase = 0x10000000U;
constexpr std::uint32_t kParkSize = 0x1000U;
// A branch to itself on the same page, where a hung thread spins.
constexpr std::uint32_t kHangLoop = kParkBase + 0x800U;

// CFSR and HFSR bits (ARMv7-M B3.2.15, B3.2.16).
constexpr std::uint32_t kIbusErr = 1U << 8;
constexpr std::uint32_t kPreciseErr = 1U << 9;
constexpr std::uint32_t kStkErr = 1U << 12;
constexpr std::uint32_t kBfarValid = 1U << 15;
constexpr std::uint32_t kUndefInstr = 1U << 16;
constexpr std::uint32_t kInvState = 1U << 17;
constexpr std::uint32_t kInvPc = 1U << 18;
constexpr std::uint32_t kNoCp = 1U << 19;
constexpr std::uint32_t kUnaligned = 1U << 24;
constexpr std::uint32_t kForced = 1U << 30;
constexpr std::uint32_t kDebugEvt = 1U << 31;

constexpr unsigned kHardFault = 3, kBusFault = 5, kUsageFault = 6, kSvCall = 11;

// QEMU's exception numbers as Unicorn's interrupt hook reports them.
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpBkpt = 7,
                        kExcpExceptionExit = 8, kExcpNocp = 17, kExcpInvstate = 18,
                        kExcpUnaligned = 22;

void check(uc_err e, const char *what) {
    if (e != UC_ERR_OK) {
        throw std::runtime_error(std::string("sim::arm: ") + what + ": " + uc_strerror(e));
    }
}

// A word that does not fit before the end of the buffer reads as 0: in 512 KB of flash, offset
// 0x7FFFE would need bytes up to 0x80002. The memcpy keeps unaligned offsets legal and takes the
// bytes in host order.
std::uint32_t load32(const std::vector<std::uint8_t> &m, std::uint32_t off) {
    std::uint32_t v = 0;
    if (off + 4 <= m.size()) {
        std::memcpy(&v, m.data() + off, 4);
    }
    return v;
}

// Indexed by the architectural register number, the same numbering that MemOperand's base and
// index and gdb's r0 to r15 use, so 13 is SP and 15 is PC.
constexpr std::array<int, 16> kUcRegs{UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                      UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};

}  // namespace

// ---------------------------------------------------------------- set-up

ArmCore::ArmCore(Mcu &mcu, const std::filesystem::path &elf)
    : mcu_(mcu),
      kernel_(mcu.kernel()),
      elf_(elf),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0),
      clock_(mcu.kernel().clock()),
      limit_(mcu.engine_limit()) {
    for (const auto &s : elf_.segments()) {
        const bool in_flash = s.paddr >= kFlashBase && s.paddr - kFlashBase < kFlashSize;
        const bool in_ram = s.paddr >= kRamBase && s.paddr - kRamBase < kRamSize;
        const std::uint32_t base = in_flash ? kFlashBase : kRamBase;
        const std::uint32_t limit = in_flash ? kFlashSize : kRamSize;
        // The region test comes first, so the subtraction is evaluated for an address inside the
        // chosen region and cannot wrap. A segment of 0x100 bytes at 0x0807FF80 has room for 0x80
        // and is refused.
        if ((!in_flash && !in_ram) || s.bytes.size() > limit - (s.paddr - base)) {
            char msg[160];
            std::snprintf(msg, sizeof msg,
                          ": a load segment at 0x%08X (%zu bytes) lies outside flash and RAM",
                          s.paddr, s.bytes.size());
            throw std::runtime_error(elf.string() + msg);
        }
    }
    if (!elf_.symbol("Reset_Handler")) {
        throw std::runtime_error(elf.string() +
                                 ": not a wexra-bridge target image (no Reset_Handler)");
    }
    // Without these symbols the bounds stay 0: hook_main then paints nothing and stack_low_water
    // returns 0.
    stack_bottom_ = elf_.symbol("_sstack").value_or(0);
    stack_top_ = elf_.symbol("_estack").value_or(0);

    uc_engine *uc = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
          "uc_open");
    uc_ = uc;
    // Unicorn takes the CPU model before its first real use, so this comes ahead of the memory
    // maps and the hooks.
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "Cortex-M4 model");
    // Flash, also at 0 (boot from main flash aliases it there), and RAM: the
    // engine's own buffers, so that the loader and the reports reach them.
    check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash");
    // Both mappings share one host buffer, so whatever is loaded or patched shows at either
    // address. Neither has write permission, which turns a store to flash into an error that
    // run_until delivers as a BusFault.
    check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map the flash alias");
    check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
    check(uc_mmio_map(uc, kPeriphBase, kPeriphSize, &ArmCore::mmio_read, this, &ArmCore::mmio_write,
                      this),
          "map the peripherals");
    check(uc_mmio_map(uc, kSysMemBase, kSysMemSize, &ArmCore::sys_read, this, &ArmCore::sys_write,
                      this),
          "map system memory");
    check(uc_mmio_map(uc, kPpbBase, kPpbSize, &ArmCore::ppb_read, this, &ArmCore::ppb_write, this),
          "map the private peripheral bus");

    std::vector<std::uint8_t> park(kParkSize);
    for (std::size_t i = 0; i + 1 < park.size(); i += 2) {
        park[i] = 0xFE;  // b .
        park[i + 1] = 0xE7;
    }
    check(uc_mem_map(uc, kParkBase, kParkSize, UC_PROT_READ | UC_PROT_EXEC),
          "map the parking page");
    check(uc_mem_write(uc, kParkBase, park.data(), park.size()), "write the parking page");
    // BlockCosts keeps a span over flash_, so that vector must not be resized from here on. It has
    // to exist before power_on, whose reset uses it.
    costs_ = std::make_unique<BlockCosts>(std::span<const std::uint8_t>(flash_), kFlashBase);
    uc_hook h = 0;
    // A begin address above the end address (1, 0) is Unicorn's way to say that the hook covers
    // all addresses.
    check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&ArmCore::hook_block), this,
                      1, 0),
          "block hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&ArmCore::hook_intr), this, 1,
                      0),
          "interrupt hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&ArmCore::hook_invalid),
                      this, 1, 0),
          "memory fault hook");
    // The scan for hints below reads flash_, so the image has to be loaded by now. The list of
    // hints is still empty, so the patching inside power_on does nothing this first time.
    power_on();
    // The spin-wait hints and WFIs of the image's functions are stepped over
    // by the engine (Unicorn stops at them otherwise).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> functions;
    for (const auto &s : elf_.symbols()) {
        if (s.function && s.size > 0) {
            functions.emplace_back(s.value & ~1U, s.size);
        }
    }
    // A spin-wait hint is a NOP on the Cortex-M4: the engine keeps it as
    // one in its copy of flash (Unicorn would stop at it) and takes the
    // block that holds it as the loop's turn.
    yields_ = costs_->hints(functions, BlockCosts::Hint::kYield);
    std::sort(yields_.begin(), yields_.end());
    costs_->set_spin_hints(yields_);
    patch_hints();
    wfi_ = costs_->hints(functions, BlockCosts::Hint::kWfi);
    fp_ = costs_->hints(functions, BlockCosts::Hint::kFp);
    std::vector<std::uint32_t> all = wfi_;
    all.insert(all.end(), fp_.begin(), fp_.end());
    std::sort(all.begin(), all.end());
    // One hook per address: a repeated address would make hook_hint run twice before the same
    // instruction.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (const std::uint32_t a : all) {
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&ArmCore::hook_hint), this,
                          a, a),
              "hint hook");
    }
    // hook_hint looks addresses up by binary search, which needs both lists sorted before the
    // image runs.
    std::sort(wfi_.begin(), wfi_.end());
    std::sort(fp_.begin(), fp_.end());
    // The start-up code zeroes the statics and the stack; at main's entry
    // the engine paints the stack below the stack pointer again, so that the
    // deepest point the stack reaches from then on shows.
    if (const auto m = elf_.symbol("main")) {
        main_ = *m & ~1U;
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&ArmCore::hook_main), this,
                          main_, main_),
              "main hook");
    }
}

void ArmCore::add_breakpoint(std::uint32_t addr) {
    // Symbols and debuggers may set bit 0 for Thumb code, while the hooks see the plain
    // instruction address. The same address twice keeps one hook, so one removal is enough.
    addr &= ~1U;
    for (const auto &b : breakpoints_) {
        if (b.first == addr) {
            return;
        }
    }
    uc_hook h = 0;
    // The hook takes effect in code translated after it is added; run_until flushes the
    // translations once the debugger has been served.
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&ArmCore::hook_break), this,
                    addr, addr) == UC_ERR_OK) {
        breakpoints_.emplace_back(addr, h);
    }
}

void ArmCore::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1U;
    for (auto it = breakpoints_.begin(); it != breakpoints_.end(); ++it) {
        if (it->first == addr) {
            uc_hook_del(uc_, it->second);
            breakpoints_.erase(it);
            return;
        }
    }
}

void ArmCore::debug_stop_here(std::uint32_t addr) {
    // Time is brought up to date before the debugger looks at it. Clearing block_ keeps the next
    // on_block from comparing its address with this block's fall-through and charging a refill for
    // the stop.
    account();
    block_ = nullptr;
    debug_stop_ = true;
    park(addr);
}

void ArmCore::hook_break(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self) {
    (void)uc;
    (void)size;
    auto *core = static_cast<ArmCore *>(self);
    const auto a = static_cast<std::uint32_t>(addr);
    // On resuming, the core starts at the very instruction it stopped at. This lets that one pass
    // through, and the next arrival stops again.
    if (a == core->skip_break_) {
        core->skip_break_ = 0;
        return;
    }
    core->debug_stop_here(a);
}

void ArmCore::hook_step(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self) {
    (void)size;
    auto *core = static_cast<ArmCore *>(self);
    const auto a = static_cast<std::uint32_t>(addr);
    // The parking page is the engine's own and not a step of the image. The unsigned subtraction
    // makes one comparison check both ends of the page.
    if (a - kParkBase < kParkSize) {
        return;
    }
    // The first hit on the start address is the stepped instruction itself, and the next hit of
    // any address is the stop. So a branch to itself stops at its own address on the second hit,
    // and an interrupt taken first stops at its handler's first instruction.
    if (!core->step_left_ && a == core->step_from_) {
        core->step_left_ = true;  // the instruction being stepped
        return;
    }
    uc_hook_del(uc, core->step_hook_);
    core->step_hook_ = 0;
    core->skip_break_ = 0;
    core->debug_stop_here(a);
}

std::uint32_t ArmCore::debug_reg(unsigned n) const {
    // While the core is parked, PC holds the parking page's address, so the address it will go on
    // from is shown instead.
    if (n == 15) {
        return parked_ ? resume_ : reg(UC_ARM_REG_PC) & ~1U;
    }
    if (n < 16) {
        return reg(kUcRegs[n]);
    }
    const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    // Bit 24 is the Thumb state bit, shown as set because an M-profile core runs nothing else.
    // Numbers above 16 read as 0.
    return n == 16 ? (xpsr | (1U << 24)) : 0;
}

void ArmCore::set_debug_reg(unsigned n, std::uint32_t v) {
    if (n == 15) {
        // A parked core restarts from resume_, so a new PC must go there; written to the register
        // it would be lost at the next start.
        if (parked_) {
            resume_ = v & ~1U;
        } else {
            write_reg(UC_ARM_REG_PC, v | 1U);
        }
    } else if (n < 16) {
        write_reg(kUcRegs[n], v);
    } else if (n == 16) {
        write_reg(UC_ARM_REG_XPSR, v);
    }
}

bool ArmCore::debug_read(std::uint32_t addr, std::uint8_t &out) {
    if (const void *p = host_pointer(addr)) {
        std::memcpy(&out, p, 1);
        return true;
    }
    if (addr < kFlashSize) {
        out = flash_[addr];  // the alias of flash at 0
        return true;
    }
    // Each unsigned difference wraps to a large value for an address below its region, so one
    // comparison checks both ends. These reads go through the Mcu's models, as the firmware's do.
    if (addr - kPeriphBase < kPeriphSize || addr - kSysMemBase < kSysMemSize ||
        addr - kPpbBase < kPpbSize) {
        out = static_cast<std::uint8_t>(mcu_.engine_read(addr, 1));
        return true;
    }
    return false;
}

bool ArmCore::debug_write(std::uint32_t addr, std::uint8_t v) {
    if (void *p = host_pointer(addr)) {
        // A debugger may write flash (as a probe programs it): code written
        // there is translated again.
        std::memcpy(p, &v, 1);
        if (addr >= kFlashBase && addr - kFlashBase < kFlashSize) {
            // Unicorn keeps translated code by address; without this the old instruction would go
            // on running after the write.
            uc_ctl_remove_cache(uc_, addr & ~1U, (addr & ~1U) + 2);
        }
        return true;
    }
    if (addr - kPeriphBase < kPeriphSize || addr - kPpbBase < kPpbSize) {
        mcu_.engine_write(addr, v, 1);
        return true;
    }
    return false;
}

// Installs a hook at the function's first instruction. hook_watch records the entry there, and
// on_block fills in the exit when the return address comes up.
bool ArmCore::watch_calls(const char *name) {
    const auto f = elf_.symbol(name);
    if (!f) {
        return false;
    }
    const std::uint32_t a = *f & ~1U;
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&ArmCore::hook_watch), this, a,
                    a) != UC_ERR_OK) {
        return false;
    }
    // Code translated before the hook was added does not call it.
    return uc_ctl_remove_cache(uc_, a, a + 2) == UC_ERR_OK;
}

bool ArmCore::at_next_entry(const char *name, std::function<void(ArmCore &)> fn) {
    const auto f = elf_.symbol(name);
    if (!f) {
        return false;
    }
    // One address and one callback are kept, so a second request before the first has fired
    // replaces it.
    at_entry_addr_ = *f & ~1U;
    at_entry_ = std::move(fn);
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&ArmCore::hook_entry), this,
                    at_entry_addr_, at_entry_addr_) != UC_ERR_OK) {
        return false;
    }
    return uc_ctl_remove_cache(uc_, at_entry_addr_, at_entry_addr_ + 2) == UC_ERR_OK;
}

void ArmCore::hook_entry(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self) {
    (void)uc;
    (void)size;
    auto *core = static_cast<ArmCore *>(self);
    // The hook stays installed after it has fired, and hooks from earlier requests remain at their
    // own addresses; the empty callback and the address test make those passes do nothing.
    if (core->at_entry_ && static_cast<std::uint32_t>(addr) == core->at_entry_addr_) {
        // The callback is moved out and the member cleared before the call, so the callback may
        // itself ask for another entry without its request being wiped.
        auto fn = std::move(core->at_entry_);
        core->at_entry_ = nullptr;
        fn(*core);
    }
}

void ArmCore::hook_watch(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self) {
    (void)uc;
    (void)addr;
    (void)size;
    auto *core = static_cast<ArmCore *>(self);
    if (core->watch_return_ != 0) {
        return;  // a nested call (from a handler): the outer one is timed
    }
    // At the first instruction LR still holds the return address and r0 the first argument; both
    // may change once the body runs. The depth of active handlers is kept so that the same address
    // reached inside a handler does not end the call.
    core->calls_.push_back(Call{core->base_, 0, core->reg(UC_ARM_REG_R0)});
    core->watch_return_ = core->reg(UC_ARM_REG_LR) & ~1U;
    core->watch_depth_ = core->active_.size();
}

void ArmCore::hook_main(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self) {
    (void)uc;
    (void)addr;
    (void)size;
    auto *core = static_cast<ArmCore *>(self);
    const std::uint32_t sp = core->reg(UC_ARM_REG_SP);
    // Painting stops at SP, as the words from there up are in use. The RAM bounds also end the
    // loop at once when the stack symbols are missing and the bottom is 0.
    for (std::uint32_t a = core->stack_bottom_;
         a + 4 <= sp && a >= kRamBase && a + 4 <= kRamBase + kRamSize; a += 4) {
        std::memcpy(core->ram_.data() + (a - kRamBase), &kRamPowerOnPattern, 4);
    }
}

ArmCore::~ArmCore() {
    if (uc_ != nullptr) {
        uc_close(uc_);
    }
}

void ArmCore::save_lazy_fp() {
    // The first floating-point instruction after an entry that reserved
    // the FP frame: the context's registers go there now.
    lazy_fp_ = false;
    // 72 bytes are 18 words: S0 to S15, FPSCR and one reserved word, which is stored as 0. An area
    // outside RAM is skipped, with the flag already cleared so that it is not tried again.
    if (fpcar_ < kRamBase || fpcar_ + 72 > kRamBase + kRamSize) {
        return;
    }
    std::uint32_t s[18] = {};
    for (int i = 0; i < 16; ++i) {
        s[i] = reg(UC_ARM_REG_S0 + i);
    }
    s[16] = reg(UC_ARM_REG_FPSCR);
    std::memcpy(ram_.data() + (fpcar_ - kRamBase), s, sizeof s);
}

void ArmCore::patch_hints() {
    // The bytes are 0xBF00, the Thumb NOP, in little-endian order. power_on reloads flash from the
    // image, which brings the hints back, so it calls this again.
    constexpr std::uint8_t kNop[2] = {0x00, 0xBF};
    for (const std::uint32_t a : yields_) {
        if (a >= kFlashBase && a - kFlashBase + 2 <= kFlashSize) {
            std::memcpy(flash_.data() + (a - kFlashBase), kNop, 2);
        }
    }
}

// The order matters: the pattern goes in first so that RAM segments land on top of it, and reset
// comes last because it takes SP and PC from the freshly written flash.
void ArmCore::power_on() {
    for (std::size_t i = 0; i + 4 <= ram_.size(); i += 4) {
        std::memcpy(ram_.data() + i, &kRamPowerOnPattern, 4);
    }
    // Flash that no segment covers reads as erased, all ones.
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    for (const auto &s : elf_.segments()) {
        // The constructor has refused segments that do not fit wholly in flash or RAM, so the
        // start address is enough to choose the buffer and the copy stays inside it.
        std::vector<std::uint8_t> &mem = s.paddr >= kRamBase ? ram_ : flash_;
        const std::uint32_t base = s.paddr >= kRamBase ? kRamBase : kFlashBase;
        std::copy(s.bytes.begin(), s.bytes.end(), mem.begin() + (s.paddr - base));
    }
    patch_hints();
    stats_ = CoreStats{};
    faults_.clear();
    reset();
}

void ArmCore::reset() {
    // Virtual time is not reset. Handlers in progress, injected faults and a store still in the
    // bridge are dropped, while debugger breakpoints and watched functions stay in place.
    active_.clear();
    locked_up_ = false;
    forced_ = 0;
    hang_ = false;
    posted_ = Posted{};
    parked_ = false;
    lazy_fp_ = false;
    pending_cycles_ = extra_cycles_ = stall_cycles_ = 0;
    block_ = nullptr;
    costs_->reset_art();
    costs_->set_flash_acr(0);  // FLASH_ACR's reset value: no wait states, caches off
    turn_pure_ = false;
    known_turn_cycles_ = 0;
    // The engine's time rejoins the shared clock, and the fraction of a nanosecond left from the
    // code before the reset is discarded.
    base_ = *clock_;
    frac_ = 0;
    for (int r = 0; r < 13; ++r) {
        write_reg(kUcRegs[r], 0);
    }
    write_reg(UC_ARM_REG_LR, 0xFFFFFFFFU);
    write_reg(UC_ARM_REG_PRIMASK, 0);
    write_reg(UC_ARM_REG_BASEPRI, 0);
    write_reg(UC_ARM_REG_CONTROL, 0);
    write_reg(UC_ARM_REG_XPSR, 0x01000000U);
    // The core takes SP and the reset vector from the vector table at 0
    // (main flash, aliased there).
    write_reg(UC_ARM_REG_SP, load32(flash_, 0));
    // Bit 0 selects Thumb state when PC is written through Unicorn, so it is set whatever the
    // vector holds.
    write_reg(UC_ARM_REG_PC, load32(flash_, 4) | 1U);
    refresh_cycle_cost();
    refresh_limit();
}

void ArmCore::write_reg(int r, std::uint32_t v) {
    uc_reg_write(uc_, r, &v);
}

std::uint32_t ArmCore::reg(int uc_reg) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_reg, &v);
    return v;
}

std::vector<unsigned> ArmCore::active() const {
    std::vector<unsigned> v;
    for (const Active &a : active_) {
        v.push_back(a.exc);
    }
    return v;
}

// The alias of flash at 0 gives null here, so code that must accept those addresses, such as
// debug_read and enter, handles it separately.
void *ArmCore::host_pointer(std::uint32_t addr) {
    if (addr >= kRamBase && addr - kRamBase < kRamSize) {
        return ram_.data() + (addr - kRamBase);
    }
    if (addr >= kFlashBase && addr - kFlashBase < kFlashSize) {
        return flash_.data() + (addr - kFlashBase);
    }
    return nullptr;
}

void *ArmCore::symbol(const char *name) {
    const auto v = elf_.symbol(name);
    return v ? host_pointer(*v & ~1U) : nullptr;
}

std::string ArmCore::handler_name(unsigned exc) const {
    const std::uint32_t vtor = mcu_.nvic().vtor();
    // The table may be named by its flash address or by the alias at 0, and both give the same
    // offset. With VTOR at 0x08004000, exception 16 is read at offset 0x4040.
    const std::uint32_t at = (vtor >= kFlashBase ? vtor - kFlashBase : vtor) + 4 * exc;
    std::string name = elf_.function_at(load32(flash_, at));
    return name.empty() ? "exception " + std::to_string(exc) : name;
}

std::uint32_t ArmCore::stack_low_water() const {
    if (stack_bottom_ < kRamBase || stack_top_ <= stack_bottom_) {
        return 0;
    }
    // Scans upwards from the lowest address; the first word that no longer holds the pattern is
    // the deepest point reached. A word written with the pattern's own value looks untouched. An
    // unused stack returns its top.
    for (std::uint32_t a = stack_bottom_; a < stack_top_; a += 4) {
        if (load32(ram_, a - kRamBase) != kRamPowerOnPattern) {
            return a;
        }
    }
    return stack_top_;
}

void ArmCore::park(std::uint32_t resume) {
    // The parking page is the address at which uc_emu_start was told to stop, so the emulator
    // returns without error and the image goes on at resume_ in the next run.
    resume_ = resume;
    parked_ = true;
    write_reg(UC_ARM_REG_PC, kParkBase | 1U);
}

void ArmCore::capture(std::exception_ptr e) {
    // The first exception is kept and later ones dropped, since the callbacks can fail again
    // before the emulator has stopped.
    if (!error_) {
        error_ = std::move(e);
    }
    uc_emu_stop(uc_);
}

void ArmCore::force_fault(unsigned exc) {
    // The request waits in forced_ until block_slow sees it; a limit of 0 sends the next block
    // boundary there.
    forced_ = exc;
    *limit_ = 0;
}

// ---------------------------------------------------------------- running

void ArmCore::run_until(Time t) {
    horizon_ = t;
    // Each turn runs the emulator until something stops it. A reset that has become due ends the
    // loop early, before t, and leaves the reset itself to the caller.
    while (*clock_ < t && !mcu_.reset_due()) {
        if (locked_up_) {
            // A core in lockup executes nothing; the peripherals go on (a
            // watchdog may reset the board).
            advance(t);
            base_ = *clock_;
            break;
        }
        // The debugger is served between runs of the emulator, when registers and hooks can be
        // changed freely. A stop already requested is tested first, so the poll for Ctrl-C is
        // skipped in that case.
        if (debugger_ != nullptr && !debugger_->detached() &&
            (debug_stop_ || debugger_->interrupted())) {
            debug_stop_ = false;
            debugger_->serve(5);
            uc_ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_FLUSH,
                                     0));  // breakpoints and steps set meanwhile take effect
            // With the debugger gone, a remaining breakpoint would stop the core with nobody to
            // let it go on.
            if (debugger_->detached()) {
                for (const auto &[a, hook] : breakpoints_) {
                    uc_hook_del(uc_, hook);
                }
                breakpoints_.clear();
                step_pending_ = false;
            }
            const std::uint32_t at = parked_ ? resume_ : reg(UC_ARM_REG_PC) & ~1U;
            skip_break_ = 0;
            for (const auto &b : breakpoints_) {
                if (b.first == at) {
                    skip_break_ = at;  // the breakpoint it stopped at lets it go on
                }
            }
            // The step hook covers all addresses because the next instruction may be a branch
            // target or a handler. Code must be translated again to contain it, hence the second
            // flush.
            if (step_pending_) {
                step_pending_ = false;
                step_from_ = at;
                step_left_ = false;
                uc_hook hs = 0;
                uc_hook_add(uc_, &hs, UC_HOOK_CODE, reinterpret_cast<void *>(&ArmCore::hook_step),
                            this, 1, 0);
                step_hook_ = hs;
                uc_ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0));
            }
        }
        const std::uint32_t pc = parked_ ? resume_ : reg(UC_ARM_REG_PC);
        parked_ = false;
        const uc_err e = uc_emu_start(uc_, pc | 1U, kParkBase, 0, 0);
        // A callback's exception is checked before the engine's result: uc_emu_stop ends the run
        // as a normal stop, and the error would go unnoticed.
        if (error_) {
            std::exception_ptr ex = error_;
            error_ = nullptr;
            std::rethrow_exception(ex);
        }
        if (e == UC_ERR_OK) {
            continue;  // parked at a horizon, or in lockup
        }
        // The access stopped the block part way, so its cost is added here. block_ stays set,
        // because faulting_pc needs its list of operands.
        account();
        advance(base_);
        const std::uint32_t at = reg(UC_ARM_REG_PC) & ~1U;
        // fault() writes the handler's address to PC, and the next turn of the loop starts from
        // there.
        switch (e) {
            case UC_ERR_READ_UNMAPPED:
            case UC_ERR_WRITE_UNMAPPED:
            case UC_ERR_READ_PROT:
            case UC_ERR_WRITE_PROT: {
                const std::uint32_t a = last_invalid_addr_;
                const bool write = e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_WRITE_PROT;
                char why[96];
                std::snprintf(why, sizeof why, "bus error on a data %s at 0x%08X%s",
                              write ? "write" : "read", a,
                              e == UC_ERR_WRITE_PROT ? " (flash)" : "");
                fault(kBusFault, faulting_pc(block_addr_, a), kPreciseErr | kBfarValid, 0, a, why);
                break;
            }
            case UC_ERR_FETCH_UNMAPPED:
            case UC_ERR_FETCH_PROT: {
                char why[96];
                std::snprintf(why, sizeof why, "bus error on an instruction fetch at 0x%08X",
                              last_invalid_addr_);
                // For a failed fetch the address itself is the faulting PC. BFARVALID stays clear,
                // since BFAR describes data accesses.
                fault(kBusFault, last_invalid_addr_, kIbusErr, 0, 0, why);
                break;
            }
            case UC_ERR_INSN_INVALID:
                fault(kUsageFault, at, kUndefInstr, 0, 0, "undefined instruction");
                break;
            default: {
                char msg[160];
                std::snprintf(msg, sizeof msg, "sim::arm: the engine stopped at 0x%08X: %s", at,
                              uc_strerror(e));
                throw McuFault(msg);
            }
        }
    }
}

Time ArmCore::account() {
    const std::uint64_t run = pending_cycles_ + stall_cycles_;
    const std::uint64_t cyc = run + extra_cycles_;
    if (cyc == 0) {
        return base_;
    }
    // Entry and return cycles were put in the statistics when they arose, so they move time here
    // but are not attributed again.
    attribute(run);
    pending_cycles_ = stall_cycles_ = extra_cycles_ = 0;
    // Time is kept as nanoseconds with a 32-bit fraction. At 84 MHz a cycle is about 11.905 ns:
    // the first moves base_ by 11 ns and leaves 0.905 in frac_, the second brings the sum to 23 ns
    // and not 22. One call can cover about 4.29 s before the product overflows 64 bits.
    frac_ += cyc * cycle_ns32_;
    base_ += frac_ >> 32;
    frac_ &= 0xFFFFFFFFU;
    if (base_ < *clock_) {
        base_ = *clock_;  // an access inside the block moved the clock past its start
    }
    return base_;
}

void ArmCore::attribute(std::uint64_t cycles) {
    stats_.cycles += cycles;
    // The innermost active handler gets the cycles; with none active they belong to the thread.
    // spin_turn later moves the turns of a spin loop out of the thread's share.
    if (active_.empty()) {
        stats_.thread_cycles += cycles;
    } else {
        stats_.handler_cycles[active_.back().exc] += cycles;
    }
}

void ArmCore::advance(Time t) {
    // The shared clock does not run backwards: a time already reached leaves the models alone.
    if (t > *clock_) {
        mcu_.engine_advance(t);
    }
}

void ArmCore::refresh_cycle_cost() {
    const double hz = mcu_.hclk_hz();
    if (hz != hclk_) {
        hclk_ = hz;
        // One cycle in units of 2^-32 ns. At 16 MHz it is 62.5 ns, stored as 268435456000. An
        // unchanged frequency skips the division.
        cycle_ns32_ = static_cast<std::uint64_t>(std::llround(4294967296.0 * 1e9 / hz));
    }
}

void ArmCore::refresh_limit() {
    // The limit is the earliest time at which a block boundary needs the slow path: the Mcu's next
    // event or the arrival of the delayed store. Work that cannot wait sets it to 0, which every
    // time reaches. Call this after anything that changes one of these inputs.
    Time l = mcu_.engine_next();
    if (posted_.valid && posted_.due < l) {
        l = posted_.due;
    }
    if (mcu_.nvic().ready() || forced_ != 0 || mcu_.reset_due() || (hang_ && active_.empty())) {
        l = 0;
    }
    *limit_ = l;
}

Time ArmCore::access_time() {
    // The block's cost was added at its start; the access falls where its
    // instruction is (the n-th access that may reach a peripheral), after
    // the stalls so far.
    std::uint64_t before = 0;
    if (block_ != nullptr) {
        before = block_accesses_ < block_->access_before.size()
                     ? block_->access_before[block_accesses_]
                     : block_->cycles;
    }
    // This repeats the arithmetic of account() without storing the result, because the block's
    // cycles are added in full at the next boundary. A result behind the clock is raised to it.
    const std::uint64_t f = frac_ + (extra_cycles_ + before + stall_cycles_) * cycle_ns32_;
    const Time t = base_ + (f >> 32);
    return t > *clock_ ? t : *clock_;
}

void ArmCore::hook_block(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self) {
    (void)uc;
    auto *core = static_cast<ArmCore *>(self);
    // Unicorn is C code and a C++ exception must not unwind through it, so it is kept for
    // run_until.
    try {
        core->on_block(static_cast<std::uint32_t>(addr), size);
    } catch (...) {
        core->capture(std::current_exception());
    }
}

void ArmCore::on_block(std::uint32_t addr, std::uint32_t size) {
    if (addr == kParkBase) [[unlikely]] {
        return;  // the stop itself
    }
    // The next block's address tells whether the last branch was taken. A block ending with
    // fall-through 0x08000108 that is followed by 0x08000100 pays the refill; followed by
    // 0x08000108 it does not.
    if (block_ != nullptr && addr != block_->fallthrough) {
        pending_cycles_ += block_->refill;  // the branch was taken: the pipeline refills
    }
    const Time t = account();
    block_ = nullptr;
    // The usual case ends with these two comparisons. When block_slow returns false it has moved
    // PC elsewhere, so this block must be neither charged nor recorded.
    if ((t >= *limit_ || t >= horizon_) && !block_slow(addr, t)) [[unlikely]] {
        return;
    }
    if (t > *clock_) {
        *clock_ = t;  // nothing is due before the limit
    }
    // A watched call ends when its return address starts a block at the depth it was entered at.
    // If an interrupt is taken at this boundary, the test is met later, when the handler returns
    // here, and its time counts in the call.
    if (addr == watch_return_ && active_.size() == watch_depth_) [[unlikely]] {
        calls_.back().exit = t;
        watch_return_ = 0;
    }
    block_addr_ = addr;
    block_ = &costs_->get(addr, size);
    if (block_->spin || addr == kHangLoop) [[unlikely]] {
        spin_turn();  // a hung thread's branch to itself is a spin loop too
    }
    block_accesses_ = 0;
    // The fetch's wait states: what the ART accelerator does not hide.
    pending_cycles_ = block_->cycles + costs_->fetch_wait(addr, size);
}

bool ArmCore::fp_enabled() const {
    const std::uint32_t cpacr = mcu_.nvic().cpacr();
    // CP10 is bits 20 and 21, CP11 bits 22 and 23, and the FPU needs both. 0x00F00000 enables it,
    // while 0x00300000 opens CP10 alone and does not. Privileged-only access counts as enabled.
    return ((cpacr >> 20) & 3U) != 0 && ((cpacr >> 22) & 3U) != 0;
}

bool ArmCore::block_slow(std::uint32_t addr, Time t) {
    // The order of the steps is the rule here: events due by now are run first and the delayed
    // store is delivered next, so that the interrupt decision at the end sees the request lines as
    // they stand at this boundary.
    advance(t);
    if (mcu_.reset_due()) {
        // A reset the firmware asked for (SYSRESETREQ, the watchdog): the
        // core stops here and the board takes it.
        park(addr);
        return false;
    }
    if (posted_.valid && posted_.due <= *clock_) {
        apply_posted();
    }
    // Tested before any exception is taken, so whatever is pending at the horizon is left for the
    // next run, which begins at this same block.
    if (t >= horizon_) {
        park(addr);
        return false;
    }
    if (hang_ && active_.empty()) {
        // The flag can go because the thread now sits in the loop: handlers return to it, and
        // reset is what moves PC away.
        hang_ = false;
        write_reg(UC_ARM_REG_PC, kHangLoop | 1U);
        return false;
    }
    if (forced_ != 0) {
        const unsigned exc = forced_;
        forced_ = 0;
        fault(exc, addr, 0, exc == kHardFault ? kForced : 0, 0, "injected fault");
        return false;
    }
    // On success PC already points at the handler, and addr was stacked as the place to come back
    // to.
    if (take_pending(addr)) {
        return false;
    }
    refresh_limit();
    return true;
}

void ArmCore::apply_posted() {
    // The store is copied and marked as gone before the write, so that refresh_limit no longer
    // counts its due time. The write may change the clock tree or a request line, hence both
    // refreshes.
    const Posted p = posted_;
    posted_.valid = false;
    advance(p.due);
    mcu_.engine_write(p.addr, p.value, p.size);
    refresh_cycle_cost();
    refresh_limit();
}

// ---------------------------------------------------------------- peripheral accesses

std::uint64_t ArmCore::mmio_read(uc_struct *uc, std::uint64_t off, unsigned size, void *self) {
    (void)uc;
    auto *core = static_cast<ArmCore *>(self);
    try {
        return core->read_periph(kPeriphBase + static_cast<std::uint32_t>(off), size);
    } catch (...) {
        core->capture(std::current_exception());
        // The value does not matter, as run_until rethrows the stored exception once the emulator
        // has stopped.
        return 0;
    }
}

void ArmCore::mmio_write(uc_struct *uc, std::uint64_t off, unsigned size, std::uint64_t value,
                         void *self) {
    (void)uc;
    auto *core = static_cast<ArmCore *>(self);
    try {
        core->write_periph(kPeriphBase + static_cast<std::uint32_t>(off),
                           static_cast<std::uint32_t>(value), size);
    } catch (...) {
        core->capture(std::current_exception());
    }
}

std::uint64_t ArmCore::sys_read(uc_struct *uc, std::uint64_t off, unsigned size, void *self) {
    (void)uc;
    auto *core = static_cast<ArmCore *>(self);
    return core->mcu_.engine_read(kSysMemBase + static_cast<std::uint32_t>(off), size);
}

void ArmCore::sys_write(uc_struct *uc, std::uint64_t off, unsigned size, std::uint64_t value,
                        void *self) {
    // System memory is read-only: the write is lost.
    (void)uc;
    (void)off;
    (void)size;
    (void)value;
    (void)self;
}

std::uint64_t ArmCore::ppb_read(uc_struct *uc, std::uint64_t off, unsigned size, void *self) {
    (void)uc;
    auto *core = static_cast<ArmCore *>(self);
    const std::uint32_t addr = kPpbBase + static_cast<std::uint32_t>(off);
    if ((addr & ~3U) == kDwtCyccnt) {
        // The DWT cycle counter: the core's own count up to this access.
        const std::uint64_t before =
            core->block_ != nullptr && core->block_accesses_ < core->block_->access_before.size()
                ? core->block_->access_before[core->block_accesses_]
                : 0;
        // The running block is not in stats_.cycles until the next boundary, so its cycles ahead
        // of this access are added here. The cast makes the count wrap at 2^32, as the 32-bit
        // register does.
        return static_cast<std::uint32_t>(core->stats_.cycles + core->extra_cycles_ + before);
    }
    try {
        core->advance(core->access_time());
        return core->mcu_.engine_read(addr, size);
    } catch (...) {
        core->capture(std::current_exception());
        return 0;
    }
}

void ArmCore::ppb_write(uc_struct *uc, std::uint64_t off, unsigned size, std::uint64_t value,
                        void *self) {
    (void)uc;
    auto *core = static_cast<ArmCore *>(self);
    const std::uint32_t addr = kPpbBase + static_cast<std::uint32_t>(off);
    if ((addr & ~3U) == kDwtCtrl || (addr & ~3U) == kDwtCyccnt) {
        return;  // the counter always counts here
    }
    try {
        core->advance(core->access_time());
        core->mcu_.engine_write(addr, static_cast<std::uint32_t>(value), size);
        // The write may pend or enable an interrupt or change a priority, so the limit is worked
        // out again and the next boundary can act on it.
        core->refresh_limit();
    } catch (...) {
        core->capture(std::current_exception());
    }
}

Time ArmCore::bus_access_start() {
    // A loop that touches a peripheral may see something different on its next turn, so spin_turn
    // must not skip turns of it.
    turn_pure_ = false;
    Time t = access_time();
    if (posted_.valid) {
        // The bridge handles one transfer at a time: an access after a
        // store waits until the store has reached its peripheral.
        if (posted_.due > t) {
            // The wait is rounded up to whole cycles: 25 ns at 100 MHz is 2.5 cycles and stalls 3.
            // Since each access waits like this, there is at most one store in the bridge, and a
            // single Posted is enough.
            stall_cycles_ += static_cast<std::uint64_t>(
                std::ceil(static_cast<double>(posted_.due - t) * hclk_ / 1e9));
            t = posted_.due;
        }
        apply_posted();
    }
    advance(t);
    return t;
}

std::uint32_t ArmCore::read_periph(std::uint32_t addr, unsigned size) {
    bus_access_start();
    const std::uint32_t v = mcu_.engine_read(addr, size);
    // An APB read waits for the bridge: two cycles of the bus's clock, the
    // first of which overlaps the load's own data cycle.
    if (addr < kApb2End) {
        const double pclk = addr < kApb1End ? mcu_.pclk1_hz() : mcu_.pclk2_hz();
        // With HCLK at 84 MHz and the bus at 42 MHz, two bus cycles are 4 core cycles, and 3
        // remain after the overlap. With equal clocks 1 remains.
        stall_cycles_ += static_cast<std::uint64_t>(std::llround(2.0 * hclk_ / pclk)) - 1;
    }
    // Moves access_time on to the next entry of access_before for a further access in this block.
    ++block_accesses_;
    if (mcu_.nvic().ready()) {
        *limit_ = 0;
    }
    return v;
}

void ArmCore::write_periph(std::uint32_t addr, std::uint32_t value, unsigned size) {
    const Time t = bus_access_start();
    ++block_accesses_;
    if (addr < kApb2End && apb_write_latency_ > 0) {
        // The store leaves the core at once and reaches the peripheral
        // through the AHB/APB bridge a few bus cycles later.
        const double pclk = addr < kApb1End ? mcu_.pclk1_hz() : mcu_.pclk2_hz();
        // The due time counts from the access and uses the clock of the store's own bus. Two
        // cycles at 42 MHz are 47.6 ns, so the store arrives 48 ns later.
        posted_ = Posted{true, addr, value, size,
                         t + static_cast<Time>(std::llround(apb_write_latency_ * 1e9 / pclk))};
        // Lowering the limit makes the first boundary at or after the due time deliver the store,
        // even if no other event is near.
        if (posted_.due < *limit_) {
            *limit_ = posted_.due;
        }
        return;
    }
    mcu_.engine_write(addr, value, size);
    if ((addr & ~3U) == kFlashAcr) {
        // The wait states are taken from what the register holds after the write, not from the
        // value stored, which may be narrower than the register.
        costs_->set_flash_acr(mcu_.engine_read(kFlashAcr, 4));
    }

    // A store can change the clock tree, which alters the length of a cycle, or an interrupt or
    // timer, which alters the next event.
    refresh_cycle_cost();
    refresh_limit();
}

// ---------------------------------------------------------------- exceptions

int ArmCore::exception_priority(unsigned exc) const {
    // Lower numbers are more urgent. NMI and HardFault have fixed negative values, ahead of all
    // configurable priorities, which start at 0.
    if (exc == 2) {
        return -2;
    }
    if (exc == kHardFault) {
        return -1;
    }
    const Nvic &n = mcu_.nvic();
    if (exc < 16) {
        return static_cast<int>(n.group_priority(n.system_priority(exc)));
    }
    return static_cast<int>(n.group_of(static_cast<int>(exc - 16)));
}

int ArmCore::execution_priority(bool with_masks) const {
    // 256 stands for thread mode with nothing masked: one above the largest 8-bit priority, so
    // every exception can pre-empt it.
    int p = 256;
    for (const Active &a : active_) {
        p = std::min(p, a.priority);
    }
    if (with_masks) {
        // BASEPRI uses its upper four bits, and a value of 0 there masks nothing. Its group part
        // is what counts for pre-emption.
        const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xF0U;
        if (basepri != 0) {
            p = std::min(p, static_cast<int>(mcu_.nvic().group_priority(basepri)));
        }
        // PRIMASK raises the priority to 0, which holds back every configurable exception and
        // still lets HardFault at -1 in.
        if ((reg(UC_ARM_REG_PRIMASK) & 1U) != 0) {
            p = std::min(p, 0);
        }
    }
    return p;
}

bool ArmCore::take_pending(std::uint32_t return_addr) {
    Nvic &n = mcu_.nvic();
    if (!n.ready()) {
        return false;
    }
    const int irq = n.best_pending();
    // The comparison is strict: an interrupt of group priority 5 does not pre-empt a handler of
    // group 5 and stays pending until that one returns.
    if (irq < 0 || static_cast<int>(n.group_of(irq)) >= execution_priority(true)) {
        return false;
    }
    n.enter(irq);
    if (!enter(16U + static_cast<unsigned>(irq), return_addr, false)) {
        fault(kHardFault, return_addr, kStkErr, kForced, 0, "stacking error on exception entry");
    }
    return true;
}

bool ArmCore::enter(unsigned exc, std::uint32_t return_addr, bool tail_chain) {
    if (!tail_chain) {
        // r0-r3, r12, lr, then xPSR, CONTROL and SP, in one call.
        std::uint32_t r[8] = {};
        std::uint32_t xpsr = 0, control = 0, sp = 0;
        {
            int ids[9] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,
                          UC_ARM_REG_R3,   UC_ARM_REG_R12,     UC_ARM_REG_LR,
                          UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_SP};
            void *vals[9] = {&r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &xpsr, &control, &sp};
            uc_reg_read_batch(uc_, ids, vals, 9);
        }
        r[6] = return_addr & ~1U;
        // CONTROL.FPCA says that the interrupted context has used the FPU. Its frame then grows
        // from 8 words (0x20) by 18 to 26 (0x68).
        const bool fpca = (control & 4U) != 0;
        const std::uint32_t frame = fpca ? 0x68U : 0x20U;
        const bool realign = (sp & 4U) != 0;  // CCR.STKALIGN: frames 8-byte aligned
        // With SP at 0x20001004 a basic frame would start at 0x20000FE4; clearing bit 2 gives
        // 0x20000FE0. Bit 9 of the stacked xPSR records the extra word, so that the return gets
        // back to 0x20001004.
        const std::uint32_t nsp = (sp - frame) & ~(realign ? 4U : 0U);
        r[7] = (xpsr & ~(1U << 9)) | (1U << 24) | (realign ? 1U << 9 : 0U);
        // The comparison with sp catches a subtraction that wrapped below 0. Nothing has been
        // changed at this point, so the caller can still raise a stacking fault.
        if (nsp < kRamBase || nsp + frame > kRamBase + kRamSize || nsp > sp) {
            return false;
        }
        std::memcpy(ram_.data() + (nsp - kRamBase), r, sizeof r);
        if (fpca) {
            // Lazy state preservation (FPCCR.LSPEN, on at reset): the space
            // for S0-S15 and FPSCR is reserved, and they are saved there
            // only if the handler runs a floating-point instruction.
            lazy_fp_ = true;
            fpcar_ = nsp + 0x20;
        }
        // A thread interrupted with a basic frame gives 0xFFFFFFF9, a handler 0xFFFFFFF1; with an
        // FP frame these are 0xFFFFFFE9 and 0xFFFFFFE1.
        std::uint32_t excret = 0xFFFFFFE1U | (fpca ? 0U : 0x10U) | (active_.empty() ? 0x8U : 0U);
        std::uint32_t ncontrol = control & ~4U;
        std::uint32_t wsp = nsp;
        // FPCA is cleared for the handler. An exception nested in it then takes a basic frame
        // unless it used the FPU, and leaves lazy_fp_ and fpcar_ to the outer frame.
        if (fpca) {
            int ids[3] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_CONTROL};
            void *vals[3] = {&wsp, &excret, &ncontrol};
            uc_reg_write_batch(uc_, ids, vals, 3);
        } else {
            int ids[2] = {UC_ARM_REG_SP, UC_ARM_REG_LR};
            void *vals[2] = {&wsp, &excret};
            uc_reg_write_batch(uc_, ids, vals, 2);
        }
    }
    write_reg(UC_ARM_REG_IPSR, exc);
    const std::uint32_t vtor = mcu_.nvic().vtor();
    std::uint32_t vector = 0;
    // VTOR may point into RAM or flash, which host_pointer covers, or at the alias of flash at 0,
    // which is read by offset.
    if (const void *p = host_pointer(vtor + 4 * exc)) {
        std::memcpy(&vector, p, 4);
    } else if (vtor < kFlashSize) {
        vector = load32(flash_, vtor + 4 * exc);
    }
    write_reg(UC_ARM_REG_PC, vector | 1U);
    // The priority is fixed at entry: a later change of the register does not move a handler that
    // is already active.
    active_.push_back(Active{exc, exception_priority(exc)});
    ++stats_.entries[exc];
    const unsigned cycles = tail_chain ? kTailChainCycles : kEntryCycles;
    stats_.cycles += cycles;
    stats_.handler_cycles[exc] += cycles;
    // Already in the statistics through the two lines above; extra_cycles_ makes the next
    // account() add the same cycles to time.
    extra_cycles_ += cycles;
    turn_pure_ = false;
    // The first block of the handler must not be taken for a branch from the interrupted block,
    // which would add a refill on top of the entry cost.
    block_ = nullptr;
    if (tail_chain) {
        ++stats_.tail_chains;
    }
    return true;
}

void ArmCore::hook_intr(uc_struct *uc, std::uint32_t intno, void *self) {
    auto *core = static_cast<ArmCore *>(self);
    try {
        const std::uint32_t pc = core->reg(UC_ARM_REG_PC);
        switch (intno) {
            case kExcpExceptionExit:
                // On this exception PC holds the EXC_RETURN value the handler branched to, with
                // bit 0 dropped; it is put back so the value matches what was in LR.
                core->on_exception_return(pc | 1U);
                return;
            case kExcpSwi:
                // The code up to the SVC is charged to the interrupted context before enter makes
                // the handler the active one.
                core->account();
                core->block_ = nullptr;
                core->enter(kSvCall, pc, false);
                return;
            case kExcpUdef:
                core->fault(kUsageFault, pc, kUndefInstr, 0, 0, "undefined instruction");
                return;
            case kExcpNocp:
                core->fault(kUsageFault, pc, kNoCp, 0, 0, "coprocessor instruction denied (CPACR)");
                return;
            case kExcpInvstate:
                core->fault(kUsageFault, pc, kInvState, 0, 0, "invalid state (Thumb bit clear)");
                return;
            case kExcpUnaligned:
                core->fault(kUsageFault, pc, kUnaligned, 0, 0, "unaligned access");
                return;
            case kExcpPrefetchAbort:
                // A fetch the memory map refuses: from an execute-never
                // region (0xA0000000 up) a MemManage fault (IACCVIOL), else
                // a bus error on the fetch.
                if (pc >= 0xA0000000U) {
                    core->fault(4, pc, 1U << 0, 0, 0,
                                "instruction fetch from an execute-never region");
                } else {
                    core->fault(kBusFault, pc, kIbusErr, 0, 0, "bus error on an instruction fetch");
                }
                return;
            case kExcpBkpt:
                // No debugger: the breakpoint escalates to HardFault.
                core->fault(kHardFault, pc, 0, kDebugEvt, 0, "breakpoint with no debugger");
                return;
            default: {
                char msg[128];
                std::snprintf(msg, sizeof msg, "sim::arm: CPU exception %u at 0x%08X not modelled",
                              intno, pc);
                throw McuFault(msg);
            }
        }
    } catch (...) {
        core->capture(std::current_exception());
    }
    (void)uc;
}

void ArmCore::on_exception_return(std::uint32_t excret) {
    account();
    advance(base_);
    block_ = nullptr;
    // An EXC_RETURN value has its upper 27 bits set. Anything else, or a return with no handler
    // active, raises a UsageFault with INVPC, and the LR value is reported as the place.
    if (active_.empty() || (excret & 0xFFFFFFE0U) != 0xFFFFFFE0U) {
        fault(kUsageFault, reg(UC_ARM_REG_LR), kInvPc, 0, 0, "exception return from thread mode");
        return;
    }
    // A store still on its way through the bridge has not reached its
    // peripheral when the NVIC looks at the request lines.
    if (posted_.valid && posted_.due <= *clock_) {
        apply_posted();
    }
    const Active top = active_.back();
    // The handler leaves the list first, so that the priority compared below is that of the
    // context being returned to.
    active_.pop_back();
    stats_.cycles += kExitCycles;
    stats_.handler_cycles[top.exc] += kExitCycles;
    extra_cycles_ += kExitCycles;
    Nvic &n = mcu_.nvic();
    // The NVIC was told about interrupts on entry through n.enter; system exceptions and faults
    // did not go that way and have nothing to leave.
    if (top.exc >= 16) {
        n.leave();
    }
    // Tail-chaining: a pending exception that pre-empts the context being
    // returned to is entered without unstacking (6 cycles instead of 10 + 12).
    if (n.ready()) {
        const int irq = n.best_pending();
        if (irq >= 0 && static_cast<int>(n.group_of(irq)) < execution_priority(true)) {
            // The return did not take place, so its 10 cycles are taken back and enter charges the
            // 6 of a tail-chain instead. The frame stays on the stack for the new handler's
            // return.
            stats_.cycles -= kExitCycles;
            stats_.handler_cycles[top.exc] -= kExitCycles;
            extra_cycles_ -= kExitCycles;
            n.enter(irq);
            // The new handler returns to the same context: the same EXC_RETURN.
            write_reg(UC_ARM_REG_LR, excret);
            enter(16U + static_cast<unsigned>(irq), 0, true);
            return;
        }
    }
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    const bool fp = (excret & 0x10U) == 0;
    const std::uint32_t frame = fp ? 0x68U : 0x20U;
    std::uint32_t r[8] = {};
    if (sp < kRamBase || sp + frame > kRamBase + kRamSize) {
        lockup(reg(UC_ARM_REG_PC), "unstacking error on exception return");
        return;
    }
    std::memcpy(r, ram_.data() + (sp - kRamBase), sizeof r);
    if (fp) {
        // The comparison ties the flag to this very frame. If it matches, no floating-point
        // instruction ran since the entry, and the reserved area was not filled and must not be
        // loaded.
        if (lazy_fp_ && fpcar_ == sp + 0x20) {
            lazy_fp_ = false;  // never saved: the registers are still the context's
        } else {
            std::uint32_t s[18] = {};
            std::memcpy(s, ram_.data() + (sp - kRamBase) + 0x20, sizeof s);
            for (int i = 0; i < 16; ++i) {
                write_reg(UC_ARM_REG_S0 + i, s[i]);
            }
            write_reg(UC_ARM_REG_FPSCR, s[16]);
        }
    }
    // The frame's registers, SP, xPSR (with the returned-to context's
    // exception number), CONTROL.FPCA as EXC_RETURN says, then PC: one call.
    const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
    std::uint32_t ncontrol = fp ? (control | 4U) : (control & ~4U);
    // Undoes what enter did to SP: a frame at 0x20000FE0 with bit 9 set in its xPSR gives
    // 0x20000FE0 + 0x20 + 4 = 0x20001004.
    std::uint32_t nsp = sp + frame + (((r[7] >> 9) & 1U) != 0 ? 4U : 0U);
    std::uint32_t xpsr =
        (r[7] & ~((1U << 9) | 0x1FFU)) | (active_.empty() ? 0U : active_.back().exc);
    std::uint32_t pc = r[6] | 1U;
    int ids[11] = {UC_ARM_REG_R0,
                   UC_ARM_REG_R1,
                   UC_ARM_REG_R2,
                   UC_ARM_REG_R3,
                   UC_ARM_REG_R12,
                   UC_ARM_REG_LR,
                   UC_ARM_REG_CONTROL,
                   UC_ARM_REG_SP,
                   UC_ARM_REG_XPSR,
                   UC_ARM_REG_PC,
                   0};
    void *vals[11] = {&r[0],     &r[1], &r[2], &r[3], &r[4],  &r[5],
                      &ncontrol, &nsp,  &xpsr, &pc,   nullptr};
    // A count of 10 leaves out the array's last, unused slot. PC is the last one written, once the
    // rest of the context is in place.
    uc_reg_write_batch(uc_, ids, vals, 10);
    turn_pure_ = false;
}

void ArmCore::fault(unsigned exc, std::uint32_t pc, std::uint32_t cfsr, std::uint32_t hfsr,
                    std::uint32_t bfar, const std::string &cause) {
    block_ = nullptr;
    const int current = execution_priority(true);
    // A negative priority means that HardFault or NMI is active, and no fault can pre-empt those.
    if (current < 0) {
        lockup(pc, cause + " in a fault handler");
        return;
    }
    unsigned target = exc;
    const std::uint32_t shcsr = mcu_.nvic().shcsr();
    // SHCSR bits 16, 17 and 18 enable MemManage, BusFault and UsageFault; HardFault has no enable
    // bit.
    const bool enabled = exc == kHardFault || (exc == 4 && (shcsr & (1U << 16)) != 0) ||
                         (exc == kBusFault && (shcsr & (1U << 17)) != 0) ||
                         (exc == kUsageFault && (shcsr & (1U << 18)) != 0);
    // A fault that cannot pre-empt becomes a HardFault. With PRIMASK set the current priority is
    // 0, so an enabled UsageFault of priority 0 is not below it and escalates.
    if (exc != kHardFault && (!enabled || exception_priority(exc) >= current)) {
        target = kHardFault;  // escalation
        hfsr |= kForced;
    }
    // The status registers are set before the entry, so the handler finds them filled in from its
    // first instruction.
    mcu_.nvic().record_fault(cfsr, hfsr, bfar, 0);
    ++stats_.faults;
    FaultRecord rec;
    rec.t = *clock_;
    rec.exception = target;
    rec.cause = cause;
    rec.pc = pc;
    rec.function = elf_.function_at(pc);
    // If stacking fails for a configurable fault, it is tried once more as a HardFault with
    // STKERR; a HardFault that cannot be stacked is a lockup.
    if (!enter(target, pc, false)) {
        if (target != kHardFault) {
            mcu_.nvic().record_fault(kStkErr, kForced, 0, 0);
            if (enter(kHardFault, pc, false)) {
                rec.exception = kHardFault;
            } else {
                lockup(pc, cause + "; stacking failed");
                return;
            }
        } else {
            lockup(pc, cause + "; stacking failed");
            return;
        }
    }
    // Read back from the NVIC, so the record shows the registers as the handler will see them,
    // including bits left from earlier faults.
    rec.cfsr = mcu_.nvic().cfsr();
    rec.hfsr = mcu_.nvic().hfsr();
    rec.bfar = mcu_.nvic().bfar();
    rec.mmfar = mcu_.nvic().mmfar();
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    // After the entry SP points at the stacked r0, and the eight words from there are the basic
    // part of either kind of frame.
    if (sp >= kRamBase && sp + 32 <= kRamBase + kRamSize) {
        std::memcpy(rec.frame.data(), ram_.data() + (sp - kRamBase), 32);
    }
    if (faults_.size() == kFaultKeep) {
        faults_.erase(faults_.begin());
    }
    faults_.push_back(rec);
    if (on_fault_) {
        on_fault_(rec);
    }
}

void ArmCore::lockup(std::uint32_t pc, const std::string &cause) {
    // run_until tests this flag and then moves time and peripherals on without starting the
    // emulator; reset clears it.
    locked_up_ = true;
    ++stats_.faults;
    FaultRecord rec;
    rec.t = *clock_;
    rec.exception = kHardFault;
    rec.cause = "lockup: " + cause;
    rec.pc = pc;
    rec.function = elf_.function_at(pc);
    rec.cfsr = mcu_.nvic().cfsr();
    rec.hfsr = mcu_.nvic().hfsr();
    if (faults_.size() == kFaultKeep) {
        faults_.erase(faults_.begin());
    }
    faults_.push_back(rec);
    if (on_fault_) {
        on_fault_(rec);
    }
    park(pc);
}

std::uint32_t ArmCore::faulting_pc(std::uint32_t block, std::uint32_t addr) const {
    // The registers are as the faulting instruction found them; the first
    // memory instruction of the block whose address they give is it.
    const BlockCost *b = block_;
    // The operand list helps if it belongs to the block that faulted; otherwise PC as the engine
    // left it is the best answer.
    if (b == nullptr || b->addr != block) {
        return reg(UC_ARM_REG_PC) & ~1U;
    }
    for (const MemOperand &m : b->mem) {
        if (m.base < 0) {
            continue;
        }
        // In Thumb code PC reads as the instruction's address plus 4, rounded down to a word: a
        // literal load at 0x08000102 has the base 0x08000104.
        std::uint32_t ea = m.base == 15 ? ((m.addr + 4) & ~3U) : reg(kUcRegs[m.base]);
        if (m.list != 0) {
            // A list covers 4 bytes per register, below the base for the decrementing forms. A
            // push of three registers with SP at 0x20000010 covers 0x20000004 to 0x2000000F.
            const std::uint32_t lo = m.pre_decrement_list ? ea - 4 * m.list : ea;
            if (addr >= lo && addr < lo + 4 * m.list) {
                return m.addr;
            }
            continue;
        }
        if (m.index >= 0) {
            const std::uint32_t x = reg(kUcRegs[m.index]) << m.lshift;
            ea = m.subtract ? ea - x : ea + x;
        }
        ea += static_cast<std::uint32_t>(m.disp);
        // Eight bytes are the widest single access, an LDRD or STRD, whose second word may be the
        // one that faults.
        if (addr >= ea && addr < ea + 8) {
            return m.addr;
        }
    }
    return b->addr;
}

bool ArmCore::hook_invalid(uc_struct *uc, int type, std::uint64_t addr, int size,
                           std::int64_t value, void *self) {
    (void)uc;
    (void)size;
    (void)value;
    auto *core = static_cast<ArmCore *>(self);
    // The engine's error code does not carry the address, so it is kept here for run_until.
    core->last_invalid_addr_ = static_cast<std::uint32_t>(addr);
    core->last_invalid_type_ = type;
    return false;  // the engine stops; run_until delivers the fault
}

// ---------------------------------------------------------------- spin-wait hint and WFI

void ArmCore::hook_hint(uc_struct *uc, std::uint64_t addr, std::uint32_t size, void *self) {
    (void)uc;
    (void)size;
    auto *core = static_cast<ArmCore *>(self);
    try {
        const auto a = static_cast<std::uint32_t>(addr);
        if (std::binary_search(core->fp_.begin(), core->fp_.end(), a)) {
            if (!core->fp_enabled()) {
                // The coprocessor access control denies the FPU: a UsageFault
                // (NOCP) in place of the instruction.
                core->account();
                // fault() moves PC to the handler, so the instruction does not execute; the return
                // address is the instruction itself, and it runs again after a return.
                core->fault(kUsageFault, a, kNoCp, 0, 0,
                            "floating-point instruction with the FPU disabled (CPACR)");
            } else if (core->lazy_fp_) {
                core->save_lazy_fp();
            }
        } else if (std::binary_search(core->wfi_.begin(), core->wfi_.end(), a)) {
            core->on_wfi(a);
        }
    } catch (...) {
        core->capture(std::current_exception());
    }
}

void ArmCore::spin_turn() {
    // The firmware spins in a loop that only an interrupt or a peripheral
    // can end. A turn is what runs from one pass of the hint's block to the
    // next; once a pure turn (no peripheral access, no exception) has the
    // same length in cycles as the last pure one, the loop is known, and
    // time goes at once over every whole turn that ends before the next
    // event: the turn in which that falls runs as usual, so the event is
    // met at the block boundary a loop of turns would meet it at.
    const std::uint64_t turn = stats_.cycles - turn_start_cycles_;
    if (turn_pure_ && active_.empty()) {
        // account() has booked this turn as thread time; since it proved to be pure spinning it is
        // moved, and the total stays the same.
        stats_.thread_cycles -= turn;
        stats_.spin_cycles += turn;
        const bool alike = known_turn_cycles_ == turn;
        known_turn_cycles_ = turn;
        // Two successive pure turns must have the same cycle count, since a first pass can differ,
        // for instance while the flash caches fill.
        if (alike && time_jumps_ && turn > 0 && !mcu_.nvic().ready() && cycle_ns32_ != 0) {
            Time next = std::min(mcu_.engine_next(), horizon_);
            if (posted_.valid) {
                next = std::min(next, posted_.due);
            }
            const std::uint64_t turn_ns32 = turn * cycle_ns32_;
            const Time now = base_;
            if (next != kNever && next > now + (turn_ns32 >> 32) + 1) {
                const std::uint64_t span32 = (next - now - 1) << 32;
                // Whole turns that end at least 1 ns before the event. With turns of 100 ns, an
                // event 1000 ns ahead and no fraction, 999 / 100 gives 9: time jumps 900 ns and
                // the last turn is executed.
                const std::uint64_t whole = (span32 - frac_) / turn_ns32;
                if (whole > 0) {
                    // The skipped turns are counted as if they had run, so the cycle counter and
                    // the statistics match a run without jumps.
                    stats_.cycles += whole * turn;
                    stats_.spin_cycles += whole * turn;
                    frac_ += whole * turn_ns32;
                    base_ += frac_ >> 32;
                    frac_ &= 0xFFFFFFFFU;
                    if (base_ > *clock_) {
                        *clock_ = base_;  // still before the next event
                    }
                }
            }
        }
    }
    // Taken after the jump, so that the next turn's length leaves out the skipped cycles. The new
    // turn counts as pure until a peripheral access or an exception clears the flag.
    turn_start_cycles_ = stats_.cycles;
    turn_pure_ = true;
}

void ArmCore::on_wfi(std::uint32_t addr) {
    // Sleep until an interrupt is pending that would be taken were PRIMASK
    // clear (WFI wakes on those too), the horizon aside.
    block_ = nullptr;
    // The code before the WFI is charged first, so that the sleep starts from the right time.
    account();
    advance(base_);
    for (;;) {
        Nvic &n = mcu_.nvic();
        if (n.ready()) {
            const int irq = n.best_pending();
            if (irq >= 0 && static_cast<int>(n.group_of(irq)) < execution_priority(false)) {
                break;
            }
        }
        // Sleep goes from one event to the next, as any event may raise the interrupt that ends
        // it; the check at the top is repeated after each.
        const Time next = std::min(mcu_.engine_next(), horizon_);
        if (next >= horizon_) {
            const Time from = *clock_;
            advance(horizon_);
            // Slept time is counted in HCLK cycles, apart from stats_.cycles. 1000 ns at 100 MHz
            // adds 100.
            stats_.sleep_cycles +=
                static_cast<std::uint64_t>(static_cast<double>(*clock_ - from) * hclk_ / 1e9);
            base_ = *clock_;
            frac_ = 0;
            // Asleep at the WFI still: it runs again from there.
            park(addr);
            return;
        }
        const Time from = *clock_;
        advance(next);
        stats_.sleep_cycles +=
            static_cast<std::uint64_t>(static_cast<double>(*clock_ - from) * hclk_ / 1e9);
    }
    // The models' clock was moved while the core slept, so the engine's time is taken from it
    // again, with no fraction left over.
    base_ = *clock_;
    frac_ = 0;
    extra_cycles_ += 1;
    // The WFI is a 16-bit instruction. PC goes past it because Unicorn would stop if it ran it,
    // and an interrupt taken next then returns to the code after it.
    write_reg(UC_ARM_REG_PC, (addr + 2) | 1U);
}

}  // namespace sim::arm
