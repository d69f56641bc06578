// Start-up of the STM32F411RE: the vector table, the reset handler and the
// default handler. Every vector is bound by name; a handler the firmware does
// not define is a weak alias of Default_Handler, which hands the stray
// exception to the board's fault record (wexra_default_handler).
#include <array>
#include <cstdint>

#include "cortex_m4.h"
#include "stm32f411_vectors.h"
#include "system_stm32f4xx.h"

using Vector = void (*)(void);

// Symbols of the linker script (stm32f411re.ld).
extern "C" std::uint32_t _estack;  // top of the 4 KiB stack: the initial stack pointer

extern "C" {
[[noreturn]] void Reset_Handler(void);
void Default_Handler(void);
int main(void);
void __libc_init_array(void);

#define WEXRA_WEAK_ALIAS(handler, n) \
    void handler(void) __attribute__((weak, nothrow, alias("Default_Handler")));
#define WEXRA_WEAK_IRQ_ALIAS(stem, n) \
    void stem##_IRQHandler(void) __attribute__((weak, nothrow, alias("Default_Handler")));
WEXRA_F411_SYSTEM_VECTORS(WEXRA_WEAK_ALIAS)
WEXRA_F411_IRQ_VECTORS(WEXRA_WEAK_IRQ_ALIAS)
#undef WEXRA_WEAK_ALIAS
#undef WEXRA_WEAK_IRQ_ALIAS
}

namespace {

constexpr unsigned kVectors = WEXRA_F411_VECTOR_COUNT - 1;  // all words after the stack pointer

// Position of exception number n in `vectors`: word n of the table, minus the stack pointer.
constexpr std::array<Vector, kVectors> make_vectors() {
    std::array<Vector, kVectors> v{};  // reserved positions stay 0
#define WEXRA_SET_SYSTEM(handler, n) v[(n)-1] = &handler;
#define WEXRA_SET_IRQ(stem, n) v[16 + (n)-1] = &stem##_IRQHandler;
    WEXRA_F411_RESET_VECTOR(WEXRA_SET_SYSTEM)
    WEXRA_F411_SYSTEM_VECTORS(WEXRA_SET_SYSTEM)
    WEXRA_F411_IRQ_VECTORS(WEXRA_SET_IRQ)
#undef WEXRA_SET_SYSTEM
#undef WEXRA_SET_IRQ
    return v;
}

struct VectorTable {
    const void *initial_sp;
    std::array<Vector, kVectors> vectors;
};
static_assert(sizeof(VectorTable) == 4 * WEXRA_F411_VECTOR_COUNT, "102 words, no padding");

}  // namespace

// The core reads word 0 (stack pointer) and word 1 (reset vector) from here;
// the linker script puts the section at the start of flash. constinit: the
// table is data in flash, never something a constructor fills in.
extern "C" constinit const VectorTable g_pfnVectors
    __attribute__((section(".isr_vector"), used)) = {&_estack, make_vectors()};

// Naked, a branch only: the fault record's entry must find the stack
// pointer and EXC_RETURN (lr) as the exception left them.
extern "C" __attribute__((naked)) void Default_Handler(void) {
    __asm volatile("  b     wexra_default_handler\n");
}

// Naked, because it runs before there is anything a compiled function may
// rely on, and because it zeroes the stack it would otherwise be using:
// registers only until the statics and the stack are in place.
extern "C" __attribute__((naked, noreturn)) void Reset_Handler(void) {
    __asm volatile(
        "  ldr   r0, =_estack\n"  // also right when entered from a debugger or loader
        "  mov   sp, r0\n"
        "  bl    SystemInit\n"  // FPU on, clock tree, vector table in flash
        // Initialised statics from their image in flash.
        "  ldr   r0, =_sdata\n"
        "  ldr   r1, =_edata\n"
        "  ldr   r2, =_sidata\n"
        "1:\n"
        "  cmp   r0, r1\n"
        "  bhs   2f\n"
        "  ldr   r3, [r2], #4\n"
        "  str   r3, [r0], #4\n"
        "  b     1b\n"
        "2:\n"
        // Zero the other statics, then the stack (at the bottom of RAM, below
        // them). The no-init RAM above the statics is left as it is.
        "  ldr   r0, =_sbss\n"
        "  ldr   r1, =_ebss\n"
        "  movs  r3, #0\n"
        "3:\n"
        "  cmp   r0, r1\n"
        "  bhs   6f\n"
        "  str   r3, [r0], #4\n"
        "  b     3b\n"
        "6:\n"
        "  ldr   r0, =_sstack\n"
        "  ldr   r1, =_estack\n"
        "7:\n"
        "  cmp   r0, r1\n"
        "  bhs   4f\n"
        "  str   r3, [r0], #4\n"
        "  b     7b\n"
        "4:\n"
        "  bl    __libc_init_array\n"  // static constructors, if there are any
        "  bl    main\n"
        "5:\n"
        "  b     5b\n"  // main never returns; should it, stay here
        "  .ltorg\n");
}
