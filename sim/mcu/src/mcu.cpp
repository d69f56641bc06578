// The virtual MCU's core and bus: the bus callbacks and interrupt points,
// taking exceptions, idling, the register map, and the wiring of the
// peripheral models.
#include "sim/mcu.h"

#include "sim/mcu/clock_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Physical map (RM0383 section 2.3).
constexpr std::uint32_t kPeriphBase = 0x40000000U;
constexpr std::uint32_t kPeriphSize = 0x00080000U;
constexpr std::uint32_t kBlockShift = 10;  // 1 KiB per peripheral
constexpr std::uint32_t kSysBase = 0xE000E000U;
constexpr std::uint32_t kSysSize = 0x00001000U;

constexpr std::uint32_t kTim2 = 0x40000000U;
constexpr std::uint32_t kIwdg = 0x40003000U;
constexpr std::uint32_t kSpi2 = 0x40003800U;
constexpr std::uint32_t kPwr = 0x40007000U;
constexpr std::uint32_t kUsart1 = 0x40011000U;
constexpr std::uint32_t kSyscfg = 0x40013800U;
constexpr std::uint32_t kExti = 0x40013C00U;
constexpr std::uint32_t kGpioA = 0x40020000U;
constexpr std::uint32_t kGpioB = 0x40020400U;
constexpr std::uint32_t kGpioC = 0x40020800U;
constexpr std::uint32_t kRcc = 0x40023800U;
constexpr std::uint32_t kFlash = 0x40023C00U;
// Device electronic signature in system memory: the 96-bit unique ID.
constexpr std::uint32_t kUniqueId = 0x1FFF7A10U;
constexpr std::uint32_t kUniqueIdSize = 12;
// Debug support on the MCU side (RM0383 section 23.16): ID code, low-power
// debug, the APB freeze bits.
constexpr std::uint32_t kDbgmcu = 0xE0042000U;
constexpr std::uint32_t kDbgmcuSize = 0x10;
constexpr std::uint32_t kDbgIdcode = 0x10006431U;  // DEV_ID 0x431 (STM32F411), REV_ID 0x1000 (A)
constexpr std::uint32_t kDbgIwdgStop = 1U << 12;

constexpr double kHsiNominalHz = 16e6;

// Interrupt numbers (RM0383 table 37) and alternate functions (datasheet table 9).
constexpr int kTim2Irq = 28;
constexpr int kSpi2Irq = 36;
constexpr int kUsart1Irq = 37;
constexpr int kAfUsart1 = 7;
constexpr int kAfSpi2 = 5;

// Registers whose value changes only at an event or a write and whose reads
// change nothing, for the spin-wait hint: a pin's level, a pending flag.
bool quiet_block(std::uint32_t word) {
    const std::uint32_t block = word & ~0x3FFU;
    return block == kGpioA || block == kGpioB || block == kGpioC || block == kExti || block == kRcc;
}

std::uint32_t size_mask(unsigned size) {
    return size >= 4 ? 0xFFFFFFFFU : ((1U << (8 * size)) - 1U);
}

}  // namespace

// ---------------------------------------------------------------- construction and wiring

Mcu::Mcu(Kernel &k)
    : kernel_(k),
      counts_(kPeriphSize / 4 + kSysSize / 4 + 1, 0),
      rcc_(k),
      pwr_(k),
      gpio_{GpioPort{'A', 0xA8000000U, 0x0C000000U, 0x64000000U},
            GpioPort{'B', 0x00000280U, 0x000000C0U, 0x00000100U}, GpioPort{'C', 0, 0, 0}},
      exti_(Exti::Lines{{IrqLine{nvic_, 6}, IrqLine{nvic_, 7}, IrqLine{nvic_, 8}, IrqLine{nvic_, 9},
                         IrqLine{nvic_, 10}},
                        IrqLine{nvic_, 23},
                        IrqLine{nvic_, 40}}),
      tim2_(k, computed_, IrqLine{nvic_, kTim2Irq}),
      iwdg_(k),
      usart1_(k, IrqLine{nvic_, kUsart1Irq}, Pin{&gpio_[0], 9}, Pin{&gpio_[0], 10}, kAfUsart1),
      spi2_(
          k, IrqLine{nvic_, kSpi2Irq},
          Spi::Pins{Pin{&gpio_[1], 12}, Pin{&gpio_[1], 13}, Pin{&gpio_[1], 14}, Pin{&gpio_[1], 15}},
          kAfSpi2) {
    bus_.ctx = this;
    bus_.read = &Mcu::bus_read;
    bus_.write = &Mcu::bus_write;
    bus_.core = &Mcu::bus_core;
    fast_.now = kernel_.clock();
    fast_.limit = 0;  // the first point goes to the MCU, which sets it
    fast_.epoch = 1;
    fast_.counts = counts_.data();
    marks_.reset(static_cast<std::uint64_t *>(std::calloc(kPeriphSize / 4, sizeof(std::uint64_t))));
    if (!marks_) {
        throw std::bad_alloc();
    }
    fast_.marks = marks_.get();
    kernel_.set_fire_count(&fast_.epoch);
    // Whatever makes something happen sooner lowers the limit at once, from
    // any caller (a test that schedules an event and calls the firmware).
    kernel_.set_limit_watch(&fast_.limit);
    computed_.set_limit_watch(&fast_.limit);
    nvic_.set_limit_watch(&fast_.limit);

    map(kRcc, rcc_);
    map(kFlash, flash_);
    map(kExti, exti_);
    map(kPwr, pwr_, Rcc::Bus::Apb1, 28);
    map(kGpioA, gpio_[0], Rcc::Bus::Ahb1, 0);
    map(kGpioB, gpio_[1], Rcc::Bus::Ahb1, 1);
    map(kGpioC, gpio_[2], Rcc::Bus::Ahb1, 2);
    map(kSyscfg, syscfg_, Rcc::Bus::Apb2, 14);
    map(kTim2, tim2_, Rcc::Bus::Apb1Timer, 0);
    map(kUsart1, usart1_, Rcc::Bus::Apb2, 4);
    map(kSpi2, spi2_, Rcc::Bus::Apb1, 14);
    map(kIwdg, iwdg_);  // on the LSI: no enable bit

    // The core's reset sources: SYSRESETREQ and the watchdog's counter at 0.
    nvic_.on_reset_request([this] { request_reset(ResetCause::kSoftware); });
    iwdg_.on_expiry([this] { request_reset(ResetCause::kWatchdog); });
    iwdg_.on_start([this] { rcc_.force_lsi(true); });
    rcc_.set_reset_flags(Rcc::kPorRstf | Rcc::kPinRstf | Rcc::kBorRstf);  // powered on

    // Costs follow HCLK; the clock tree, the regulator scale and the flash
    // wait states are checked whenever one of them changes.
    rcc_.on_clocks_change([this] { clocks_changed(); });
    flash_.on_latency_change([this] { check_clock_limits(); });
    pwr_.on_vos_change([this] { check_clock_limits(); });
    clocks_changed();

    // The EXTI input multiplexer: each line follows the pin SYSCFG selects.
    for (GpioPort &port : gpio_) {
        port.on_pin_change([this, &port](int pin, bool high) {
            changed();  // also a level a test drives between two reads
            if (syscfg_.exti_port(pin) == port.index()) {
                exti_.input(pin, high);
            }
        });
    }
}

Mcu::~Mcu() {
    kernel_.set_limit_watch(nullptr);
    kernel_.set_fire_count(nullptr);
}

void Mcu::map(std::uint32_t base, Peripheral &p) {
    blocks_[(base - kPeriphBase) >> kBlockShift] = &p;
}

void Mcu::map(std::uint32_t base, Peripheral &p, Rcc::Bus bus, int bit) {
    map(base, p);
    rcc_.connect(bus, bit, p);
}

void Mcu::set_vector_lookup(std::function<wexra_handler_t(unsigned)> lookup) {
    vector_lookup_ = std::move(lookup);
    handler_known_ = {};
}

void Mcu::set_cycle_costs(unsigned access, unsigned intrinsic) {
    access_cycles_ = access;
    intrinsic_cycles_ = intrinsic;
    clocks_changed();
}

void Mcu::set_exception_cycles(unsigned entry, unsigned exit) {
    entry_cycles_ = entry;
    exit_cycles_ = exit;
    clocks_changed();
}

void Mcu::set_supply_voltage(double volts) {
    vdd_ = volts;
    check_clock_limits();
}

void Mcu::clocks_changed() {
    // One HCLK cycle in ns, 32.32 fixed point (exact at 100 and 16 MHz).
    const double hclk = rcc_.hclk_hz();
    const auto cycle = static_cast<std::uint64_t>(std::llround(4294967296.0 * 1e9 / hclk));
    access_cost_ = access_cycles_ * cycle;
    fast_.intrinsic_cost = intrinsic_cycles_ * cycle;
    fast_.access_cost = access_cost_;
    entry_cost_ = entry_cycles_ * cycle;
    exit_cost_ = exit_cycles_ * cycle;
    pwr_.set_pll_on(rcc_.pll_on());
    const unsigned sws = rcc_.sws();
    const bool to_pll = sws == 2 && last_sws_ != 2;
    last_sws_ = sws;
    check_clock_limits();
    if (to_pll) {
        check_pll_switch();
    }
}

void Mcu::check_pll_switch() const {
    // RM0383's order for raising the clock: the regulator at its scale
    // (VOSRDY) and the new wait states read back from FLASH_ACR, both
    // before the switch to the faster clock.
    char msg[240];
    if (!pwr_.vos_ready()) {
        std::snprintf(msg, sizeof msg,
                      "sim::Mcu: system clock switched to the PLL before PWR_CSR VOSRDY (the "
                      "regulator has not reached scale %d yet, t=%llu ns)",
                      effective_scale(true, pwr_.vos()),
                      static_cast<unsigned long long>(kernel_.now()));
        throw McuFault(msg);
    }
    const double k = kHsiNominalHz / rcc_.hsi_hz();
    const unsigned need = flash_wait_states(std::round(rcc_.hclk_hz() * k), vdd_);
    if (flash_.latency_read_back() < static_cast<int>(need)) {
        std::snprintf(msg, sizeof msg,
                      "sim::Mcu: system clock switched to the PLL (HCLK %.6g MHz) with FLASH_ACR "
                      "LATENCY not read back at the %u wait states it needs (last read back: %d)",
                      rcc_.hclk_hz() * k / 1e6, need, flash_.latency_read_back());
        throw McuFault(msg);
    }
}

void Mcu::check_clock_limits() const {
    // Against the nominal oscillator: the part is specified with its HSI's
    // tolerance, so an HSI a few per cent fast does not break the limits.
    // (Rounded to the Hz: scaled back, the configured clocks carry the
    // division's rounding, and 100 MHz must stay 100 MHz.)
    const double k = kHsiNominalHz / rcc_.hsi_hz();
    const auto nominal = [k](double hz) { return std::round(hz * k); };
    const std::string why = clock_limit_violation(
        ClockTree{nominal(rcc_.sysclk_hz()), nominal(rcc_.hclk_hz()), nominal(rcc_.pclk1_hz()),
                  nominal(rcc_.pclk2_hz()), rcc_.pll_on(), pwr_.vos(), flash_.latency(), vdd_});
    if (!why.empty()) {
        throw McuFault("sim::Mcu: " + why);
    }
}

void Mcu::set_hsi_error(double fraction) {
    hsi_error_ = fraction;
    rcc_.set_hsi_error(fraction);
}

void Mcu::set_debugger_attached(bool attached) {
    debugger_ = attached;
    update_freeze();
}

void Mcu::update_freeze() {
    iwdg_.set_frozen(debugger_ && (dbg_apb1_fz_ & kDbgIwdgStop) != 0);
}

std::uint32_t Mcu::dbgmcu_read(std::uint32_t off) const {
    switch (off) {
        case 0x0:
            return kDbgIdcode;
        case 0x4:
            return dbg_cr_;
        case 0x8:
            return dbg_apb1_fz_;
        case 0xC:
            return dbg_apb2_fz_;
        default:
            return 0;
    }
}

void Mcu::dbgmcu_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    switch (off) {
        case 0x4:
            dbg_cr_ = merge(dbg_cr_, value, mask & 0x7U);
            return;
        case 0x8:
            // TIM2-5, RTC, WWDG, IWDG, I2C1-3 SMBus time-outs.
            dbg_apb1_fz_ = merge(dbg_apb1_fz_, value, mask & 0x00E01C0FU);
            update_freeze();
            return;
        case 0xC:
            dbg_apb2_fz_ = merge(dbg_apb2_fz_, value, mask & 0x00070001U);
            return;
        default:
            return;
    }
}

// ---------------------------------------------------------------- resets, faults, hangs

void Mcu::reset(ResetCause cause) {
    events_ = 0;
    hung_ = false;
    fault_active_ = 0;
    watches_.clear();
    // Every peripheral as after reset. DBGMCU keeps its bits over a system
    // reset (only a power-on clears them).
    nvic_.reset();
    rcc_.reset();
    flash_.reset();
    pwr_.reset();
    for (GpioPort &port : gpio_) {
        port.reset();
    }
    syscfg_.reset();
    exti_.reset();
    tim2_.reset();
    iwdg_.reset();
    usart1_.reset();
    spi2_.reset();
    plain_.clear();
    std::uint32_t flags = Rcc::kPinRstf;
    switch (cause) {
        case ResetCause::kPowerOn:
            rcc_.set_reset_flags(0);
            dbg_cr_ = dbg_apb1_fz_ = dbg_apb2_fz_ = 0;
            flags |= Rcc::kPorRstf | Rcc::kBorRstf;
            break;
        case ResetCause::kSoftware:
            flags |= Rcc::kSftRstf;
            break;
        case ResetCause::kWatchdog:
            flags |= Rcc::kIwdgRstf;
            break;
        case ResetCause::kPin:
            break;
    }
    rcc_.set_reset_flags(rcc_.reset_flags() | flags);
    // The core: thread mode, nothing masked, no turn known.
    fast_.primask = 0;
    fast_.basepri = 0;
    fast_.pure = 0;
    fast_.quiet.size = 0;
    turn_ = Turn{};
    held_version_ = ~std::uint64_t{0};
    handler_known_ = {};     // the image may be a fresh copy:
    fast_.shadow = nullptr;  // its shadow comes when it attaches (wexra_host_attach_fast)
    last_sws_ = 0;
    update_freeze();
    changed();
    clocks_changed();
    ++resets_;
    last_reset_ = cause;
    refresh_fast();
}

void Mcu::request_reset(ResetCause cause) {
    if ((events_ & kResetDue) != 0) {
        return;  // the first one wins
    }
    reset_cause_ = cause;
    events_ |= kResetDue;
    fast_.limit = 0;
}

void Mcu::inject_fault(const CoreFault &fault) {
    fault_ = fault;
    events_ |= kFaultDue;
    fast_.limit = 0;
}

void Mcu::hang() {
    events_ |= kHangDue;
    fast_.limit = 0;
}

void Mcu::core_events() {
    if ((events_ & kResetDue) != 0) {
        events_ &= ~kResetDue;
        refresh_fast();
        throw SystemReset{reset_cause_};
    }
    if ((events_ & kFaultDue) != 0 && fault_active_ == 0) {
        events_ &= ~kFaultDue;
        refresh_fast();
        take_fault();
        return;
    }
    if ((events_ & kHangDue) != 0 && fault_active_ == 0 && nvic_.active_group() == 256U) {
        // The thread goes round a loop that never ends from here: only
        // interrupts, the horizon and a reset happen any more.
        events_ &= ~kHangDue;
        hung_ = true;
        refresh_fast();
        idle(kNever, nullptr);
    }
}

void Mcu::take_fault() {
    const CoreFault f = fault_;
    nvic_.record_fault(f.cfsr, f.hfsr, f.bfar, f.mmfar);
    wexra_handler_t handler = vector_lookup_ ? vector_lookup_(f.exception) : nullptr;
    if (handler == nullptr) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "sim::Mcu: fault exception %u taken with no handler; the default handler "
                      "would loop for ever (t=%llu ns)",
                      f.exception, static_cast<unsigned long long>(kernel_.now()));
        throw McuFault(msg);
    }
    // At priority -1 (a HardFault; the configurable faults are taken so too
    // here): no interrupt pre-empts the handler.
    fast_.pure = 0;
    struct Exit {
        unsigned &active;
        ~Exit() { active = 0; }
    };
    {
        Exit guard{fault_active_};
        fault_active_ = f.exception;
        pass_time(kernel_.now() + step(entry_cost_));
        refresh_fast();
        handler();
    }
    pass_time(kernel_.now() + step(exit_cost_));
}

GpioPort &Mcu::gpio(char port) {
    switch (port) {
        case 'A':
        case 'a':
            return gpio_[0];
        case 'B':
        case 'b':
            return gpio_[1];
        case 'C':
        case 'c':
            return gpio_[2];
        default:
            throw std::out_of_range("sim::Mcu: no GPIO port " + std::string(1, port));
    }
}

// ---------------------------------------------------------------- bus callbacks

std::uint32_t Mcu::bus_read(void *ctx, std::uint32_t addr, unsigned size) {
    return static_cast<Mcu *>(ctx)->on_read(addr, size);
}

void Mcu::bus_write(void *ctx, std::uint32_t addr, std::uint32_t value, unsigned size) {
    static_cast<Mcu *>(ctx)->on_write(addr, value, size);
}

std::uint32_t Mcu::bus_core(void *ctx, int op, std::uint32_t arg) {
    return static_cast<Mcu *>(ctx)->on_core(op, arg);
}

std::uint64_t Mcu::access_count(std::uint32_t reg_addr) const {
    const std::size_t i = count_index(reg_addr & ~3U);
    return i == counts_.size() - 1 ? 0 : counts_[i];
}

std::uint32_t Mcu::on_read(std::uint32_t addr, unsigned size) {
    if (fast_.pure != 0) {
        note_read(addr & ~3U);
    }
    pass_time(kernel_.now() + step(access_cost_));
    const std::uint32_t word = addr & ~3U;
    ++counts_[count_index(word)];
    const unsigned shift = (addr & 3U) * 8;
    // A read that changes nothing (its model says so) leaves every kept
    // value good and is kept itself; any other one may have changed anything
    // (a flag it clears), and may be kept after it (a status register once
    // read).
    Peripheral *p = model_at(word);
    std::uint32_t raw = 0;
    if (p != nullptr && p->stable(word & 0x3FFU, raw)) {
        mark(word, raw);
    } else {
        raw = read_word(word);
        changed();
        if (p != nullptr && p->stable(word & 0x3FFU, raw)) {
            mark(word, raw);
        }
    }
    const std::uint32_t v = (raw >> shift) & size_mask(size);
    if (!watches_.empty()) {
        check_watches(word);
    }
    after_point();
    return v;
}

void Mcu::on_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    fast_.pure = 0;
    pass_time(kernel_.now() + step(access_cost_));
    const std::uint32_t word = addr & ~3U;
    ++counts_[count_index(word)];
    const unsigned shift = (addr & 3U) * 8;
    const std::uint32_t mask = size_mask(size) << shift;
    write_word(word, (value << shift) & mask, mask);
    // The tick's flag clear first, without the look-up and the virtual call.
    const bool stays = word - kTim2 < 0x400U
                           ? tim2_.clock().enabled() && tim2_.write_stays_in(word - kTim2)
                           : stays_in(word);
    if (stays) {
        forget(word);  // nothing else changed
    } else {
        changed();
    }
    if (!watches_.empty()) {
        check_watches(word);
    }
    after_point();
}

std::uint32_t Mcu::engine_read(std::uint32_t addr, unsigned size) {
    const std::uint32_t word = addr & ~3U;
    ++counts_[count_index(word)];
    const std::uint32_t raw = read_word(word);
    changed();
    if (!watches_.empty()) {
        check_watches(word);
    }
    return (raw >> ((addr & 3U) * 8)) & size_mask(size);
}

void Mcu::engine_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    const std::uint32_t word = addr & ~3U;
    ++counts_[count_index(word)];
    const unsigned shift = (addr & 3U) * 8;
    const std::uint32_t mask = size_mask(size) << shift;
    write_word(word, (value << shift) & mask, mask);
    changed();
    if (!watches_.empty()) {
        check_watches(word);
    }
}

std::uint32_t Mcu::on_core(int op, std::uint32_t arg) {
    if (op == WEXRA_CORE_YIELD) {
        yield_hint();
        return 0;
    }
    ++fast_.ops;
    pass_time(kernel_.now() + step(fast_.intrinsic_cost));
    std::uint32_t result = 0;
    switch (op) {
        case WEXRA_CORE_GET_IPSR:
            result = fault_active_ != 0 ? fault_active_
                     : nvic_.active_group() == 256U
                         ? 0U
                         : 16U + static_cast<std::uint32_t>(nvic_.active_stack().back());
            break;
        case WEXRA_CORE_SET_MSP:
            msp_write_ = arg;
            break;
        case WEXRA_CORE_GET_STACKED:
            result = arg < 8 ? fault_.frame[arg] : fault_.exc_return;
            break;
        default:
            // The same effect as the image's inline points give it.
            result = wexra_host_core_act(&fast_, op, arg);
            break;
    }
    after_point();
    return result;
}

void Mcu::yield_hint() {
    // The firmware spins in a loop that only an interrupt or a peripheral can
    // end (the hint's promise): until then every turn of the loop is the
    // same. A turn is what runs from the end of one hint to the end of the
    // next; it is known once a pure turn (no register access, no interrupt
    // taken in it) is alike (same intrinsics, same length) to the last pure
    // one before it.
    // Then time goes at once over every whole turn that ends before the next
    // event that could change anything: a kernel event or timer update of
    // this board, or the horizon, before which nothing from the other boards
    // arrives. The turn in which it falls runs as it would have: the same
    // instants, the same order as a loop of hints each as long as a NOP, only
    // without the idle turns.
    // A turn in which anything happened (an event ran, a pin changed, the
    // world took its turn) is not pure either, though nothing in it said so:
    // a level it read before the change (a radio line falling with its edge
    // not latched) reads otherwise in the next turn, which takes another
    // way.
    // Lengths are exact, in ns << 32 with the carry: at an HCLK whose cycle
    // is not a whole number of ns the same turn is 238 ns one time and 239
    // the next, and whole turns of one or the other are not the loop's.
    const Time now = kernel_.now();
    const std::uint64_t start_frac = fast_.frac;  // this hint's start: now + start_frac
    const Time c = step(fast_.intrinsic_cost);
    const Time since = now - fast_.turn_start;
    constexpr Time kLongest = Time{1} << 31;  // a turn longer is no spin turn; nor a jump
    const std::uint64_t turn = (since << 32) + start_frac - fast_.turn_frac + fast_.intrinsic_cost;
    const bool pure = fast_.pure != 0 && fast_.turn_epoch == fast_.epoch && since < kLongest;
    const bool alike = pure && turn_.known && fast_.ops == turn_.known_ops &&
                       turn == turn_.known_length && same_reads(fast_.quiet, turn_.known_reads);
    if (pure && !alike) {
        // A turn an interrupt broke into says nothing about the loop: the
        // last pure one stays the reference (an alike one is it already).
        turn_.known = true;
        turn_.known_ops = fast_.ops;
        turn_.known_reads = fast_.quiet;
        turn_.known_length = turn;
    }
    Time to = now + c;
    // An interrupt already waiting (held by PRIMASK or a running handler) is
    // taken within the turn that lets it through: no jump over that.
    if (time_jumps_ && alike && turn > 0 && !nvic_.ready()) {
        const Time next = std::min({kernel_.next_event_hint(), computed_.next(), horizon_});
        // Whole turns whose hints all start before the next event: the
        // hint in which it falls, or the turn after, runs as it would have.
        std::uint64_t whole = 0;
        if (next != kNever && next > now) {
            if ((turn & 0xFFFFFFFFU) == 0) {
                // Whole ns (HCLK at 100 or 16 MHz), the common case. Below
                // 2^32 both fit a double exactly, and the quotient, rounded
                // once, never reaches the next integer (that would take
                // span/turn within 2^-53 of it): a division in floating
                // point, quicker than the integer one, where the figures
                // allow.
                const Time span = next - now - 1;
                const Time turn_ns = turn >> 32;
                whole = span <= 0xFFFFFFFFU ? static_cast<Time>(static_cast<double>(span) /
                                                                static_cast<double>(turn_ns))
                                            : span / turn_ns;
                to += whole * turn_ns;
            } else {
                // In fixed point from this hint's exact start, at most
                // kLongest ahead (the next hint jumps on from there).
                const Time ahead = std::min(next - now, kLongest);
                whole = ((ahead << 32) - start_frac - 1) / turn;
                fast_.frac += whole * turn;
                to += fast_.frac >> 32;
                fast_.frac &= 0xFFFFFFFFU;
            }
        }
        // The skipped turns' reads count as made.
        const QuietReads &q = fast_.quiet;
        for (std::uint32_t i = 0; i < q.size; ++i) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-constant-array-index)
            counts_[count_index(q.word[i])] += whole * q.n[i];
        }
    }
    pass_time(to);
    after_point();
    wexra_host_turn_begin(&fast_, kernel_.now());
}

void Mcu::note_read(std::uint32_t word) {
    // A pin's input level and the EXTI and RCC registers change only at an
    // event or a write and reading them changes nothing: a loop that polls
    // them (a pin level, a pending flag) still turns alike until the next
    // event. Any other read (a running counter, a flag that a read clears)
    // ends the turn's purity. Watched accesses are counted one by one. The
    // image's inline reads of such words count the same way.
    if (!quiet_block(word) || !watches_.empty()) {
        fast_.pure = 0;
        return;
    }
    wexra_host_quiet_count(&fast_, word);
}

Peripheral *Mcu::model_at(std::uint32_t word) const {
    const std::uint32_t off = word - kPeriphBase;
    if (off >= kPeriphSize) {
        return nullptr;
    }
    Peripheral *p = blocks_[off >> kBlockShift];
    return p != nullptr && p->clock().enabled() ? p : nullptr;
}

void Mcu::mark(std::uint32_t word, std::uint32_t value) {
    if (fast_.shadow == nullptr) {
        return;  // no image reads inline
    }
    const std::uint32_t off = word - kPeriphBase;
    std::memcpy(fast_.shadow + off, &value, sizeof value);
    marks_[off / 4] = (fast_.epoch << 1) | (quiet_block(word) ? 1U : 0U);
}

void Mcu::forget(std::uint32_t word) {
    marks_[(word - kPeriphBase) / 4] = 0;
}

bool Mcu::stays_in(std::uint32_t word) const {
    const Peripheral *p = model_at(word);
    return p != nullptr && p->write_stays_in(word & 0x3FFU);
}

void Mcu::run_computed(Time t) {
    // The computed events are TIM2's updates: they change its SR (UIF) and,
    // in one-pulse mode, CR1, nothing else. The new SR is kept at once: the
    // tick's handler reads it next.
    computed_.run(t);
    // What forget() and mark() do, written out: this runs at every tick, and
    // going through them measured some 8 % of an idle board's time.
    constexpr std::uint32_t kCr1 = 0, kSr = 0x10;
    marks_[(kTim2 - kPeriphBase + kCr1) / 4] = 0;
    if (fast_.shadow != nullptr && tim2_.clock().enabled()) {
        const std::uint32_t sr = tim2_.status();
        std::memcpy(fast_.shadow + (kTim2 - kPeriphBase) + kSr, &sr, sizeof sr);
        marks_[(kTim2 - kPeriphBase + kSr) / 4] = fast_.epoch << 1;  // not a quiet block
    } else {
        marks_[(kTim2 - kPeriphBase + kSr) / 4] = 0;
    }
}

// ---------------------------------------------------------------- interrupt points

void Mcu::check_watches(std::uint32_t word) {
    for (std::size_t i = 0; i < watches_.size();) {
        Watch &w = watches_[i];
        if (w.word == word && --w.remaining == 0) {
            const int irqn = w.irqn;
            watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
            nvic_.set_pending(irqn);
            continue;
        }
        ++i;
    }
}

void Mcu::interrupt_at_access(std::uint32_t reg_addr, unsigned nth, int irqn) {
    if (nth == 0) {
        nvic_.set_pending(irqn);
        return;
    }
    watches_.push_back(Watch{reg_addr & ~3U, nth, irqn});
    fast_.limit = 0;
}

void Mcu::horizon_check() {
    if (kernel_.now() < horizon_) {
        return;
    }
    std::function<void()> cb = std::move(on_horizon_);
    on_horizon_ = nullptr;
    horizon_ = kNever;
    computed_.set_cap(kNever);
    if (cb) {
        cb();
        changed();  // the world's turn: it may have changed anything
    }
}

void Mcu::pass_time_slow(Time t) {
    if (t > horizon_) {
        pass_horizons(t);  // it stops there first
    }
    kernel_.advance_to(t);
    if (t >= computed_.next()) {
        run_computed(t);
    }
}

void Mcu::pass_horizons(Time t) {
    // Every horizon before t is met at its own instant: the time up to it
    // passes, the callback runs there (it may set the next one, which may lie
    // before t as well), and only then does the rest of the cost pass.
    while (t > horizon_) {
        const Time h = horizon_;
        kernel_.advance_to(h);
        if (h >= computed_.next()) {
            run_computed(h);
        }
        horizon_check();
    }
}

void Mcu::set_horizon(Time t, std::function<void()> on_reached) {
    horizon_ = t;
    computed_.set_cap(t);
    on_horizon_ = std::move(on_reached);
}

unsigned Mcu::execution_priority() const {
    // The most urgent active handler's group priority (256 in thread mode with
    // nothing active), boosted by BASEPRI's group priority when it is not 0
    // and to 0 by PRIMASK. An exception pre-empts only with a group priority
    // strictly below this.
    unsigned p = nvic_.active_group();
    if (fast_.basepri != 0) {
        p = std::min(p, nvic_.group_priority(fast_.basepri));
    }
    if (fast_.primask != 0 || fault_active_ != 0) {
        p = 0;
    }
    return p;
}

void Mcu::take_interrupts() {
    if (fast_.primask != 0 || fault_active_ != 0) {
        return;  // masked, or a fault's handler runs (priority -1)
    }
    for (;;) {
        if (!nvic_.ready()) {
            return;  // the usual end: the handler has cleared its request
        }
        const int irq = nvic_.best_pending();
        if (irq < 0) {
            return;
        }
        if (nvic_.group_of(irq) >= execution_priority()) {
            // Only a strictly more urgent group pre-empts: until the NVIC or
            // BASEPRI changes the answer stays.
            held_version_ = nvic_.version();
            held_basepri_ = fast_.basepri;
            return;
        }
        const unsigned exc = 16U + static_cast<unsigned>(irq);
        if (!handler_known_[irq]) {
            handlers_[irq] = vector_lookup_ ? vector_lookup_(exc) : nullptr;
            handler_known_[irq] = handlers_[irq] != nullptr;
        }
        wexra_handler_t handler = handlers_[irq];
        if (handler == nullptr) {
            char msg[160];
            std::snprintf(msg, sizeof msg,
                          "sim::Mcu: IRQ %d (exception %u) taken with no handler; the default "
                          "handler would loop for ever (t=%llu ns)",
                          irq, exc, static_cast<unsigned long long>(kernel_.now()));
            std::fprintf(stderr, "%s\n", msg);
            throw McuFault(msg);
        }
        // Entry: pending cleared, active set. A level request line still
        // asserted when the handler returns pends the interrupt again.
        nvic_.enter(irq);
        fast_.pure = 0;
        struct Exit {
            Nvic &nvic;
            ~Exit() { nvic.leave(); }
        };
        {
            Exit guard{nvic_};
            pass_time(kernel_.now() + step(entry_cost_));
            refresh_fast();  // the handler's own points run inline again
            handler();
        }
        pass_time(kernel_.now() + step(exit_cost_));
    }
}

// ---------------------------------------------------------------- idling

Time Mcu::next_deadline() const {
    return std::min(kernel_.next_event_time(), computed_.next());
}

void Mcu::idle(Time until, const std::function<bool()> *pred) {
    for (;;) {
        // The predicate is checked after the events of each instant, before
        // the interrupts they raise are taken, and again after the handlers.
        if (pred != nullptr && (*pred)()) {
            return;
        }
        if ((events_ & (kResetDue | kFaultDue)) != 0) {
            core_events();  // a reset (thrown) or a fault due while idle
        }
        take_interrupts();
        if (kernel_.now() >= horizon_) {
            horizon_check();
        }
        if (pred != nullptr && (*pred)()) {
            return;
        }
        const Time now = kernel_.now();
        if (now >= until) {
            return;
        }
        Time next = std::min(next_deadline(), until);
        if (horizon_ > now) {
            next = std::min(next, horizon_);
        }
        pass_time(std::max(next, now));
    }
}

void Mcu::run_for(Time dt) {
    idle(kernel_.now() + dt, nullptr);
}

void Mcu::run_until(Time t) {
    idle(t, nullptr);
}

bool Mcu::run_until(const std::function<bool()> &pred, Time timeout) {
    idle(kernel_.now() + timeout, &pred);
    return pred();
}

// ---------------------------------------------------------------- register map

std::uint32_t Mcu::read_word(std::uint32_t addr) {
    if (addr - kTim2 < 0x400U) {  // the tick's handler: first, before the map, no indirect call
        return tim2_.clock().enabled() ? tim2_.read(addr - kTim2) : 0U;
    }
    if (addr - kPeriphBase < kPeriphSize) {
        Peripheral *p = blocks_[(addr - kPeriphBase) >> kBlockShift];
        if (p != nullptr) {
            return p->clock().enabled() ? p->read(addr & 0x3FFU) : 0U;
        }
    } else if (addr - kSysBase < kSysSize) {
        return nvic_.read(addr - kSysBase);
    } else if (addr - kUniqueId < kUniqueIdSize) {
        return uid_[(addr - kUniqueId) / 4];
    } else if (addr - kDbgmcu < kDbgmcuSize) {
        return dbgmcu_read(addr - kDbgmcu);
    }
    for (const auto &p : plain_) {
        if (p.first == addr) {
            return p.second;
        }
    }
    return 0;
}

void Mcu::write_word(std::uint32_t addr, std::uint32_t value, std::uint32_t mask) {
    if (addr - kTim2 < 0x400U) {
        if (tim2_.clock().enabled()) {
            tim2_.write(addr - kTim2, value, mask);
        }
        return;
    }
    if (addr - kPeriphBase < kPeriphSize) {
        Peripheral *p = blocks_[(addr - kPeriphBase) >> kBlockShift];
        if (p != nullptr) {
            if (p->clock().enabled()) {
                p->write(addr & 0x3FFU, value, mask);
            }
            return;
        }
    } else if (addr - kSysBase < kSysSize) {
        nvic_.write(addr - kSysBase, value, mask);
        return;
    } else if (addr - kUniqueId < kUniqueIdSize) {
        return;  // system memory is read-only
    } else if (addr - kDbgmcu < kDbgmcuSize) {
        dbgmcu_write(addr - kDbgmcu, value, mask);
        return;
    }
    for (auto &p : plain_) {
        if (p.first == addr) {
            p.second = merge(p.second, value, mask);
            return;
        }
    }
    plain_.emplace_back(addr, value & mask);
}

}  // namespace sim
