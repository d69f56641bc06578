// Host vector lookup: exception number -> handler, from the same vector list
// as the target's vector table. Every vector has a weak default, so a handler
// the firmware defines replaces it by name, exactly as on target. The default
// does what the target's does, it stops the board in an endless loop, but it
// says so first so that a hung run can be read.
#include <cstdio>

#include "cortex_m4.h"
#include "stm32f411_vectors.h"
#include "wexra_host_bus.h"

extern "C" [[noreturn]] __attribute__((weak)) void wexra_host_default_handler(unsigned exc,
                                                                              const char *name) {
    std::fprintf(stderr, "wexra host: exception %u (%s) has no handler; the board stops here\n",
                 exc, name);
    for (;;) {
        __NOP();  // virtual time goes on, the firmware does not
    }
}

#define WEXRA_WEAK_SYSTEM(handler, n)                 \
    extern "C" __attribute__((weak)) void handler() { \
        wexra_host_default_handler(n, #handler);      \
    }
#define WEXRA_WEAK_IRQ(stem, n)                                    \
    extern "C" __attribute__((weak)) void stem##_IRQHandler() {    \
        wexra_host_default_handler(16 + (n), #stem "_IRQHandler"); \
    }

WEXRA_F411_SYSTEM_VECTORS(WEXRA_WEAK_SYSTEM)
WEXRA_F411_IRQ_VECTORS(WEXRA_WEAK_IRQ)

extern "C" wexra_handler_t wexra_host_vector(unsigned exception_number) {
    switch (exception_number) {
#define WEXRA_CASE_SYSTEM(handler, n) \
    case n:                           \
        return &handler;
#define WEXRA_CASE_IRQ(stem, n) \
    case 16 + (n):              \
        return &stem##_IRQHandler;
        WEXRA_F411_SYSTEM_VECTORS(WEXRA_CASE_SYSTEM)
        WEXRA_F411_IRQ_VECTORS(WEXRA_CASE_IRQ)
        default:
            return nullptr;  // reserved positions and numbers beyond the part
    }
}
