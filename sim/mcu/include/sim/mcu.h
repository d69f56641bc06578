/// The virtual STM32F411: core interrupt logic (NVIC, PRIMASK, SCB) and the
/// peripherals this board uses, modelled at register level after the RM0383
/// reference manual, on a sim::Kernel.
///
/// The firmware reaches the MCU only through bus(): every register access and
/// every core intrinsic is an interrupt point. At each one virtual time moves
/// on by a fixed cost, due events fire, the access is performed, and then a
/// pending, enabled interrupt whose group priority beats the execution
/// priority is taken by calling its handler on the calling thread (nested as
/// on silicon). The execution priority is the most urgent active handler's
/// group priority, boosted by BASEPRI (its group priority under the same
/// grouping; 0 masks nothing) and by PRIMASK (masks every interrupt).
/// MSR BASEPRI_MAX writes only a non-zero value that raises the masking.
/// Model hooks and kernel events never call firmware code.
///
/// Addresses are physical: the MCU keeps its own register map, independent of
/// the firmware's device definitions, so a wrong base address or bit position
/// in those shows as a wrong behaviour here.
///
/// Timing: a register access or intrinsic costs 20 ns by default (two
/// instructions at 100 MHz), exception entry 120 ns and return 100 ns (12 and
/// 10 cycles); the 1 µs tick's handler thus takes about 0.3 µs of every µs.
/// Peripheral request lines are levels (USART flags & enables, TIM2 UIF & UIE,
/// EXTI PR & IMR); the NVIC latches them as pending while they are asserted
/// and the handler is not active, and pends again at return if still asserted.
///
/// The spin-wait hint (YIELD, a NOP on the Cortex-M4) marks a loop that only
/// an interrupt or a peripheral can end. Once a turn of that loop (from one
/// hint to the next) has been seen twice alike with no interrupt and no
/// register access in it (but reads of pin levels, EXTI and RCC registers,
/// which change only at an event or a write), the hint moves time over every whole turn that ends
/// before the next kernel event, timer update or horizon: the turn in which that falls runs as
/// usual, so every event is met at the instant a loop of hints each one NOP long would meet it
/// (set_time_jumps(false) runs that loop, for comparison). Register reads and NOPs keep their fixed
/// cost.
///
/// Not modelled: SysTick (reads back), HSE (no crystal on the board: never
/// ready), bit-level waveforms on TX/SCK, hardware CRC of the SPI, TIM2
/// centre-aligned modes and capture/compare outputs, flash wait-state checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices.h"
#include "sim/kernel.h"
#include "wexra_host_bus.h"

namespace sim {

class Mcu;

/// The run cannot go on as the silicon would: an interrupt without a handler
/// (the firmware's default handler loops for ever), a system reset request.
/// Thrown from the access path; the board's firmware thread reports it.
class McuFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// GPIO pin mode (MODER field).
enum class PinMode { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

/// One GPIO port (A, B or C).
class GpioPort {
  public:
    /// The output data bit the firmware set (ODR), whatever the mode.
    [[nodiscard]] bool output_level(int pin) const { return ((odr_ >> pin) & 1U) != 0; }
    /// The electrical level of the pin: the port's output in output mode
    /// (push-pull; open-drain releases a 1), else an external drive, else the
    /// pull resistor; a floating pin reads low.
    [[nodiscard]] bool pin_level(int pin) const { return ((levels_ >> pin) & 1U) != 0; }
    /// Drive the pin from outside (the chip model's nIRQ, a test).
    void drive(int pin, bool high);
    /// Stop driving the pin from outside.
    void release(int pin);
    /// Called when the level of the pin changes while it is an output.
    void on_output(int pin, LevelHook hook);
    [[nodiscard]] PinMode mode(int pin) const {
        return static_cast<PinMode>((moder_ >> (2 * pin)) & 3U);
    }
    /// Alternate-function number selected in AFRL/AFRH.
    [[nodiscard]] int af(int pin) const {
        return static_cast<int>((afr_[pin / 8] >> (4 * (pin % 8))) & 0xFU);
    }
    /// True when the pin is in alternate-function mode with function `fn`.
    [[nodiscard]] bool routed(int pin, int fn) const {
        return mode(pin) == PinMode::Alternate && af(pin) == fn;
    }
    [[nodiscard]] char name() const { return name_; }

  private:
    friend class Mcu;
    friend class Spi;
    GpioPort(Mcu &mcu, char name, std::uint32_t moder, std::uint32_t ospeedr, std::uint32_t pupdr);
    void reset();
    std::uint32_t read(std::uint32_t off) const;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask);
    void update_levels();
    [[nodiscard]] std::uint32_t compute_levels() const;

    Mcu &mcu_;
    char name_;
    int index_;
    std::uint32_t moder_reset_, ospeedr_reset_, pupdr_reset_;
    std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0;
    std::array<std::uint32_t, 2> afr_{};
    std::uint32_t ext_driven_ = 0, ext_level_ = 0;
    std::uint32_t levels_ = 0;
    std::array<std::vector<LevelHook>, 16> hooks_;
};

/// USART1.
class Usart {
  public:
    /// The far end of TX. Null: bytes leave into nothing.
    void attach(SerialEndpoint *endpoint) { endpoint_ = endpoint; }
    /// Send `bytes` to RX, back to back, at the sender's `baud`, the first
    /// starting at `start` (kNever: now; never before the line is free of an
    /// earlier injection). Each byte reaches the receiver when its stop bit ends.
    void inject(const std::vector<std::uint8_t> &bytes, double baud = 115200, Time start = kNever);
    /// Fault injection: `bytes` whose frames all end at the same instant, one
    /// frame from now (no earlier than the line is free), as if the receiver
    /// had been held off for the whole run: the first waits in the data
    /// register, every later one is lost to an overrun.
    void inject_together(const std::vector<std::uint8_t> &bytes, double baud = 115200);
    /// The line rate the USART runs at now (BRR and PCLK2); 0 when not set up.
    [[nodiscard]] double baud() const;
    /// Injected bytes that have not yet reached the receiver.
    [[nodiscard]] std::size_t rx_backlog() const { return rx_queue_.size(); }
    /// Bytes the receiver lost (overrun) or could not take (disabled, not routed).
    [[nodiscard]] std::uint64_t rx_lost() const { return rx_lost_; }

    /// A receive error the USART flags in its status register.
    enum class RxError { Overrun, Framing, Noise };
    /// Called when the USART sets an error flag for a frame, at the end of its
    /// stop bit: an overrun with the byte it lost (the data register still
    /// held an unread one), a framing error or noise with the byte as taken
    /// into the data register. Model-side: it never runs firmware code.
    using ErrorHook = std::function<void(RxError, std::uint8_t byte, Time t)>;
    void on_error(ErrorHook hook) { error_hook_ = std::move(hook); }

  private:
    friend class Mcu;
    explicit Usart(Mcu &mcu) : mcu_(mcu) {}
    void reset();
    std::uint32_t read(std::uint32_t off);
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask);
    [[nodiscard]] bool enabled() const;
    [[nodiscard]] double frame_bits() const;
    void start_shift(std::uint8_t byte);
    void shift_done();
    void rx_frame_end();
    void schedule_rx();
    std::uint8_t sample(std::uint8_t sent, double sender_baud, bool &framing, bool &noise) const;
    void update_line();

    struct RxByte {
        Time start;
        double baud;
        std::uint8_t byte;
    };

    Mcu &mcu_;
    SerialEndpoint *endpoint_ = nullptr;
    std::uint32_t sr_ = 0, rdr_ = 0, tdr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    bool sr_read_ = false;       // first half of the SR-then-DR clearing sequence
    std::uint32_t sr_seen_ = 0;  // the flags that SR read showed: only those are cleared
    bool shifting_ = false;
    std::uint8_t shift_byte_ = 0;
    double shift_baud_ = 0;
    Kernel::EventId tx_event_ = 0;
    std::deque<RxByte> rx_queue_;
    Kernel::EventId rx_event_ = 0;
    bool rx_scheduled_ = false;
    Time line_free_at_ = 0;
    std::uint64_t rx_lost_ = 0;
    ErrorHook error_hook_;
};

/// SPI2 (master side of the radio bus).
class Spi {
  public:
    void attach(SpiDevice *device) { device_ = device; }
    /// SCK rate from PCLK1 and the BR prescaler.
    [[nodiscard]] double sck_hz() const;
    /// Bytes clocked on the wire to the device so far.
    [[nodiscard]] std::uint64_t bytes_exchanged() const { return exchanged_; }

  private:
    friend class Mcu;
    friend class GpioPort;
    explicit Spi(Mcu &mcu) : mcu_(mcu) {}
    void reset();
    std::uint32_t read(std::uint32_t off);
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask);
    [[nodiscard]] bool running() const;
    void start_frame();
    void frame_done();
    std::uint8_t wire_exchange(std::uint8_t mosi);
    void update_line();

    Mcu &mcu_;
    SpiDevice *device_ = nullptr;
    std::uint32_t cr1_ = 0, cr2_ = 0, sr_ = 0, rx_ = 0, tx_ = 0, crcpr_ = 7;
    std::uint32_t i2scfgr_ = 0, i2spr_ = 2;
    bool tx_full_ = false, busy_ = false, sr_read_after_dr_ = false, dr_read_ = false;
    std::uint32_t shift_ = 0;
    bool last_mosi_bit_ = false;
    Kernel::EventId event_ = 0;
    std::uint64_t exchanged_ = 0;
};

class MemorySerial : public SerialEndpoint {
  public:
    std::vector<std::pair<Time, std::uint8_t>> bytes;
    [[nodiscard]] std::vector<std::uint8_t> data() const;
    void on_byte_from_mcu(std::uint8_t byte, Time t, double baud) override;
};

/// One STM32F411 at register level, on a sim::Kernel.
class Mcu {
  public:
    /// Default cost of one register access or intrinsic: two instructions at
    /// 100 MHz, the load or store and the instruction around it.
    static constexpr Time kDefaultAccessCost = 20 * kNs;
    static constexpr Time kDefaultIntrinsicCost = 20 * kNs;
    /// Exception entry and return (12 and 10 core cycles at 100 MHz).
    static constexpr Time kDefaultEntryCost = 120 * kNs;
    static constexpr Time kDefaultExitCost = 100 * kNs;
    /// PLL lock time after PLLON.
    static constexpr Time kPllLockTime = 50 * kUs;

    explicit Mcu(Kernel &k);
    ~Mcu();
    Mcu(const Mcu &) = delete;
    Mcu &operator=(const Mcu &) = delete;

    Kernel &kernel() { return kernel_; }
    [[nodiscard]] Time now() const { return kernel_.now(); }

    /// Hand to wexra_host_attach(); accesses and intrinsics arrive here.
    const wexra_host_bus *bus() { return &bus_; }
    /// How handlers are found: exception number (16 + IRQn) to handler.
    void set_vector_lookup(std::function<wexra_handler_t(unsigned exc_number)> lookup);

    /// The CPU idles (as in WFI) while time passes; pending interrupts are
    /// taken as they become pending, their handlers run on the caller's thread.
    void run_for(Time dt);
    void run_until(Time t);
    /// Idle until pred() holds (checked after each event and each handler) or
    /// `timeout` has passed; returns pred()'s last value.
    bool run_until(const std::function<bool()> &pred, Time timeout);

    /// Multi-board lockstep: at the first interrupt point with now() >= t,
    /// on_reached() is called (once; it may call set_horizon again, block, or
    /// throw to unwind the firmware thread). kNever switches it off.
    void set_horizon(Time t, std::function<void()> on_reached);

    /// Set IRQ `irqn` pending right after the nth access (1-based, counted
    /// from now) of the register at `reg_addr` (its 32-bit word).
    void interrupt_at_access(std::uint32_t reg_addr, unsigned nth, int irqn);
    /// Firmware accesses of the 32-bit word at `reg_addr` since reset.
    [[nodiscard]] std::uint64_t access_count(std::uint32_t reg_addr) const;

    [[nodiscard]] double sysclk_hz() const { return sysclk_; }
    [[nodiscard]] double hclk_hz() const { return hclk_; }
    [[nodiscard]] double pclk1_hz() const { return pclk1_; }
    [[nodiscard]] double pclk2_hz() const { return pclk2_; }
    /// Clock of the timers on APB1 (TIM2): PCLK1, doubled when APB1 is divided.
    [[nodiscard]] double tim_apb1_hz() const { return tim1clk_; }

    /// The 96-bit unique device ID the firmware reads at 0x1FFF7A10 (three
    /// read-only words, bits 31:0 first). Every part has its own: the board
    /// gives each MCU one.
    using UniqueId = std::array<std::uint32_t, 3>;
    void set_unique_id(const UniqueId &uid) { uid_ = uid; }
    [[nodiscard]] const UniqueId &unique_id() const { return uid_; }

    GpioPort &gpio(char port);
    Usart &usart1() { return usart1_; }
    Spi &spi2() { return spi2_; }

    [[nodiscard]] bool primask() const { return primask_; }
    /// BASEPRI as MRS reads it (the four implemented upper bits; 0: no masking).
    [[nodiscard]] std::uint32_t basepri() const { return basepri_; }
    /// The priority an exception's group priority must be below to be taken
    /// now: from the active handlers, BASEPRI and PRIMASK (256: nothing masks).
    [[nodiscard]] unsigned execution_priority() const;
    /// Virtual time each interrupt point takes.
    void set_costs(Time access_cost, Time intrinsic_cost);
    void set_exception_costs(Time entry, Time exit);
    /// Spin-wait hints (YIELD) jump to the interrupt point at which a loop of
    /// hints would first meet the next event (on, the default), or each one
    /// takes one intrinsic's time like a NOP (off: for comparing runs).
    void set_time_jumps(bool on) { time_jumps_ = on; }

    // NVIC state, for tests and traces.
    [[nodiscard]] bool irq_pending(int irqn) const { return bit(pending_, irqn); }
    [[nodiscard]] bool irq_enabled(int irqn) const { return bit(enabled_, irqn); }
    [[nodiscard]] bool irq_active(int irqn) const { return bit(active_, irqn); }
    /// Handlers currently executing, outermost first.
    [[nodiscard]] const std::vector<int> &active_stack() const { return stack_irq_; }
    /// Handler entries per IRQ since reset.
    [[nodiscard]] std::uint64_t irq_entries(int irqn) const;
    [[nodiscard]] unsigned priority_group() const { return (aircr_ >> 8) & 7U; }

    static constexpr int kNumIrqs = 96;

    /// Fault: the EXTI does not latch the next falling edge on `line` (0-15);
    /// the pin itself still follows its driver. One edge only.
    void miss_next_edge(int line) { missed_edges_ |= 1U << line; }

  private:
    friend class GpioPort;
    friend class Usart;
    friend class Spi;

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
        // The timer's update events are computed, not queued: they only set a
        // flag the firmware sees at an interrupt point, so their order against
        // kernel events in between does not matter.
        kernel_.advance_to(t);
        if (t >= tim2_.next_update) {
            tim2_catch_up(t);
        }
    }
    [[nodiscard]] bool irq_ready() const {
        return ((pending_[0] & enabled_[0] & ~active_[0]) |
                (pending_[1] & enabled_[1] & ~active_[1]) |
                (pending_[2] & enabled_[2] & ~active_[2])) != 0;
    }
    void after_point() {
        if (!primask_ && irq_ready()) {
            take_interrupts();
        }
        if (kernel_.now() >= horizon_) {
            horizon_check();
        }
    }
    void check_watches(std::uint32_t word);
    void take_interrupts();
    void horizon_check();
    [[nodiscard]] int best_pending() const;
    [[nodiscard]] unsigned group_priority(unsigned priority) const;
    [[nodiscard]] unsigned group_of(int irqn) const;
    [[nodiscard]] Time next_deadline() const;
    void idle(Time until, const std::function<bool()> *pred);

    // Register map.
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

    // Interrupt request lines of the peripherals (level).
    void set_line(int irqn, bool level);
    void set_pending(int irqn);

    // RCC.
    void rcc_reset();
    std::uint32_t rcc_read(std::uint32_t off) const;
    void rcc_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask);
    void rcc_update_switch();
    void recompute_clocks();
    void reset_peripherals(std::uint32_t reg_off, std::uint32_t bits);
    [[nodiscard]] bool gpio_clocked(int idx) const { return ((ahb1enr_ >> idx) & 1U) != 0; }
    [[nodiscard]] bool tim2_clocked() const { return (apb1enr_ & 1U) != 0; }
    [[nodiscard]] bool spi2_clocked() const { return ((apb1enr_ >> 14) & 1U) != 0; }
    [[nodiscard]] bool pwr_clocked() const { return ((apb1enr_ >> 28) & 1U) != 0; }
    [[nodiscard]] bool usart1_clocked() const { return ((apb2enr_ >> 4) & 1U) != 0; }
    [[nodiscard]] bool syscfg_clocked() const { return ((apb2enr_ >> 14) & 1U) != 0; }

    // EXTI + SYSCFG.
    void pin_changed(int port, int pin, bool level);
    void exti_update_lines();
    std::uint32_t exti_read(std::uint32_t off) const;
    void exti_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask);

    // TIM2.
    void tim2_reset();
    std::uint32_t tim2_read(std::uint32_t off);
    void tim2_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask);
    void tim2_catch_up(Time t);
    void tim2_update_event();
    void tim2_note_period();
    void tim2_freeze();
    void tim2_start();
    [[nodiscard]] std::uint32_t tim2_count_now() const;
    void tim2_update_line() { set_line(28, (tim2_.sr & tim2_.dier & 1U) != 0); }

    // NVIC / SCB.
    std::uint32_t sys_read(std::uint32_t off);
    void sys_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask);

    static bool bit(const std::array<std::uint32_t, 3> &w, int n) {
        return n >= 0 && n < kNumIrqs && ((w[n / 32] >> (n % 32)) & 1U) != 0;
    }

    Kernel &kernel_;
    wexra_host_bus bus_{};
    std::function<wexra_handler_t(unsigned)> vector_lookup_;
    std::array<wexra_handler_t, kNumIrqs> handlers_{};  // looked up once per IRQ
    std::array<bool, kNumIrqs> handler_known_{};
    Time access_cost_ = kDefaultAccessCost;
    Time intrinsic_cost_ = kDefaultIntrinsicCost;
    Time entry_cost_ = kDefaultEntryCost;
    Time exit_cost_ = kDefaultExitCost;
    bool time_jumps_ = true;
    /// The loop around the spin-wait hint, as last seen (yield_hint).
    /// Reads of registers whose value changes only at an event or a write
    /// (a pin's level, a pending flag), counted per word.
    struct QuietReads {
        static constexpr std::size_t kMax = 8;
        std::array<std::uint32_t, kMax> word{};
        std::array<std::uint32_t, kMax> n{};
        std::size_t size = 0;
        bool operator==(const QuietReads &o) const {
            if (size != o.size) {
                return false;
            }
            for (std::size_t i = 0; i < size; ++i) {
                if (word[i] != o.word[i] || n[i] != o.n[i]) {
                    return false;
                }
            }
            return true;
        }
    };
    struct Turn {
        Time start = 0;         ///< end of the last hint
        std::uint64_t ops = 0;  ///< intrinsics since then
        QuietReads reads;       ///< quiet register reads since then
        bool pure = false;      ///< no other register access, no interrupt taken since then
        bool known = false;     ///< the last pure turn, as reference
        std::uint64_t known_ops = 0;
        QuietReads known_reads;
        Time known_length = 0;
    } turn_;
    void note_read(std::uint32_t word);

    // Horizon.
    Time horizon_ = kNever;
    std::function<void()> on_horizon_;

    // Access counts (one per 32-bit word of the peripheral and system regions).
    std::vector<std::uint64_t> counts_;
    struct Watch {
        std::uint32_t word;
        unsigned remaining;
        int irqn;
    };
    std::vector<Watch> watches_;

    // Core / NVIC.
    bool primask_ = false;
    static constexpr std::uint32_t kBasepriBits = 0xF0U;  // as the priority registers
    std::uint32_t basepri_ = 0;
    std::array<std::uint32_t, 3> enabled_{}, pending_{}, active_{}, asserted_{};
    std::array<std::uint8_t, kNumIrqs> ip_{};
    std::vector<int> stack_irq_;
    std::vector<unsigned> stack_group_;
    std::array<std::uint64_t, kNumIrqs> entries_{};
    std::uint32_t aircr_ = 0, cpacr_ = 0, vtor_ = 0, scr_ = 0, ccr_ = 0x200;
    std::array<std::uint32_t, 3> shpr_{};
    std::uint32_t shcsr_ = 0;
    std::array<std::uint32_t, 4> systick_{0, 0, 0, 0x4000000U};

    // RCC.
    std::uint32_t rcc_cr_ = 0, pllcfgr_ = 0, cfgr_ = 0, cir_ = 0;
    std::uint32_t ahb1rstr_ = 0, ahb2rstr_ = 0, apb1rstr_ = 0, apb2rstr_ = 0;
    std::uint32_t ahb1enr_ = 0, ahb2enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
    std::uint32_t ahb1lpenr_ = 0, ahb2lpenr_ = 0, apb1lpenr_ = 0, apb2lpenr_ = 0;
    std::uint32_t bdcr_ = 0, csr_ = 0, sscgr_ = 0, plli2scfgr_ = 0, dckcfgr_ = 0;
    Kernel::EventId pll_event_ = 0;
    bool pll_locking_ = false;
    double sysclk_ = 16e6, hclk_ = 16e6, pclk1_ = 16e6, pclk2_ = 16e6, tim1clk_ = 16e6;

    // PWR, FLASH.
    std::uint32_t pwr_cr_ = 0x8000, pwr_csr_ = 0x4000;
    std::uint32_t flash_acr_ = 0, flash_sr_ = 0, flash_cr_ = 0x80000000U,
                  flash_optcr_ = 0x0FFFAAEDU;

    // SYSCFG, EXTI.
    std::uint32_t syscfg_memrmp_ = 0, syscfg_pmc_ = 0, syscfg_cmpcr_ = 0;
    std::array<std::uint32_t, 4> exticr_{};
    std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
    std::uint32_t missed_edges_ = 0;  ///< lines whose next falling edge is lost

    // TIM2.
    struct Tim2 {
        std::uint32_t cr1 = 0, cr2 = 0, smcr = 0, dier = 0, sr = 0, ccmr1 = 0, ccmr2 = 0, ccer = 0,
                      psc = 0, arr = 0xFFFFFFFFU, dcr = 0, or_ = 0;
        std::array<std::uint32_t, 4> ccr{};
        std::uint32_t psc_active = 0, arr_active = 0xFFFFFFFFU;
        std::uint32_t cnt = 0;  // counter value at `origin` (or frozen value)
        bool running = false;
        double origin = 0;          // virtual ns when the counter held `cnt`, prescaler at 0
        double tick_ns = 0;         // one counter tick
        double next_exact = 0;      // the same, unrounded
        Time next_update = kNever;  // virtual ns of the next update event (rounded up)
        // The period in whole ns while it is one and the update times are
        // whole ns (0: not so): the next update then only adds it.
        Time steady_period = 0;
        double steady_period_exact = 0;
    } tim2_;

    // Peripherals with their own classes.
    std::array<GpioPort, 3> gpio_;
    Usart usart1_;
    Spi spi2_;

    // Wafer X/Y 0/0, wafer 1, lot "WXB0000" until the board sets its own.
    UniqueId uid_{0x00000000U, 0x30303001U, 0x57584230U};

    // Unmodelled words of the register space read back as written.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> plain_;
};

}  // namespace sim
