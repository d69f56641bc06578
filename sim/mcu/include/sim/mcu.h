/// The virtual STM32F411: the core's interrupt logic (exceptions, priorities,
/// PRIMASK, BASEPRI) and the bus to the peripherals this board uses, each a
/// register-level model after the RM0383 reference manual in its own unit
/// (sim/mcu/*.h), on a sim::Kernel.
///
/// The firmware reaches the MCU only through bus() and the inline state
/// fast() its image shares: every register access and every core intrinsic
/// is an interrupt point, and those at which nothing can happen (an
/// intrinsic, or a read of a value kept for the present epoch, that ends
/// before the next event) run in the image without a call, with the same
/// cost and results. At each one virtual time moves
/// on by a fixed cost, due events fire, the access is performed, and then a
/// pending, enabled interrupt whose group priority beats the execution
/// priority is taken by calling its handler on the calling thread (nested as
/// on silicon). The execution priority is the most urgent active handler's
/// group priority, boosted by BASEPRI (its group priority under the same
/// grouping; 0 masks nothing) and by PRIMASK (masks every interrupt).
/// MSR BASEPRI_MAX writes only a non-zero value that raises the masking.
/// Model hooks and kernel events never call firmware code.
///
/// The bus routes each 1 KiB block of the peripheral region to the model
/// mapped there (a table, one indirect call per access) while the RCC enables
/// its clock; the System Control Space goes to the NVIC model. Models talk to
/// each other only through the wiring here: pins, interrupt request lines,
/// clocks, and the kernel's events.
///
/// Addresses are physical: the MCU keeps its own register map, independent of
/// the firmware's device definitions, so a wrong base address or bit position
/// in those shows as a wrong behaviour here.
///
/// Timing is counted in core (HCLK) cycles: a register access or intrinsic
/// costs two (20 ns at 100 MHz, 125 ns at the 16 MHz of the HSI), exception
/// entry 12 and return 10; the 1 µs tick's handler thus takes about 0.3 µs of
/// every µs at 100 MHz, and a slower clock makes the firmware slower. Sub-ns
/// parts of a cost are carried from one interrupt point to the next.
///
/// The clock tree is held to the part's limits (clock_limits.h): a PLL, bus
/// clock or flash latency outside them is an McuFault when it takes effect.
/// Peripheral request lines are levels (USART flags & enables, TIM2 UIF & UIE,
/// EXTI PR & IMR); the NVIC latches them as pending while they are asserted
/// and the handler is not active, and pends again at return if still asserted.
///
/// The spin-wait hint (YIELD, a NOP on the Cortex-M4) marks a loop that only
/// an interrupt or a peripheral can end. Once a turn of that loop (from one
/// hint to the next) has been seen twice alike with no interrupt and no
/// register access in it (but reads of pin levels, EXTI and RCC registers,
/// which change only at an event or a write), the hint moves time over every
/// whole turn that ends before the next kernel event, timer update or horizon:
/// the turn in which that falls runs as usual, so every event is met at the
/// instant a loop of hints each one NOP long would meet it
/// (set_time_jumps(false) runs that loop, for comparison). Register reads and
/// NOPs keep their fixed cost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices.h"
#include "sim/kernel.h"
#include "sim/mcu/exti.h"
#include "sim/mcu/flash.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/iwdg.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/peripheral.h"
#include "sim/mcu/pwr.h"
#include "sim/mcu/rcc.h"
#include "sim/mcu/spi.h"
#include "sim/mcu/syscfg.h"
#include "sim/mcu/timer.h"
#include "sim/mcu/usart.h"
#include "wexra_host_bus.h"

namespace sim {

/// What reset the system, as RCC_CSR records it: a power-on (POR, PIN and
/// BOR flags, every register and the RAM new), AIRCR SYSRESETREQ (SFTRSTF),
/// the independent watchdog (IWDGRSTF), the NRST pin (PINRSTF). Every
/// internal reset drives NRST low as well, so PINRSTF comes with each.
enum class ResetCause { kPowerOn, kSoftware, kWatchdog, kPin };

/// Thrown from the interrupt point at which a system reset takes effect
/// (SYSRESETREQ written, the watchdog's counter at 0): the firmware's frames
/// unwind, and the board resets the MCU (Mcu::reset) and starts the image
/// again. Not an McuFault: the run goes on, as the silicon's does. Not a
/// std::exception, so that no handler for those takes it by accident.
struct SystemReset {
    ResetCause cause;
};

/// A fault the core takes as an exception (the native engine has no
/// instructions to fault on: a test or the schedule makes the core take
/// one): its exception number (3 HardFault, 4 MemManage, 5 BusFault, 6
/// UsageFault), the status registers as the fault leaves them, and the
/// frame the core stacks (r0-r3, r12, lr, pc, xPSR) with its EXC_RETURN.
struct CoreFault {
    unsigned exception = 3;
    std::uint32_t cfsr = 0x00010000U;  ///< UNDEFINSTR, escalated:
    std::uint32_t hfsr = 0x40000000U;  ///< FORCED
    std::uint32_t mmfar = 0, bfar = 0;
    std::array<std::uint32_t, 8> frame{0, 0, 0, 0, 0, 0, 0, 0x01000000U};
    std::uint32_t exc_return = 0xFFFFFFF9U;  ///< thread mode, main stack
};

/// One STM32F411 at register level, on a sim::Kernel.
class Mcu {
  public:
    /// Core cycles of one register access or intrinsic: two instructions,
    /// the load or store and the instruction around it.
    static constexpr unsigned kAccessCycles = 2;
    static constexpr unsigned kIntrinsicCycles = 2;
    /// Exception entry and return, in core cycles.
    static constexpr unsigned kEntryCycles = 12;
    static constexpr unsigned kExitCycles = 10;
    /// PLL lock time after PLLON.
    static constexpr Time kPllLockTime = Rcc::kPllLockTime;
    static constexpr int kNumIrqs = Nvic::kNumIrqs;

    explicit Mcu(Kernel &k);
    ~Mcu();
    Mcu(const Mcu &) = delete;
    Mcu &operator=(const Mcu &) = delete;

    Kernel &kernel() { return kernel_; }
    [[nodiscard]] Time now() const { return kernel_.now(); }

    /// Hand to wexra_host_attach(); accesses and intrinsics arrive here.
    const wexra_host_bus *bus() { return &bus_; }
    /// Hand to wexra_host_attach_fast() after the bus: intrinsics that change
    /// nothing but time, PRIMASK and BASEPRI then run inline in the image
    /// while nothing is due (the same instants, the same results).
    wexra_host_fast *fast() { return &fast_; }
    /// How handlers are found: exception number (16 + IRQn) to handler.
    void set_vector_lookup(std::function<wexra_handler_t(unsigned exc_number)> lookup);

    /// The CPU idles (as in WFI) while time passes; pending interrupts are
    /// taken as they become pending, their handlers run on the caller's thread.
    void run_for(Time dt);
    void run_until(Time t);
    /// Idle until pred() holds (checked after each event and each handler) or
    /// `timeout` has passed; returns pred()'s last value.
    bool run_until(const std::function<bool()> &pred, Time timeout);

    /// Multi-board lockstep: once time reaches t, on_reached() is called
    /// (once; it may call set_horizon again, block, or throw to unwind the
    /// firmware thread). Time stops at t exactly: when t falls inside the cost
    /// of an access, an intrinsic or an exception entry or return, the core
    /// waits there, and the rest of the cost passes after on_reached() (so
    /// what the caller schedules for t happens at t, before the access
    /// completes). An interrupt point ending exactly at t calls it after the
    /// access. kNever switches it off.
    void set_horizon(Time t, std::function<void()> on_reached);

    /// Set IRQ `irqn` pending right after the nth access (1-based, counted
    /// from now) of the register at `reg_addr` (its 32-bit word).
    void interrupt_at_access(std::uint32_t reg_addr, unsigned nth, int irqn);
    /// Firmware accesses of the 32-bit word at `reg_addr` since reset.
    [[nodiscard]] std::uint64_t access_count(std::uint32_t reg_addr) const;

    [[nodiscard]] double sysclk_hz() const { return rcc_.sysclk_hz(); }
    [[nodiscard]] double hclk_hz() const { return rcc_.hclk_hz(); }
    [[nodiscard]] double pclk1_hz() const { return rcc_.pclk1_hz(); }
    [[nodiscard]] double pclk2_hz() const { return rcc_.pclk2_hz(); }
    /// Clock of the timers on APB1 (TIM2): PCLK1, doubled when APB1 is divided.
    [[nodiscard]] double tim_apb1_hz() const { return rcc_.tim_apb1_hz(); }

    /// The 96-bit unique device ID the firmware reads at 0x1FFF7A10 (three
    /// read-only words, bits 31:0 first). Every part has its own: the board
    /// gives each MCU one.
    using UniqueId = std::array<std::uint32_t, 3>;
    void set_unique_id(const UniqueId &uid) { uid_ = uid; }
    [[nodiscard]] const UniqueId &unique_id() const { return uid_; }

    GpioPort &gpio(char port);
    Usart &usart1() { return usart1_; }
    Spi &spi2() { return spi2_; }
    Rcc &rcc() { return rcc_; }

    [[nodiscard]] bool primask() const { return fast_.primask != 0; }
    /// BASEPRI as MRS reads it (the four implemented upper bits; 0: no masking).
    [[nodiscard]] std::uint32_t basepri() const { return fast_.basepri; }
    /// The priority an exception's group priority must be below to be taken
    /// now: from the active handlers, BASEPRI and PRIMASK (256: nothing masks).
    [[nodiscard]] unsigned execution_priority() const;
    /// Core cycles each interrupt point takes.
    void set_cycle_costs(unsigned access, unsigned intrinsic);
    void set_exception_cycles(unsigned entry, unsigned exit);
    /// The supply voltage the flash wait states are checked against (3.3 V).
    void set_supply_voltage(double volts);
    /// Spin-wait hints (YIELD) jump to the interrupt point at which a loop of
    /// hints would first meet the next event (on, the default), or each one
    /// takes one intrinsic's time like a NOP (off: for comparing runs).
    void set_time_jumps(bool on) { time_jumps_ = on; }

    // NVIC state, for tests and traces.
    [[nodiscard]] bool irq_pending(int irqn) const { return nvic_.pending(irqn); }
    [[nodiscard]] bool irq_enabled(int irqn) const { return nvic_.enabled(irqn); }
    [[nodiscard]] bool irq_active(int irqn) const { return nvic_.active(irqn); }
    /// Handlers currently executing, outermost first.
    [[nodiscard]] std::vector<int> active_stack() const { return nvic_.active_stack(); }
    /// Handler entries per IRQ since reset.
    [[nodiscard]] std::uint64_t irq_entries(int irqn) const { return nvic_.entries(irqn); }
    [[nodiscard]] unsigned priority_group() const { return nvic_.priority_group(); }

    // ---- The port of an instruction engine that runs the target image
    // itself (sim/arm): the engine keeps the core (registers, exceptions,
    // PRIMASK, BASEPRI, cycle counts) and uses the MCU's peripherals, NVIC
    // state and time.

    /// Time moves on to `t`: the kernel events and timer updates due by then
    /// run; no exception is taken here.
    void engine_advance(Time t) { pass_time(t); }
    /// A load or store of the engine's core at the present time: counted and
    /// performed, with no cost and no interrupt point of its own.
    std::uint32_t engine_read(std::uint32_t addr, unsigned size);
    void engine_write(std::uint32_t addr, std::uint32_t value, unsigned size);
    /// The earliest instant at which anything is due (kernel event or timer update).
    [[nodiscard]] Time engine_next() const {
        const Time k = kernel_.next_event_hint();
        const Time c = computed_.next();
        return k < c ? k : c;
    }
    /// A limit the models lower whenever something comes sooner: to the
    /// instant of an event scheduled earlier, to 0 when an interrupt becomes
    /// ready. The engine sets it after each look and compares with it.
    std::uint64_t *engine_limit() { return &fast_.limit; }
    Nvic &nvic() { return nvic_; }

    /// Fault: the EXTI does not latch the next falling edge on `line` (0-15);
    /// the pin itself still follows its driver. One edge only.
    void miss_next_edge(int line) { exti_.miss_next_edge(line); }

    // ------------------------------------------------------------ resets

    /// A system reset of the given cause: the core (no handler active,
    /// PRIMASK and BASEPRI 0) and every peripheral back to its reset state,
    /// RCC_CSR's flags kept and the cause's set (a power-on clears them
    /// first, and resets DBGMCU too, which a system reset keeps). The RAM is
    /// the board's: the MCU keeps none. The firmware starts again from its
    /// reset vector (the board's part).
    void reset(ResetCause cause);
    /// A system reset takes effect at the next interrupt point (thrown as
    /// SystemReset from there) or in idle(); none while one is waiting.
    void request_reset(ResetCause cause);
    /// For an engine that takes the reset itself: a reset is due (its cause
    /// in `cause`), and no longer is.
    bool take_reset_request(ResetCause &cause) {
        if ((events_ & kResetDue) == 0) {
            return false;
        }
        events_ &= ~kResetDue;
        cause = reset_cause_;
        refresh_fast();
        return true;
    }
    /// A system reset is due (an engine that takes it itself stops for it).
    [[nodiscard]] bool reset_due() const { return (events_ & kResetDue) != 0; }
    /// Resets since construction, and the last one's cause.
    [[nodiscard]] unsigned resets() const { return resets_; }
    [[nodiscard]] ResetCause last_reset() const { return last_reset_; }

    /// The independent watchdog (its LSI rate: set_lsi_hz).
    Iwdg &iwdg() { return iwdg_; }
    /// The LSI's rate on this part (17-47 kHz in the datasheet; 32 kHz here
    /// unless a board sets its own).
    void set_lsi_hz(double hz) { iwdg_.set_lsi_hz(hz); }
    /// A debugger is attached and may halt the core at any moment: the
    /// peripherals whose DBGMCU freeze bit is set stand still (the IWDG with
    /// DBG_IWDG_STOP). Off by default, as on a board in the field.
    void set_debugger_attached(bool attached);
    /// The internal RC oscillator's error (a fraction: -0.025 is 2.5 % slow):
    /// SYSCLK, the buses, the tick, the baud rate and the SPI clock move
    /// with it. The clock limits are checked against the nominal 16 MHz (the
    /// part is specified with its oscillator's tolerance).
    void set_hsi_error(double fraction);

    /// Make the core take `fault` at its next interrupt point (in thread mode
    /// or in a handler): the handler bound to the fault's exception number
    /// runs as an exception at priority -1 (no interrupt pre-empts it), with
    /// the status registers and the stacked frame `fault` gives.
    void inject_fault(const CoreFault &fault);
    /// The thread stops making progress from its next interrupt point in
    /// thread mode on (a loop that never ends): interrupts are still taken,
    /// time goes on, until a reset (the watchdog's) ends it.
    void hang();
    /// The thread has hung (hang()) since the last reset.
    [[nodiscard]] bool hung() const { return hung_; }
    /// The last value the firmware moved its stack pointer to (a fault
    /// handler's reserved area; host images give its low 32 bits).
    [[nodiscard]] std::uint32_t last_msp_write() const { return msp_write_; }

  private:
    // Bus callbacks.
    static std::uint32_t bus_read(void *ctx, std::uint32_t addr, unsigned size);
    static void bus_write(void *ctx, std::uint32_t addr, std::uint32_t value, unsigned size);
    static std::uint32_t bus_core(void *ctx, int op, std::uint32_t arg);

    std::uint32_t on_read(std::uint32_t addr, unsigned size);
    void on_write(std::uint32_t addr, std::uint32_t value, unsigned size);
    std::uint32_t on_core(int op, std::uint32_t arg);
    void yield_hint();

    // Interrupt point pieces; the common case (nothing due, nothing ready)
    // stays inline.
    void pass_time(Time t) {
        if (t >= computed_.limit()) [[unlikely]] {
            pass_time_slow(t);  // a horizon or a computed event on the way
            return;
        }
        kernel_.advance_to(t);
    }
    /// The virtual time of a cost in fixed point (ns << 32), carrying the
    /// sub-ns part to the next point.
    Time step(std::uint64_t cost) {
        fast_.frac += cost;
        const auto dt = static_cast<Time>(fast_.frac >> 32);
        fast_.frac &= 0xFFFFFFFFU;
        return dt;
    }
    void after_point() {
        if (events_ != 0) [[unlikely]] {
            core_events();  // a reset, a fault or a hang is due
        }
        if (fast_.primask == 0 && nvic_.ready() && !held_off()) [[unlikely]] {
            take_interrupts();
        }
        if (kernel_.now() >= horizon_) [[unlikely]] {
            horizon_check();
        }
        refresh_fast();
    }
    /// The fast path's limit: the next kernel event, computed event or
    /// horizon; 0 (every point to the MCU) while an interrupt waits or an
    /// access is watched.
    void refresh_fast() {
        const Time k = kernel_.next_event_hint();
        const Time c = computed_.limit();
        // An interrupt that waits but cannot pre-empt (PRIMASK, BASEPRI or a
        // running handler holds it off) leaves the inline points running;
        // those that lower the masking then call the MCU (`waiting`).
        const bool waits = nvic_.ready();
        const bool now = waits && fast_.primask == 0 && !held_off();
        fast_.limit = now || !watches_.empty() || events_ != 0 ? 0 : (k < c ? k : c);
        fast_.waiting = waits ? 1U : 0U;
    }
    /// The waiting interrupts were found held off at this NVIC state and
    /// BASEPRI (PRIMASK aside, which holds off everything).
    [[nodiscard]] bool held_off() const {
        return held_version_ == nvic_.version() && held_basepri_ == fast_.basepri;
    }
    // The slow parts, out of line so that the common path stays short.
    [[gnu::noinline]] void core_events();
    void take_fault();
    [[gnu::noinline]] void pass_time_slow(Time t);
    void run_computed(Time t);
    void check_watches(std::uint32_t word);
    void take_interrupts();
    [[gnu::noinline]] void horizon_check();
    [[gnu::noinline]] void pass_horizons(Time t);
    [[nodiscard]] Time next_deadline() const;
    void idle(Time until, const std::function<bool()> *pred);

    // Register map.
    /// Map `p` at `base` (one 1 KiB block); its clock comes from `bus`,
    /// enabled by `bit` of that bus's enable register.
    void map(std::uint32_t base, Peripheral &p);
    void map(std::uint32_t base, Peripheral &p, Rcc::Bus bus, int bit);
    std::uint32_t read_word(std::uint32_t addr);
    void write_word(std::uint32_t addr, std::uint32_t value, std::uint32_t mask);
    /// Index of a word's access count (the last one for words outside both
    /// register regions).
    [[nodiscard]] std::size_t count_index(std::uint32_t word) const {
        constexpr std::uint32_t kPeriph = 0x40000000U, kPeriphLen = 0x00080000U;
        constexpr std::uint32_t kSys = 0xE000E000U, kSysLen = 0x00001000U;
        if (word - kPeriph < kPeriphLen) {
            return (word - kPeriph) / 4;
        }
        if (word - kSys < kSysLen) {
            return kPeriphLen / 4 + (word - kSys) / 4;
        }
        return counts_.size() - 1;
    }

    Kernel &kernel_;
    wexra_host_bus bus_{};
    std::function<wexra_handler_t(unsigned)> vector_lookup_;
    std::array<wexra_handler_t, kNumIrqs> handlers_{};  // looked up once per IRQ
    std::array<bool, kNumIrqs> handler_known_{};
    void clocks_changed();
    void check_clock_limits() const;
    unsigned access_cycles_ = kAccessCycles, intrinsic_cycles_ = kIntrinsicCycles;
    unsigned entry_cycles_ = kEntryCycles, exit_cycles_ = kExitCycles;
    // Costs in ns << 32 at the present HCLK (the intrinsics' in fast_, with
    // the carried remainder).
    std::uint64_t access_cost_ = 0, entry_cost_ = 0, exit_cost_ = 0;
    double vdd_ = 3.3;
    bool time_jumps_ = true;
    /// The loop around the spin-wait hint, as last seen (yield_hint).
    /// Reads of registers whose value changes only at an event or a write
    /// (a pin's level, a pending flag), counted per word.
    /// (The turn's own are fast_.quiet, which the image's inline reads
    /// count too.)
    using QuietReads = wexra_host_quiet;
    static bool same_reads(const QuietReads &a, const QuietReads &b) {
        if (a.size != b.size) {
            return false;
        }
        for (std::uint32_t i = 0; i < a.size; ++i) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-constant-array-index)
            if (a.word[i] != b.word[i] || a.n[i] != b.n[i]) {
                return false;
            }
        }
        return true;
    }
    /// (The turn's start, its intrinsics and its quiet reads are in fast_,
    /// which an inline hint after an impure turn sets too.)
    struct Turn {
        bool known = false;  ///< the last pure turn, as reference
        std::uint64_t known_ops = 0;
        QuietReads known_reads{};
        std::uint64_t known_length = 0;  ///< ns << 32
    } turn_;
    void note_read(std::uint32_t word);
    /// The model a word of the peripheral region reaches now (mapped, its
    /// clock on); null otherwise.
    [[nodiscard]] Peripheral *model_at(std::uint32_t word) const;
    /// Keep `value` as the word's for the image's inline reads (a read now
    /// would change nothing), or stop keeping it.
    void mark(std::uint32_t word, std::uint32_t value);
    void forget(std::uint32_t word);
    /// A write to the word changes only that register (write_stays_in).
    [[nodiscard]] bool stays_in(std::uint32_t word) const;
    /// Register values may have changed: every kept one is stale.
    void changed() { ++fast_.epoch; }

    // Resets, faults and hangs waiting for the next interrupt point (bits
    // of events_: kResetDue, kFaultDue, kHangDue).
    static constexpr unsigned kResetDue = 1, kFaultDue = 2, kHangDue = 4;
    unsigned events_ = 0;
    ResetCause reset_cause_ = ResetCause::kPowerOn;
    ResetCause last_reset_ = ResetCause::kPowerOn;
    unsigned resets_ = 0;
    CoreFault fault_{};
    unsigned fault_active_ = 0;  ///< exception number of the fault running (0: none)
    bool hung_ = false;
    bool debugger_ = false;
    std::uint32_t dbg_cr_ = 0, dbg_apb1_fz_ = 0, dbg_apb2_fz_ = 0;  ///< DBGMCU
    std::uint32_t msp_write_ = 0;
    unsigned last_sws_ = 0;
    double hsi_error_ = 0;
    void update_freeze();
    void check_pll_switch() const;
    std::uint32_t dbgmcu_read(std::uint32_t off) const;
    void dbgmcu_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask);

    // Horizon.
    Time horizon_ = kNever;
    std::function<void()> on_horizon_;

    // Access counts (one per 32-bit word of the peripheral and system regions).
    std::vector<std::uint64_t> counts_;
    // Per word of the peripheral region, the mark of its value kept in the
    // image's shadow (zero pages until touched).
    struct Free {
        void operator()(std::uint64_t *p) const { std::free(p); }
    };
    std::unique_ptr<std::uint64_t[], Free> marks_;
    struct Watch {
        std::uint32_t word;
        unsigned remaining;
        int irqn;
    };
    std::vector<Watch> watches_;

    // Core: PRIMASK, BASEPRI, the sub-ns carry and the turn's intrinsics
    // live in the state the image's inline interrupt points share.
    wexra_host_fast fast_{};
    std::uint64_t held_version_ = ~std::uint64_t{0};
    std::uint32_t held_basepri_ = 0;

    // The peripherals, in the order they are built and wired.
    ComputedEvents computed_;
    Nvic nvic_;
    Rcc rcc_;
    FlashInterface flash_;
    Pwr pwr_;
    std::array<GpioPort, 3> gpio_;
    Syscfg syscfg_;
    Exti exti_;
    GeneralTimer tim2_;
    Iwdg iwdg_;
    Usart usart1_;
    Spi spi2_;

    // The peripheral region, 1 KiB blocks from 0x40000000.
    std::array<Peripheral *, 0x80000 / 0x400> blocks_{};

    // Wafer X/Y 0/0, wafer 1, lot "WXB0000" until the board sets its own.
    UniqueId uid_{0x00000000U, 0x30303001U, 0x57584230U};

    // Unmodelled words of the register space read back as written.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> plain_;
};

}  // namespace sim
