// Fault and system exception handlers. A fault, and any vector the firmware
// does not serve, leaves a record of what happened in RAM that a system
// reset keeps, and resets the system: the board starts again on its own,
// and after the next banner one line tells what it was. The benign system
// exceptions return at once.
#include "stm32f4xx_it.h"

#include <cinttypes>
#include <cstdint>
#include <stdio.h>  // not <cstdio>: it would undo the host printf renaming

#include "cortex_m4.h"
#include "stm32f4xx.h"

extern "C" {

/// The stack the fault handlers move to: the one they came from may be what
/// failed (an overflow off the bottom of RAM). Not inside the main stack.
alignas(8) std::uint8_t wexra_fault_stack[WEXRA_FAULT_STACK_BYTES];

/// Survives a system reset; garbage after power-on, hence the magic and the
/// check value.
WEXRA_NOINIT fault_record_t wexra_fault_record;

[[noreturn]] void wexra_fault_record_and_reset(const std::uint32_t *frame,
                                               std::uint32_t exc_return);

}  // extern "C"

namespace {

constexpr std::uint32_t kFaultMagic = 0x57464C54U;  // "WFLT"
constexpr std::uint32_t kNoFrame = 0xFFFFFFFFU;     // pc and lr when the frame was not readable

// RCC_CSR as this run found it (its reset flags: how it began), kept when
// the banner's report clears the register. Zero until then: a fault before
// it finds the flags still in RCC_CSR.
std::uint32_t __g_boot_csr = 0;

// Stacked frame: r0, r1, r2, r3, r12, lr, pc, xPSR.
constexpr unsigned kFrameLr = 5;
constexpr unsigned kFramePc = 6;

}  // namespace

std::uint32_t fault_record_check(const fault_record_t *r) {
    // FNV-1a over every word but the check itself.
    const std::uint32_t words[] = {r->magic, r->exception, r->cfsr, r->hfsr,   r->mmfar,
                                   r->bfar,  r->pc,        r->lr,   r->rcc_csr};
    std::uint32_t h = 0x811C9DC5U;
    for (const std::uint32_t w : words) {
        h = (h ^ w) * 0x01000193U;
    }
    return h;
}

bool fault_record_valid(const fault_record_t *r) {
    return r->magic == kFaultMagic && r->check == fault_record_check(r);
}

extern "C" [[noreturn]] void wexra_fault_record_and_reset(const std::uint32_t *frame,
                                                          std::uint32_t exc_return) {
    (void)exc_return;
    fault_record_t &r = wexra_fault_record;
    r.magic = kFaultMagic;
    r.exception = __get_IPSR() & SCB_ICSR_VECTACTIVE_Msk;
    r.cfsr = SCB->CFSR;
    r.hfsr = SCB->HFSR;
    r.mmfar = SCB->MMFAR;
    r.bfar = SCB->BFAR;
    r.pc = frame != nullptr ? frame[kFramePc] : kNoFrame;
    r.lr = frame != nullptr ? frame[kFrameLr] : kNoFrame;
    r.rcc_csr = __g_boot_csr != 0 ? __g_boot_csr : RCC->CSR;
    r.check = fault_record_check(&r);
    // The record is in RAM before the reset request leaves the core.
    __DSB();
    SCB->AIRCR = SCB_AIRCR_VECTKEY | (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) | SCB_AIRCR_SYSRESETREQ;
    __DSB();
    for (;;) {
        __NOP();  // until the reset takes the core
    }
}

void board_fault_report(void) {
    fault_record_t &r = wexra_fault_record;
    if (fault_record_valid(&r)) {
        printf("fault: exception %" PRIu32 " pc 0x%08" PRIx32 " lr 0x%08" PRIx32
               " cfsr 0x%08" PRIx32 " hfsr 0x%08" PRIx32 " mmfar 0x%08" PRIx32 " bfar 0x%08" PRIx32
               " csr 0x%08" PRIx32 "\r\n",
               r.exception, r.pc, r.lr, r.cfsr, r.hfsr, r.mmfar, r.bfar, r.rcc_csr);
    }
    // Told once: the next boot shows a record only if a new fault left one.
    r.magic = 0;
    r.check = 0;
    // How this run began, for a record a later fault leaves; cleared in the
    // register, so that the next run's flags are its own.
    __g_boot_csr = RCC->CSR;
    RCC->CSR |= RCC_CSR_RMVF;
}

extern "C" {

void NMI_Handler(void) {}

WEXRA_FAULT_HANDLER(HardFault_Handler, wexra_fault_stack, WEXRA_FAULT_STACK_BYTES,
                    wexra_fault_record_and_reset)
WEXRA_FAULT_HANDLER(MemManage_Handler, wexra_fault_stack, WEXRA_FAULT_STACK_BYTES,
                    wexra_fault_record_and_reset)
WEXRA_FAULT_HANDLER(BusFault_Handler, wexra_fault_stack, WEXRA_FAULT_STACK_BYTES,
                    wexra_fault_record_and_reset)
WEXRA_FAULT_HANDLER(UsageFault_Handler, wexra_fault_stack, WEXRA_FAULT_STACK_BYTES,
                    wexra_fault_record_and_reset)
// Every vector the firmware leaves alone: a stray interrupt is a fault too.
WEXRA_FAULT_HANDLER(wexra_default_handler, wexra_fault_stack, WEXRA_FAULT_STACK_BYTES,
                    wexra_fault_record_and_reset)

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

}  // extern "C"
