/// The seam between a host build of the firmware and the virtual MCU.
///
/// A host firmware image (a shared object loaded once per virtual board, or
/// the firmware objects linked into a test) keeps one attached bus. Every
/// register access and every core intrinsic of the firmware calls through it;
/// the virtual MCU behind it advances virtual time, runs due events, performs
/// the access and then takes pending interrupts by calling the handlers.
/// Plain C so that it crosses the shared-object boundary unchanged.
#pragma once

#include <stdint.h>  // NOLINT(modernize-deprecated-headers): C interface

#ifdef __cplusplus
extern "C" {
#endif

enum wexra_core_op {
    WEXRA_CORE_NOP = 0,
    WEXRA_CORE_GET_PRIMASK = 1,
    WEXRA_CORE_SET_PRIMASK = 2,
    WEXRA_CORE_DISABLE_IRQ = 3,
    WEXRA_CORE_ENABLE_IRQ = 4,
    WEXRA_CORE_DSB = 5,
    WEXRA_CORE_ISB = 6,
    WEXRA_CORE_GET_BASEPRI = 7,
    WEXRA_CORE_SET_BASEPRI = 8,
    WEXRA_CORE_SET_BASEPRI_MAX = 9,
    /// The spin-wait hint: the core waits for something an interrupt or a
    /// peripheral will change (a NOP on Cortex-M4).
    WEXRA_CORE_YIELD = 10,
    /// MRS IPSR: the number of the exception being handled (0: thread mode).
    WEXRA_CORE_GET_IPSR = 11,
    /// MSR MSP: the stack pointer moves (a fault handler's reserved area);
    /// `arg` is its low 32 bits, which the MCU keeps for tests. The host's
    /// own stack stays where it is.
    WEXRA_CORE_SET_MSP = 12,
    /// Word `arg` of the frame the core stacked on entry to the running
    /// exception (0-7: r0-r3, r12, lr, pc, xPSR; 8: its EXC_RETURN).
    WEXRA_CORE_GET_STACKED = 13,
};

struct wexra_host_bus {
    void *ctx;
    /// Read `size` bytes (1, 2 or 4) at the physical address `addr`.
    uint32_t (*read)(void *ctx, uint32_t addr, unsigned size);
    /// Write `size` bytes (1, 2 or 4) at the physical address `addr`.
    void (*write)(void *ctx, uint32_t addr, uint32_t value, unsigned size);
    /// A core intrinsic (`wexra_core_op`); returns PRIMASK for GET_PRIMASK, BASEPRI for
    /// GET_BASEPRI, else 0.
    uint32_t (*core)(void *ctx, int op, uint32_t arg);
};

/// The quiet reads of a spin turn (words whose reads keep the turn alike,
/// marked odd), as the spin-wait hint compares them: up to eight words, each
/// with its number of reads.
#define WEXRA_HOST_QUIET_MAX 8
struct wexra_host_quiet {
    uint32_t size;
    uint32_t word[WEXRA_HOST_QUIET_MAX];
    uint32_t n[WEXRA_HOST_QUIET_MAX];
};

/// The core's state that the image's interrupt points read and write inline
/// (the fast path): an intrinsic whose cost ends before `limit` only adds that
/// cost to the clock and, for PRIMASK and BASEPRI, sets or reads the register
/// here; at or after `limit` it calls the bus, which does all of an interrupt
/// point. A spin-wait hint that ends a turn that was not pure (nothing to
/// compare, so no jump) is such an intrinsic too, and starts the next turn
/// here; the hint after a pure turn always calls the bus. The MCU owns it
/// and keeps `limit` at the earliest instant at which anything can happen (an
/// event, a horizon), or 0 while an interrupt can be taken or anything else
/// needs the MCU at every point. While `waiting`, an interrupt is pending but
/// held off by the masking: an intrinsic that may lower the masking calls the
/// bus.
///
/// A register read goes inline too when the MCU has marked the word's value
/// good for the present `epoch` (a read that changes nothing and whose
/// value only an event or a write can change, such as a status register
/// polled in a loop): the MCU keeps that value in the image's register
/// shadow and moves to a new epoch at every event, write or other change.
struct wexra_host_fast {
    /// The board's virtual clock, ns.
    uint64_t *now;
    uint64_t limit;
    /// The part of a ns carried between interrupt points (32.32 fixed point).
    uint64_t frac;
    /// One intrinsic's cost, ns in 32.32 fixed point.
    uint64_t intrinsic_cost;
    /// Intrinsics since the last spin-wait hint.
    uint64_t ops;
    /// One register access's cost, ns in 32.32 fixed point.
    uint64_t access_cost;
    /// Values marked with this epoch are good (the mark is epoch * 2, plus 1
    /// for a word whose reads keep a spin turn alike).
    uint64_t epoch;
    /// Per 32-bit word of the peripheral region: the value's mark, and the
    /// firmware's accesses (owned by the MCU).
    const uint64_t *marks;
    uint64_t *counts;
    /// The image's shadow of the peripheral region, where marked values are
    /// kept (set by wexra_host_attach_fast; null: no inline reads).
    unsigned char *shadow;
    uint32_t primask;
    uint32_t basepri;
    uint32_t waiting;
    /// The spin turn since the last hint has had no access but reads of
    /// words marked odd, those in `quiet`.
    uint32_t pure;
    struct wexra_host_quiet quiet;
    /// When the spin turn began: the end of the last hint, ns, and the
    /// carry then (the turn's length is exact in fixed point).
    uint64_t turn_start;
    uint64_t turn_frac;
    /// The epoch when it began: a turn in which it moved on (an event, a
    /// pin's level, the world's turn at a horizon) read a state that may be
    /// gone, and is no model for the turns after it.
    uint64_t turn_epoch;
};

typedef void (*wexra_handler_t)(void);

/// Attach the virtual MCU to this firmware image (null detaches). Exported by the image.
void wexra_host_attach(const struct wexra_host_bus *bus);

/// Let the image's interrupt points run inline on `fast` (owned by the MCU
/// attached last; null: every point calls the bus). wexra_host_attach drops it.
void wexra_host_attach_fast(struct wexra_host_fast *fast);

/// A read of a word marked odd in a pure spin turn: counted in `fast->quiet`
/// (the turn stops being pure when that is full). The MCU counts its own
/// reads so; the image's inline reads call wexra_host_quiet_read.
static inline void wexra_host_quiet_count(struct wexra_host_fast *fast, uint32_t word) {
    struct wexra_host_quiet *q = &fast->quiet;
    for (uint32_t i = 0; i < q->size; ++i) {
        if (q->word[i] == word) {
            ++q->n[i];
            return;
        }
    }
    if (q->size == WEXRA_HOST_QUIET_MAX) {
        fast->pure = 0; /* more words than the hint follows */
        return;
    }
    q->word[q->size] = word;
    q->n[q->size] = 1;
    ++q->size;
}
void wexra_host_quiet_read(struct wexra_host_fast *fast, uint32_t word);

/// The implemented bits of BASEPRI (four priority bits, as the priority
/// registers).
#define WEXRA_HOST_BASEPRI_BITS 0xF0U

/// What an intrinsic (`wexra_core_op`, the hint aside) does to PRIMASK and
/// BASEPRI in `fast`, its cost aside, wherever it is taken (inline in the
/// image or in the MCU): returns PRIMASK for GET_PRIMASK, BASEPRI for
/// GET_BASEPRI, else 0. NOP, DSB and ISB change nothing.
static inline uint32_t wexra_host_core_act(struct wexra_host_fast *fast, int op, uint32_t arg) {
    switch (op) {
        case WEXRA_CORE_GET_PRIMASK:
            return fast->primask;
        case WEXRA_CORE_SET_PRIMASK:
            fast->primask = arg & 1U;
            return 0;
        case WEXRA_CORE_DISABLE_IRQ:
            fast->primask = 1;
            return 0;
        case WEXRA_CORE_ENABLE_IRQ:
            fast->primask = 0;
            return 0;
        case WEXRA_CORE_GET_BASEPRI:
            return fast->basepri;
        case WEXRA_CORE_SET_BASEPRI:
            fast->basepri = arg & WEXRA_HOST_BASEPRI_BITS;
            return 0;
        case WEXRA_CORE_SET_BASEPRI_MAX: {
            /* MSR BASEPRI_MAX writes only a non-zero value more urgent than
               BASEPRI, or any non-zero value while BASEPRI is 0. The register
               holds the implemented bits only, so those are compared: a value
               with none of them set is a write of 0 and changes nothing. */
            const uint32_t v = arg & WEXRA_HOST_BASEPRI_BITS;
            if (v != 0 && (fast->basepri == 0 || v < fast->basepri)) {
                fast->basepri = v;
            }
            return 0;
        }
        default: /* NOP, DSB, ISB: time only */
            return 0;
    }
}

/// A spin-wait hint has ended at `now`: the next turn starts, with no
/// intrinsic and no read in it yet, in the present epoch.
static inline void wexra_host_turn_begin(struct wexra_host_fast *fast, uint64_t now) {
    fast->turn_start = now;
    fast->turn_frac = fast->frac;
    fast->turn_epoch = fast->epoch;
    fast->ops = 0;
    fast->quiet.size = 0;
    fast->pure = 1;
}

/// Handler bound to an exception number (16 + IRQn for peripheral interrupts); null if none.
wexra_handler_t wexra_host_vector(unsigned exception_number);

/// The image's no-init RAM (WEXRA_NOINIT statics): its start and, in *size,
/// its length; null and 0 when it has none. Exported by the image.
void *wexra_host_noinit(uint32_t *size);

/// Physical address of a host pointer into the firmware's register space; 0 if it is not one.
uint32_t wexra_host_phys(const volatile void *p);

#ifdef __cplusplus
}
#endif
