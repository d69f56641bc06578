/// Fault and system exception handlers, and the fault record they leave.
#pragma once

#include <cstdint>

/// Bytes of the fault handlers' own stack (a plain number: the handlers'
/// first instruction loads its top).
#define WEXRA_FAULT_STACK_BYTES 256

/// What a fault leaves in no-init RAM for the next boot: the exception
/// number (IPSR), the fault status and address registers, the stacked pc and
/// lr (0xFFFFFFFF when the stack was outside RAM), RCC_CSR's reset flags as
/// the run that faulted found them (how it began), a magic and a check value
/// over the rest.
struct fault_record_t {
    std::uint32_t magic;
    std::uint32_t exception;
    std::uint32_t cfsr;
    std::uint32_t hfsr;
    std::uint32_t mmfar;
    std::uint32_t bfar;
    std::uint32_t pc;
    std::uint32_t lr;
    std::uint32_t rcc_csr;
    std::uint32_t check;
};

/// The check value of a record (every word but `check`).
std::uint32_t fault_record_check(const fault_record_t *r);
/// The record holds a fault (magic and check value right), not garbage.
bool fault_record_valid(const fault_record_t *r);
/// After the banner: one line with the record a fault left, if any; the
/// record is then cleared. RCC_CSR's reset flags are kept for a later
/// record and cleared in the register.
void board_fault_report(void);

extern "C" {
extern fault_record_t wexra_fault_record;
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
/// Where every vector without a handler of its own goes.
void wexra_default_handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
}
