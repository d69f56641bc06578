// Host vector lookup: exception number -> handler, from the same vector list
// as the target's vector table. Every handler is a weak reference: the ones
// the firmware defines are found by name, exactly as the target binds them,
// and a vector the firmware leaves alone yields null. The virtual MCU treats
// null as the target's default handler (which loops for ever) and reports the
// fault instead of hanging. An image with the board's default handler
// (wexra_default_handler) gets it for every vector it does not serve, as the
// target's weak aliases of Default_Handler do.
#include "stm32f411_vectors.h"
#include "wexra_host_bus.h"

extern "C" {
#define WEXRA_WEAK_SYSTEM(handler, n) void handler(void) __attribute__((weak));
#define WEXRA_WEAK_IRQ(stem, n) void stem##_IRQHandler(void) __attribute__((weak));
WEXRA_F411_SYSTEM_VECTORS(WEXRA_WEAK_SYSTEM)
WEXRA_F411_IRQ_VECTORS(WEXRA_WEAK_IRQ)
#undef WEXRA_WEAK_SYSTEM
#undef WEXRA_WEAK_IRQ
/// Where the target's Default_Handler goes (the board's fault record), when
/// the image has it.
void wexra_default_handler(void) __attribute__((weak));
}

namespace {
/// A vector's own handler, or else the default handler (null: neither).
wexra_handler_t or_default(wexra_handler_t h) {
    return h != nullptr ? h : &wexra_default_handler;
}
}  // namespace

extern "C" wexra_handler_t wexra_host_vector(unsigned exception_number) {
    // Reset (1) is not delivered on host: the board starts the image at main.
    switch (exception_number) {
// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are names, not expressions
#define WEXRA_CASE_SYSTEM(handler, n) \
    case n:                           \
        return or_default(&handler);
#define WEXRA_CASE_IRQ(stem, n) \
    case 16 + (n):              \
        return or_default(&stem##_IRQHandler);
        WEXRA_F411_SYSTEM_VECTORS(WEXRA_CASE_SYSTEM)
        WEXRA_F411_IRQ_VECTORS(WEXRA_CASE_IRQ)
#undef WEXRA_CASE_SYSTEM
#undef WEXRA_CASE_IRQ
        // NOLINTEND(bugprone-macro-parentheses)
        default:
            return nullptr;  // reserved positions and numbers beyond the part
    }
}
