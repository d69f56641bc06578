// What Debian's Unicorn 2.0.1 does with the things an ARM engine's exception model relies on;
// prints one line a question (see README.md). Not a test: a record to re-run when Unicorn
// changes.
#include <cstdio>
#include <exception>
#include <thread>

#include "floor.h"

namespace {

using namespace arm_floor;

// Starts with values that tell "never happened" apart: intno stays -1 when no interrupt hook
// fired, and pc then stays 0.
struct Seen {
    int intno = -1;
    std::uint32_t pc = 0;
    bool diverted = false;
};

// Records the interrupt and the PC as the hook sees them, then stops, because exception_return
// gives its run no end address that would finish it.
void on_intr(uc_engine *uc, std::uint32_t intno, void *p) {
    auto &s = *static_cast<Seen *>(p);
    s.intno = static_cast<int>(intno);
    uc_reg_read(uc, UC_ARM_REG_PC, &s.pc);
    uc_emu_stop(uc);
}

// The flag limits the diversion to one block entry. Bit 0 of the written PC keeps the core in
// Thumb state.
void divert_at_probe(uc_engine *uc, std::uint64_t address, std::uint32_t, void *p) {
    auto &s = *static_cast<Seen *>(p);
    if (address == kProbe && !s.diverted) {
        s.diverted = true;
        const std::uint32_t pc = kHandlerNone | 1U;
        uc_reg_write(uc, UC_ARM_REG_PC, &pc);
    }
}

void stop_at_probe(uc_engine *uc, std::uint64_t address, std::uint32_t, void *) {
    if (address == kProbe) {
        uc_emu_stop(uc);
    }
}

// Asks whether a stop requested in the block hook comes before the block's code: r5 stays 0 if so
// and becomes 2 if the block ran. Floor::run depends on the answer, since it resumes from the PC
// left by such a stop.
void stop_in_block_hook() {
    Core c;
    uc_hook h = 0;
    uc_hook_add(c.uc(), &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&stop_at_probe), nullptr, 1, 0);
    c.write(UC_ARM_REG_R5, 0);
    // If the probe block does run, its BX LR lands on kThread, the end address of the run, so the
    // run ends either way.
    c.write(UC_ARM_REG_LR, kThread | 1U);
    const uc_err err = uc_emu_start(c.uc(), kProbe | 1U, kThread, 0, 0);
    std::printf("uc_emu_stop in the block hook of the block at 0x%08x: r5 = %u, PC 0x%08x, %s\n",
                kProbe, c.read(UC_ARM_REG_R5), c.read(UC_ARM_REG_PC), uc_strerror(err));
}

// Floor::enter sets the exception number through XPSR. Here 16 + 28 = 44 is written as 0x0100002C,
// and IPSR should read 44 if the write carries over.
void xpsr_sets_ipsr() {
    Core c;
    c.write(UC_ARM_REG_XPSR, 0x01000000U | kTim2Exception);
    std::printf("XPSR written 0x%08x: IPSR reads %u, XPSR reads 0x%08x\n",
                0x01000000U | kTim2Exception, c.read(UC_ARM_REG_IPSR), c.read(UC_ARM_REG_XPSR));
    // A fresh core, so a 44 read back can't be left over from the XPSR write.
    Core d;
    d.write(UC_ARM_REG_IPSR, kTim2Exception);
    std::printf("IPSR written %u: IPSR reads %u\n", kTim2Exception, d.read(UC_ARM_REG_IPSR));
}

// Floor::enter diverts to the handler in this way and counts no cycles for the hooked block, which
// is right only if that block does not run.
void pc_write_in_block_hook() {
    Core c;
    Seen s;
    uc_hook h = 0;
    uc_hook_add(c.uc(), &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&divert_at_probe), &s, 1, 0);
    c.write(UC_ARM_REG_R5, 0);
    c.write(UC_ARM_REG_LR, kThread | 1U);
    const uc_err err = uc_emu_start(c.uc(), kProbe | 1U, kThread, 0, 0);
    // The probe block adds 2 to r5, the handler 1: r5 == 1 means the write took effect first.
    std::printf("PC written in the block hook of the block at 0x%08x: r5 = %u (%s), %s\n", kProbe,
                c.read(UC_ARM_REG_R5),
                c.read(UC_ARM_REG_R5) == 1 ? "the hooked block did not run" : "it ran first",
                uc_strerror(err));
}

// Runs BX LR with an EXC_RETURN value, which has its special meaning only in Handler mode, hence
// the calls with a nonzero and a zero IPSR. Floor::on_intr accepts only interrupt 8 as the exit.
void exception_return(std::uint32_t ipsr) {
    Core c;
    Seen s;
    uc_hook h = 0;
    uc_hook_add(c.uc(), &h, UC_HOOK_INTR, reinterpret_cast<void *>(&on_intr), &s, 1, 0);
    c.write(UC_ARM_REG_XPSR, 0x01000000U | ipsr);
    c.write(UC_ARM_REG_LR, kExcReturnThreadMsp);
    const uc_err err = uc_emu_start(c.uc(), kHandlerNone | 1U, 0, 0, 0);
    std::printf("BX LR (0x%08x) with IPSR %u: interrupt %d at PC 0x%08x, %s\n", kExcReturnThreadMsp,
                ipsr, s.intno, s.pc, uc_strerror(err));
}

void control_register() {
    Core c;
    c.write(UC_ARM_REG_CONTROL, 4);
    const std::uint32_t fpca = c.read(UC_ARM_REG_CONTROL);
    c.write(UC_ARM_REG_CONTROL, 2);
    const std::uint32_t spsel = c.read(UC_ARM_REG_CONTROL);
    // Cleared first, so any bit read after the run was set by executing the VMOV.
    c.write(UC_ARM_REG_CONTROL, 0);
    c.write(UC_ARM_REG_LR, kThread | 1U);
    const uc_err err = uc_emu_start(c.uc(), kProbeFp | 1U, kThread, 0, 0);
    std::printf(
        "CONTROL written 4 (FPCA) reads 0x%x; written 2 (SPSEL) reads 0x%x; 0 before VMOV s0, r0 "
        "reads 0x%x after it (%s)\n",
        fpca, spsel, c.read(UC_ARM_REG_CONTROL), uc_strerror(err));
}

// Bit 0 of the start address selects Thumb state; r5 reads 1 if the handler's ADDS ran all the
// same.
void even_pc() {
    Core c;
    Seen s;
    uc_hook h = 0;
    uc_hook_add(c.uc(), &h, UC_HOOK_INTR, reinterpret_cast<void *>(&on_intr), &s, 1, 0);
    c.write(UC_ARM_REG_LR, kThread | 1U);
    c.write(UC_ARM_REG_PC, kHandlerNone);
    const uc_err err = uc_emu_start(c.uc(), kHandlerNone, kThread, 0, 0);
    std::printf("started at an even PC: interrupt %d at PC 0x%08x, r5 = %u, %s\n", s.intno, s.pc,
                c.read(UC_ARM_REG_R5), uc_strerror(err));
}

// Each Floor owns its engine and counters. With both undisturbed, each counter reads 200000 and
// each read count 400000, as the handler reads SR and DIER once a tick.
void two_threads() {
    constexpr std::uint64_t kTicks = 200000;
    Floor a(Core::Tim2::kMmio, kHandlerTim2);
    Floor b(Core::Tim2::kMmio, kHandlerTim2);
    std::thread ta([&] { a.run(kTicks); });
    std::thread tb([&] { b.run(kTicks); });
    ta.join();
    tb.join();
    std::printf(
        "two instances on two threads, %llu ticks each: counters %u and %u, TIM2 reads %llu and "
        "%llu\n",
        static_cast<unsigned long long>(kTicks), a.core().word(kNus), b.core().word(kNus),
        static_cast<unsigned long long>(a.core().mmio_reads),
        static_cast<unsigned long long>(b.core().mmio_reads));
}

}  // namespace

int main() {
    try {
        unsigned major = 0, minor = 0;
        uc_version(&major, &minor);
        std::printf("Unicorn %u.%u\n", major, minor);
        // Each probe builds its own cores, so no register state passes from one to the next.
        xpsr_sets_ipsr();
        pc_write_in_block_hook();
        stop_in_block_hook();
        exception_return(kTim2Exception);
        exception_return(0);
        control_register();
        even_pc();
        two_threads();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "probe: %s\n", e.what());
        return 1;
    }
    // The exit status says only that the probes ran to the end; the answers themselves are not
    // judged.
    return 0;
}
