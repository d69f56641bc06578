// Core of the virtual MCU: the bus callbacks and interrupt points, the NVIC
// and SCB, idling, the register map, and the small register blocks (RCC, PWR,
// FLASH, SYSCFG, EXTI).
#include "sim/mcu.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

// Physical map (RM0383 section 2.3).
constexpr std::uint32_t kPeriphBase = 0x40000000U;
constexpr std::uint32_t kPeriphSize = 0x00080000U;
constexpr std::uint32_t kSysBase = 0xE000E000U;
constexpr std::uint32_t kSysSize = 0x00001000U;

constexpr std::uint32_t kTim2 = 0x40000000U;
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

// RCC_CR bits.
constexpr std::uint32_t kHsiOn = 1U << 0;
constexpr std::uint32_t kHsiRdy = 1U << 1;
constexpr std::uint32_t kHseOn = 1U << 16;
constexpr std::uint32_t kHseRdy = 1U << 17;
constexpr std::uint32_t kHseByp = 1U << 18;
constexpr std::uint32_t kPllOn = 1U << 24;
constexpr std::uint32_t kPllRdy = 1U << 25;
constexpr std::uint32_t kPllI2sOn = 1U << 26;
constexpr std::uint32_t kPllI2sRdy = 1U << 27;

constexpr double kHsiHz = 16e6;
constexpr double kHseHz = 25e6;  // no crystal is fitted: HSE never becomes ready

std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
    return (old & ~mask) | (value & mask);
}

}  // namespace

// ---------------------------------------------------------------- construction

Mcu::Mcu(Kernel &k)
    : kernel_(k),
      counts_(kPeriphSize / 4 + kSysSize / 4 + 1, 0),
      gpio_{GpioPort{*this, 'A', 0xA8000000U, 0x0C000000U, 0x64000000U},
            GpioPort{*this, 'B', 0x00000280U, 0x000000C0U, 0x00000100U},
            GpioPort{*this, 'C', 0, 0, 0}},
      usart1_(*this),
      spi2_(*this) {
    bus_.ctx = this;
    bus_.read = &Mcu::bus_read;
    bus_.write = &Mcu::bus_write;
    bus_.core = &Mcu::bus_core;
    rcc_reset();
    tim2_reset();
    for (auto &g : gpio_) {
        g.reset();
    }
    usart1_.reset();
    spi2_.reset();
}

Mcu::~Mcu() {
    // The kernel may outlive this MCU: take back the events that point into it.
    if (usart1_.shifting_) {
        kernel_.cancel(usart1_.tx_event_);
    }
    if (usart1_.rx_scheduled_) {
        kernel_.cancel(usart1_.rx_event_);
    }
    if (spi2_.busy_) {
        kernel_.cancel(spi2_.event_);
    }
    if (pll_locking_) {
        kernel_.cancel(pll_event_);
    }
}

void Mcu::set_vector_lookup(std::function<wexra_handler_t(unsigned)> lookup) {
    vector_lookup_ = std::move(lookup);
    handler_known_ = {};
}

void Mcu::set_costs(Time access_cost, Time intrinsic_cost) {
    access_cost_ = access_cost;
    intrinsic_cost_ = intrinsic_cost;
}

void Mcu::set_exception_costs(Time entry, Time exit) {
    entry_cost_ = entry;
    exit_cost_ = exit;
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

std::uint64_t Mcu::irq_entries(int irqn) const {
    return (irqn >= 0 && irqn < kNumIrqs) ? entries_[irqn] : 0;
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

namespace {
std::uint32_t size_mask(unsigned size) {
    return size >= 4 ? 0xFFFFFFFFU : ((1U << (8 * size)) - 1U);
}
}  // namespace

std::uint64_t Mcu::access_count(std::uint32_t reg_addr) const {
    const std::size_t i = count_index(reg_addr & ~3U);
    return i == counts_.size() - 1 ? 0 : counts_[i];
}

std::uint32_t Mcu::on_read(std::uint32_t addr, unsigned size) {
    if (turn_.pure) {
        note_read(addr & ~3U);
    }
    pass_time(kernel_.now() + access_cost_);
    const std::uint32_t word = addr & ~3U;
    ++counts_[count_index(word)];
    const unsigned shift = (addr & 3U) * 8;
    const std::uint32_t v = (read_word(word) >> shift) & size_mask(size);
    if (!watches_.empty()) {
        check_watches(word);
    }
    after_point();
    return v;
}

void Mcu::on_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    turn_.pure = false;
    pass_time(kernel_.now() + access_cost_);
    const std::uint32_t word = addr & ~3U;
    ++counts_[count_index(word)];
    const unsigned shift = (addr & 3U) * 8;
    const std::uint32_t mask = size_mask(size) << shift;
    write_word(word, (value << shift) & mask, mask);
    if (!watches_.empty()) {
        check_watches(word);
    }
    after_point();
}

std::uint32_t Mcu::on_core(int op, std::uint32_t arg) {
    if (op == WEXRA_CORE_YIELD) {
        yield_hint();
        return 0;
    }
    ++turn_.ops;
    pass_time(kernel_.now() + intrinsic_cost_);
    std::uint32_t result = 0;
    switch (op) {
        case WEXRA_CORE_GET_PRIMASK:
            result = primask_ ? 1U : 0U;
            break;
        case WEXRA_CORE_SET_PRIMASK:
            primask_ = (arg & 1U) != 0;
            break;
        case WEXRA_CORE_DISABLE_IRQ:
            primask_ = true;
            break;
        case WEXRA_CORE_ENABLE_IRQ:
            primask_ = false;
            break;
        case WEXRA_CORE_GET_BASEPRI:
            result = basepri_;
            break;
        case WEXRA_CORE_SET_BASEPRI:
            basepri_ = arg & kBasepriBits;
            break;
        case WEXRA_CORE_SET_BASEPRI_MAX: {
            // MSR BASEPRI_MAX writes only a non-zero value more urgent than
            // BASEPRI, or any non-zero value while BASEPRI is 0. The register
            // holds the implemented bits only, so those are compared: a value
            // with none of them set is a write of 0 and changes nothing.
            const std::uint32_t v = arg & kBasepriBits;
            if (v != 0 && (basepri_ == 0 || v < basepri_)) {
                basepri_ = v;
            }
            break;
        }
        default:  // NOP, DSB, ISB: time only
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
    const Time now = kernel_.now();
    const Time c = intrinsic_cost_;
    const Time turn = now - turn_.start + c;
    const bool alike = turn_.pure && turn_.known && turn_.ops == turn_.known_ops &&
                       turn == turn_.known_length && turn_.reads == turn_.known_reads;
    if (turn_.pure) {
        // A turn an interrupt broke into says nothing about the loop: the
        // last pure one stays the reference.
        turn_.known = true;
        turn_.known_ops = turn_.ops;
        turn_.known_reads = turn_.reads;
        turn_.known_length = turn;
    }
    Time to = now + c;
    // An interrupt already waiting (held by PRIMASK or a running handler) is
    // taken within the turn that lets it through: no jump over that.
    if (time_jumps_ && alike && turn > 0 && !irq_ready()) {
        const Time next = std::min({kernel_.next_event_hint(), tim2_.next_update, horizon_});
        if (next != kNever && next > now + turn) {
            const Time span = next - now - 1;
            // Whole turns; a 32-bit division where the figures allow (the common case).
            const Time whole =
                span <= 0xFFFFFFFFU && turn <= 0xFFFFFFFFU
                    ? static_cast<std::uint32_t>(span) / static_cast<std::uint32_t>(turn)
                    : span / turn;
            to += whole * turn;
            // The skipped turns' reads count as made.
            for (std::size_t i = 0; i < turn_.reads.size; ++i) {
                counts_[count_index(turn_.reads.word[i])] += whole * turn_.reads.n[i];
            }
        }
    }
    pass_time(to);
    after_point();
    turn_.start = kernel_.now();
    turn_.ops = 0;
    turn_.reads.size = 0;
    turn_.pure = true;
}

void Mcu::note_read(std::uint32_t word) {
    // A pin's input level and the EXTI and RCC registers change only at an
    // event or a write and reading them changes nothing: a loop that polls
    // them (a pin level, a pending flag) still turns alike until the next
    // event. Any other read (a running counter, a flag that a read clears)
    // ends the turn's purity. Watched accesses are counted one by one.
    const std::uint32_t block = word & ~0x3FFU;
    const bool quiet = (block == kGpioA || block == kGpioB || block == kGpioC || block == kExti ||
                        block == kRcc) &&
                       watches_.empty();
    QuietReads &r = turn_.reads;
    if (!quiet) {
        turn_.pure = false;
        return;
    }
    for (std::size_t i = 0; i < r.size; ++i) {
        if (r.word[i] == word) {
            ++r.n[i];
            return;
        }
    }
    if (r.size == QuietReads::kMax) {
        turn_.pure = false;
        return;
    }
    r.word[r.size] = word;
    r.n[r.size] = 1;
    ++r.size;
}

// ---------------------------------------------------------------- interrupt points

void Mcu::check_watches(std::uint32_t word) {
    for (std::size_t i = 0; i < watches_.size();) {
        Watch &w = watches_[i];
        if (w.word == word && --w.remaining == 0) {
            const int irqn = w.irqn;
            watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
            set_pending(irqn);
            continue;
        }
        ++i;
    }
}

void Mcu::interrupt_at_access(std::uint32_t reg_addr, unsigned nth, int irqn) {
    if (nth == 0) {
        set_pending(irqn);
        return;
    }
    watches_.push_back(Watch{reg_addr & ~3U, nth, irqn});
}

void Mcu::horizon_check() {
    if (kernel_.now() < horizon_) {
        return;
    }
    std::function<void()> cb = std::move(on_horizon_);
    on_horizon_ = nullptr;
    horizon_ = kNever;
    if (cb) {
        cb();
    }
}

void Mcu::set_horizon(Time t, std::function<void()> on_reached) {
    horizon_ = t;
    on_horizon_ = std::move(on_reached);
}

unsigned Mcu::group_priority(unsigned priority) const {
    // The priority less its sub-priority bits: PRIGROUP + 1 low bits (all
    // eight at PRIGROUP 7, where every priority is group 0).
    const unsigned group_value = 2U << ((aircr_ >> 8) & 7U);
    return priority & ~(group_value - 1U);
}

unsigned Mcu::group_of(int irqn) const {
    return group_priority(ip_[irqn]);
}

unsigned Mcu::execution_priority() const {
    // The most urgent active handler's group priority (256 in thread mode with
    // nothing active), boosted by BASEPRI's group priority when it is not 0
    // and to 0 by PRIMASK. An exception pre-empts only with a group priority
    // strictly below this.
    unsigned p = stack_group_.empty() ? 256U : stack_group_.back();
    if (basepri_ != 0) {
        p = std::min(p, group_priority(basepri_));
    }
    if (primask_) {
        p = 0;
    }
    return p;
}

int Mcu::best_pending() const {
    const std::uint32_t c0 = pending_[0] & enabled_[0] & ~active_[0];
    const std::uint32_t c1 = pending_[1] & enabled_[1] & ~active_[1];
    const std::uint32_t c2 = pending_[2] & enabled_[2] & ~active_[2];
    const std::uint32_t any = c0 | c1 | c2;
    if (any == 0) {
        return -1;
    }
    if ((any & (any - 1)) == 0 && ((c0 != 0) + (c1 != 0) + (c2 != 0)) == 1) {
        // One candidate (the tick alone, most of the time): no ordering.
        return (c0 != 0 ? 0 : c1 != 0 ? 32 : 64) + __builtin_ctz(any);
    }
    int best = -1;
    for (int w = 0; w < 3; ++w) {
        std::uint32_t cand = pending_[w] & enabled_[w] & ~active_[w];
        while (cand != 0) {
            const int b = __builtin_ctz(cand);
            cand &= cand - 1;
            const int irq = w * 32 + b;
            if (best < 0 || ip_[irq] < ip_[best]) {
                best = irq;  // lower value wins; equal values: the lower number stays
            }
        }
    }
    return best;
}

void Mcu::take_interrupts() {
    if (primask_) {
        return;
    }
    for (;;) {
        if (!irq_ready()) {
            return;  // the usual end: the handler has cleared its request
        }
        const int irq = best_pending();
        if (irq < 0) {
            return;
        }
        const unsigned group = group_of(irq);
        if (group >= execution_priority()) {
            return;  // only a strictly more urgent group pre-empts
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
        pending_[irq / 32] &= ~(1U << (irq % 32));
        active_[irq / 32] |= 1U << (irq % 32);
        stack_irq_.push_back(irq);
        stack_group_.push_back(group);
        ++entries_[irq];
        turn_.pure = false;
        struct Exit {
            Mcu &m;
            int irq;
            ~Exit() {
                m.stack_irq_.pop_back();
                m.stack_group_.pop_back();
                m.active_[irq / 32] &= ~(1U << (irq % 32));
                if (bit(m.asserted_, irq)) {
                    m.pending_[irq / 32] |= 1U << (irq % 32);
                }
            }
        };
        {
            Exit guard{*this, irq};
            pass_time(kernel_.now() + entry_cost_);
            handler();
        }
        pass_time(kernel_.now() + exit_cost_);
    }
}

void Mcu::set_line(int irqn, bool level) {
    const std::uint32_t m = 1U << (irqn % 32);
    std::uint32_t &a = asserted_[irqn / 32];
    if (level) {
        a |= m;
        if ((active_[irqn / 32] & m) == 0) {
            pending_[irqn / 32] |= m;  // the NVIC latches the request
        }
    } else {
        a &= ~m;
    }
}

void Mcu::set_pending(int irqn) {
    if (irqn >= 0 && irqn < kNumIrqs) {
        pending_[irqn / 32] |= 1U << (irqn % 32);
    }
}

// ---------------------------------------------------------------- idling

Time Mcu::next_deadline() const {
    return std::min(kernel_.next_event_time(), tim2_.next_update);
}

void Mcu::idle(Time until, const std::function<bool()> *pred) {
    for (;;) {
        // The predicate is checked after the events of each instant, before
        // the interrupts they raise are taken, and again after the handlers.
        if (pred != nullptr && (*pred)()) {
            return;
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
    if (addr - kTim2 < 0x400U) {  // the tick's handler: first, before the map
        return tim2_clocked() ? tim2_read(addr - kTim2) : 0;
    }
    if ((addr >> 12) == (kSysBase >> 12)) {
        return sys_read(addr - kSysBase);
    }
    const std::uint32_t off = addr & 0x3FFU;
    switch (addr & ~0x3FFU) {
        case kTim2:
            return tim2_clocked() ? tim2_read(off) : 0;
        case kSpi2:
            return spi2_clocked() ? spi2_.read(off) : 0;
        case kPwr:
            if (!pwr_clocked()) {
                return 0;
            }
            return off == 0x00 ? pwr_cr_ : off == 0x04 ? pwr_csr_ : 0;
        case kUsart1:
            return usart1_clocked() ? usart1_.read(off) : 0;
        case kSyscfg:
            if (!syscfg_clocked()) {
                return 0;
            }
            switch (off) {
                case 0x00:
                    return syscfg_memrmp_;
                case 0x04:
                    return syscfg_pmc_;
                case 0x08:
                case 0x0C:
                case 0x10:
                case 0x14:
                    return exticr_[(off - 0x08) / 4];
                case 0x20:
                    return syscfg_cmpcr_;
                default:
                    return 0;
            }
        case kExti:
            return exti_read(off);
        case kGpioA:
            return gpio_clocked(0) ? gpio_[0].read(off) : 0;
        case kGpioB:
            return gpio_clocked(1) ? gpio_[1].read(off) : 0;
        case kGpioC:
            return gpio_clocked(2) ? gpio_[2].read(off) : 0;
        case kRcc:
            return rcc_read(off);
        case kFlash:
            switch (off) {
                case 0x00:
                    return flash_acr_;
                case 0x0C:
                    return flash_sr_;
                case 0x10:
                    return flash_cr_;
                case 0x14:
                    return flash_optcr_;
                default:
                    return 0;
            }
        default:
            break;
    }
    if (addr - kUniqueId < kUniqueIdSize) {
        return uid_[(addr - kUniqueId) / 4];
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
        if (tim2_clocked()) {
            tim2_write(addr - kTim2, value, mask);
        }
        return;
    }
    if ((addr >> 12) == (kSysBase >> 12)) {
        sys_write(addr - kSysBase, value, mask);
        return;
    }
    const std::uint32_t off = addr & 0x3FFU;
    switch (addr & ~0x3FFU) {
        case kTim2:
            if (tim2_clocked()) {
                tim2_write(off, value, mask);
            }
            return;
        case kSpi2:
            if (spi2_clocked()) {
                spi2_.write(off, value, mask);
            }
            return;
        case kPwr:
            if (pwr_clocked() && off == 0x00) {
                // CWUF and CSBF are write-1 actions; VOS and the rest read back.
                pwr_cr_ = merge(pwr_cr_, value, mask & 0x0030EFF3U);
            }
            return;
        case kUsart1:
            if (usart1_clocked()) {
                usart1_.write(off, value, mask);
            }
            return;
        case kSyscfg:
            if (!syscfg_clocked()) {
                return;
            }
            switch (off) {
                case 0x00:
                    syscfg_memrmp_ = merge(syscfg_memrmp_, value, mask & 0x3U);
                    return;
                case 0x04:
                    syscfg_pmc_ = merge(syscfg_pmc_, value, mask & (1U << 16));
                    return;
                case 0x08:
                case 0x0C:
                case 0x10:
                case 0x14:
                    exticr_[(off - 0x08) / 4] =
                        merge(exticr_[(off - 0x08) / 4], value, mask & 0xFFFFU);
                    return;
                case 0x20:
                    syscfg_cmpcr_ = merge(syscfg_cmpcr_, value, mask & 1U);
                    return;
                default:
                    return;
            }
        case kExti:
            exti_write(off, value, mask);
            return;
        case kGpioA:
            if (gpio_clocked(0)) {
                gpio_[0].write(off, value, mask);
            }
            return;
        case kGpioB:
            if (gpio_clocked(1)) {
                gpio_[1].write(off, value, mask);
            }
            return;
        case kGpioC:
            if (gpio_clocked(2)) {
                gpio_[2].write(off, value, mask);
            }
            return;
        case kRcc:
            rcc_write(off, value, mask);
            return;
        case kFlash:
            if (off == 0x00) {
                flash_acr_ = merge(flash_acr_, value, mask & 0x1F0FU);
            }
            return;
        default:
            break;
    }
    if (addr - kUniqueId < kUniqueIdSize) {
        return;  // system memory is read-only
    }
    for (auto &p : plain_) {
        if (p.first == addr) {
            p.second = merge(p.second, value, mask);
            return;
        }
    }
    plain_.emplace_back(addr, value & mask);
}

// ---------------------------------------------------------------- NVIC / SCB

std::uint32_t Mcu::sys_read(std::uint32_t off) {
    if (off >= 0x100 && off < 0x10C) {
        return enabled_[(off - 0x100) / 4];
    }
    if (off >= 0x180 && off < 0x18C) {
        return enabled_[(off - 0x180) / 4];
    }
    if (off >= 0x200 && off < 0x20C) {
        return pending_[(off - 0x200) / 4];
    }
    if (off >= 0x280 && off < 0x28C) {
        return pending_[(off - 0x280) / 4];
    }
    if (off >= 0x300 && off < 0x30C) {
        return active_[(off - 0x300) / 4];
    }
    if (off >= 0x400 && off < 0x400 + kNumIrqs) {
        const std::uint32_t n = off - 0x400;
        return static_cast<std::uint32_t>(ip_[n]) | (static_cast<std::uint32_t>(ip_[n + 1]) << 8) |
               (static_cast<std::uint32_t>(ip_[n + 2]) << 16) |
               (static_cast<std::uint32_t>(ip_[n + 3]) << 24);
    }
    switch (off) {
        case 0x004:
            return 2;  // ICTR: 96 interrupt lines
        case 0x010:
        case 0x014:
        case 0x018:
        case 0x01C:
            return systick_[(off - 0x010) / 4];
        case 0xD00:
            return 0x410FC241U;  // CPUID: Cortex-M4 r0p1
        case 0xD04: {
            std::uint32_t icsr = stack_irq_.empty() ? 0U : 16U + stack_irq_.back();
            const int p = best_pending();
            if (p >= 0) {
                icsr |= (16U + static_cast<std::uint32_t>(p)) << 12;
                icsr |= 1U << 22;
            }
            return icsr;
        }
        case 0xD08:
            return vtor_;
        case 0xD0C:
            return 0xFA050000U | (aircr_ & 0x700U);
        case 0xD10:
            return scr_;
        case 0xD14:
            return ccr_;
        case 0xD18:
        case 0xD1C:
        case 0xD20:
            return shpr_[(off - 0xD18) / 4];
        case 0xD24:
            return shcsr_;
        case 0xD88:
            return cpacr_;
        default:
            break;
    }
    const std::uint32_t addr = kSysBase + off;
    for (const auto &p : plain_) {
        if (p.first == addr) {
            return p.second;
        }
    }
    return off == 0xF34 ? 0xC0000000U : 0U;  // FPCCR: lazy stacking on at reset
}

void Mcu::sys_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    const std::uint32_t v = value & mask;
    if (off >= 0x100 && off < 0x10C) {
        enabled_[(off - 0x100) / 4] |= v;
        return;
    }
    if (off >= 0x180 && off < 0x18C) {
        enabled_[(off - 0x180) / 4] &= ~v;
        return;
    }
    if (off >= 0x200 && off < 0x20C) {
        pending_[(off - 0x200) / 4] |= v;
        return;
    }
    if (off >= 0x280 && off < 0x28C) {
        const std::size_t w = (off - 0x280) / 4;
        pending_[w] &= ~v;
        // A request line that is still asserted pends again at once.
        pending_[w] |= asserted_[w] & ~active_[w] & v;
        return;
    }
    if (off >= 0x300 && off < 0x30C) {
        return;  // IABR is read-only
    }
    if (off >= 0x400 && off < 0x400 + kNumIrqs) {
        const std::uint32_t n = off - 0x400;
        for (unsigned b = 0; b < 4; ++b) {
            if (((mask >> (8 * b)) & 0xFFU) != 0) {
                // Four priority bits are implemented, in the upper nibble.
                ip_[n + b] = static_cast<std::uint8_t>((value >> (8 * b)) & 0xF0U);
            }
        }
        return;
    }
    switch (off) {
        case 0x010:
        case 0x014:
        case 0x018:
            systick_[(off - 0x010) / 4] = merge(systick_[(off - 0x010) / 4], value, mask);
            return;
        case 0xD04:
            return;  // PendSV/SysTick set/clear: not used by this board
        case 0xD08:
            vtor_ = merge(vtor_, value, mask & 0xFFFFFE00U);
            return;
        case 0xD0C: {
            const std::uint32_t full = merge(0xFA050000U | aircr_, value, mask);
            if ((full >> 16) != 0x05FAU) {
                return;  // writes without the key are ignored
            }
            aircr_ = full & 0x700U;
            if ((full & (1U << 2)) != 0) {
                throw McuFault("sim::Mcu: the firmware requested a system reset (AIRCR)");
            }
            return;
        }
        case 0xD10:
            scr_ = merge(scr_, value, mask & 0x16U);
            return;
        case 0xD14:
            ccr_ = merge(ccr_, value, mask & 0x31BU);
            return;
        case 0xD18:
        case 0xD1C:
        case 0xD20:
            shpr_[(off - 0xD18) / 4] = merge(shpr_[(off - 0xD18) / 4], value, mask & 0xF0F0F0F0U);
            return;
        case 0xD24:
            shcsr_ = merge(shcsr_, value, mask & 0x70000U);
            return;
        case 0xD88:
            cpacr_ = merge(cpacr_, value, mask & 0x00F00000U);
            return;
        case 0xF00:
            set_pending(static_cast<int>(v & 0x1FFU));  // STIR
            return;
        default:
            break;
    }
    const std::uint32_t addr = kSysBase + off;
    for (auto &p : plain_) {
        if (p.first == addr) {
            p.second = merge(p.second, value, mask);
            return;
        }
    }
    plain_.emplace_back(addr, value & mask);
}

// ---------------------------------------------------------------- RCC

void Mcu::rcc_reset() {
    rcc_cr_ = 0x00000083U;  // HSION, HSIRDY, HSITRIM = 16
    pllcfgr_ = 0x24003010U;
    cfgr_ = 0;
    cir_ = 0;
    ahb1rstr_ = ahb2rstr_ = apb1rstr_ = apb2rstr_ = 0;
    ahb1enr_ = ahb2enr_ = apb1enr_ = apb2enr_ = 0;
    ahb1lpenr_ = 0x0061900FU;
    ahb2lpenr_ = 0x00000080U;
    apb1lpenr_ = 0x10E2C80FU;
    apb2lpenr_ = 0x00077930U;
    bdcr_ = 0;
    csr_ = 0x0E000000U;
    sscgr_ = 0;
    plli2scfgr_ = 0x24003000U;
    dckcfgr_ = 0;
    recompute_clocks();
}

std::uint32_t Mcu::rcc_read(std::uint32_t off) const {
    switch (off) {
        case 0x00:
            return rcc_cr_;
        case 0x04:
            return pllcfgr_;
        case 0x08:
            return cfgr_;
        case 0x0C:
            return cir_;
        case 0x10:
            return ahb1rstr_;
        case 0x14:
            return ahb2rstr_;
        case 0x20:
            return apb1rstr_;
        case 0x24:
            return apb2rstr_;
        case 0x30:
            return ahb1enr_;
        case 0x34:
            return ahb2enr_;
        case 0x40:
            return apb1enr_;
        case 0x44:
            return apb2enr_;
        case 0x50:
            return ahb1lpenr_;
        case 0x54:
            return ahb2lpenr_;
        case 0x60:
            return apb1lpenr_;
        case 0x64:
            return apb2lpenr_;
        case 0x70:
            return bdcr_;
        case 0x74:
            return csr_;
        case 0x80:
            return sscgr_;
        case 0x84:
            return plli2scfgr_;
        case 0x8C:
            return dckcfgr_;
        default:
            return 0;
    }
}

namespace {
bool pll_config_valid(std::uint32_t pllcfgr) {
    const std::uint32_t m = pllcfgr & 0x3FU;
    const std::uint32_t n = (pllcfgr >> 6) & 0x1FFU;
    return m >= 2 && n >= 50 && n <= 432;
}
}  // namespace

void Mcu::rcc_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    switch (off) {
        case 0x00: {
            std::uint32_t nv = merge(rcc_cr_, value, mask & 0x050D00F9U);
            const unsigned sws = (cfgr_ >> 2) & 3U;
            const bool pll_src_hse = (pllcfgr_ & (1U << 22)) != 0;
            // The running system clock cannot be switched off.
            if (sws == 0 || (sws == 2 && !pll_src_hse)) {
                nv |= kHsiOn;
            }
            if (sws == 2) {
                nv |= kPllOn;
            }
            if ((rcc_cr_ & kHseOn) != 0) {
                nv = (nv & ~kHseByp) | (rcc_cr_ & kHseByp);  // HSEBYP only while HSE is off
            }
            const bool pll_was_on = (rcc_cr_ & kPllOn) != 0;
            rcc_cr_ = nv;
            // HSI starts within a couple of µs; taken as immediate.
            rcc_cr_ = (rcc_cr_ & kHsiOn) != 0 ? (rcc_cr_ | kHsiRdy) : (rcc_cr_ & ~kHsiRdy);
            rcc_cr_ &= ~kHseRdy;  // no crystal, no external clock
            rcc_cr_ = (rcc_cr_ & kPllI2sOn) != 0 ? (rcc_cr_ | kPllI2sRdy) : (rcc_cr_ & ~kPllI2sRdy);
            const bool pll_on = (rcc_cr_ & kPllOn) != 0;
            if (pll_on && !pll_was_on) {
                const bool src_ready =
                    pll_src_hse ? (rcc_cr_ & kHseRdy) != 0 : (rcc_cr_ & kHsiRdy) != 0;
                if (src_ready && pll_config_valid(pllcfgr_)) {
                    pll_locking_ = true;
                    pll_event_ = kernel_.after(kPllLockTime, [this] {
                        pll_locking_ = false;
                        if ((rcc_cr_ & kPllOn) != 0) {
                            rcc_cr_ |= kPllRdy;
                            rcc_update_switch();
                        }
                    });
                }
            } else if (!pll_on && pll_was_on) {
                if (pll_locking_) {
                    kernel_.cancel(pll_event_);
                    pll_locking_ = false;
                }
                rcc_cr_ &= ~kPllRdy;
            }
            rcc_update_switch();
            return;
        }
        case 0x04:
            if ((rcc_cr_ & kPllOn) == 0) {  // the PLL is configured only while it is off
                pllcfgr_ = merge(pllcfgr_, value, mask & 0x0F437FFFU);
                recompute_clocks();
            }
            return;
        case 0x08:
            cfgr_ = merge(cfgr_, value, mask & 0xFFFFFCF3U);
            rcc_update_switch();
            return;
        case 0x0C:
            cir_ = merge(cir_, value, mask & 0x00003F00U);
            return;
        case 0x10:
            ahb1rstr_ = merge(ahb1rstr_, value, mask & 0x0020109FU);
            reset_peripherals(off, ahb1rstr_);
            return;
        case 0x14:
            ahb2rstr_ = merge(ahb2rstr_, value, mask & 0x80U);
            return;
        case 0x20:
            apb1rstr_ = merge(apb1rstr_, value, mask & 0x10E2C80FU);
            reset_peripherals(off, apb1rstr_);
            return;
        case 0x24:
            apb2rstr_ = merge(apb2rstr_, value, mask & 0x00177931U);
            reset_peripherals(off, apb2rstr_);
            return;
        case 0x30:
            ahb1enr_ = merge(ahb1enr_, value, mask & 0x0060109FU);
            return;
        case 0x34:
            ahb2enr_ = merge(ahb2enr_, value, mask & 0x80U);
            return;
        case 0x40: {
            const bool tim_was = tim2_clocked();
            apb1enr_ = merge(apb1enr_, value, mask & 0x10E2C80FU);
            if (tim_was && !tim2_clocked()) {
                tim2_freeze();
            } else if (!tim_was && tim2_clocked() && (tim2_.cr1 & 1U) != 0) {
                tim2_start();
            }
            return;
        }
        case 0x44:
            apb2enr_ = merge(apb2enr_, value, mask & 0x00177931U);
            return;
        case 0x50:
            ahb1lpenr_ = merge(ahb1lpenr_, value, mask);
            return;
        case 0x54:
            ahb2lpenr_ = merge(ahb2lpenr_, value, mask);
            return;
        case 0x60:
            apb1lpenr_ = merge(apb1lpenr_, value, mask);
            return;
        case 0x64:
            apb2lpenr_ = merge(apb2lpenr_, value, mask);
            return;
        case 0x70:
            bdcr_ = merge(bdcr_, value, mask);
            return;
        case 0x74:
            csr_ = merge(csr_, value, mask & 0x01000001U);
            return;
        case 0x80:
            sscgr_ = merge(sscgr_, value, mask);
            return;
        case 0x84:
            plli2scfgr_ = merge(plli2scfgr_, value, mask);
            return;
        case 0x8C:
            dckcfgr_ = merge(dckcfgr_, value, mask & (1U << 24));
            recompute_clocks();
            return;
        default:
            return;
    }
}

void Mcu::reset_peripherals(std::uint32_t reg_off, std::uint32_t bits) {
    // A peripheral is held in reset while its bit is 1: its registers return
    // to their reset values.
    if (reg_off == 0x10) {
        for (int i = 0; i < 3; ++i) {
            if ((bits >> i) & 1U) {
                gpio_[i].reset();
            }
        }
    } else if (reg_off == 0x20) {
        if (bits & 1U) {
            tim2_reset();
        }
        if ((bits >> 14) & 1U) {
            spi2_.reset();
        }
        if ((bits >> 28) & 1U) {
            pwr_cr_ = 0x8000;
        }
    } else if (reg_off == 0x24) {
        if ((bits >> 4) & 1U) {
            usart1_.reset();
        }
        if ((bits >> 14) & 1U) {
            syscfg_memrmp_ = syscfg_pmc_ = syscfg_cmpcr_ = 0;
            exticr_ = {};
        }
    }
}

void Mcu::rcc_update_switch() {
    const unsigned sw = cfgr_ & 3U;
    bool ready = false;
    switch (sw) {
        case 0:
            ready = (rcc_cr_ & kHsiRdy) != 0;
            break;
        case 1:
            ready = (rcc_cr_ & kHseRdy) != 0;
            break;
        case 2:
            ready = (rcc_cr_ & kPllRdy) != 0;
            break;
        default:
            break;  // not allowed: the switch stays where it is
    }
    if (ready) {
        cfgr_ = (cfgr_ & ~0xCU) | (sw << 2);
    }
    recompute_clocks();
}

void Mcu::recompute_clocks() {
    const unsigned sws = (cfgr_ >> 2) & 3U;
    double sys = kHsiHz;
    if (sws == 1) {
        sys = kHseHz;
    } else if (sws == 2) {
        const double src = (pllcfgr_ & (1U << 22)) != 0 ? kHseHz : kHsiHz;
        const double m = pllcfgr_ & 0x3FU;
        const double n = (pllcfgr_ >> 6) & 0x1FFU;
        const double p = 2.0 * (((pllcfgr_ >> 16) & 3U) + 1);
        sys = m > 0 ? src / m * n / p : 0.0;
    }
    const unsigned hpre = (cfgr_ >> 4) & 0xFU;
    static constexpr std::array<double, 8> kAhbDiv{2, 4, 8, 16, 64, 128, 256, 512};
    const double hclk = hpre < 8 ? sys : sys / kAhbDiv[hpre - 8];
    const unsigned ppre1 = (cfgr_ >> 10) & 7U;
    const unsigned ppre2 = (cfgr_ >> 13) & 7U;
    const double div1 = ppre1 < 4 ? 1.0 : static_cast<double>(2U << (ppre1 - 4));
    const double div2 = ppre2 < 4 ? 1.0 : static_cast<double>(2U << (ppre2 - 4));
    const double pclk1 = hclk / div1;
    const double pclk2 = hclk / div2;
    double tim = div1 == 1.0 ? pclk1 : 2.0 * pclk1;
    if ((dckcfgr_ & (1U << 24)) != 0) {  // TIMPRE
        tim = div1 <= 2.0 ? hclk : 4.0 * pclk1;
    }
    const bool tim_changed = tim != tim1clk_;
    if (tim_changed && tim2_.running) {
        tim2_freeze();  // counts so far at the old clock
    }
    sysclk_ = sys;
    hclk_ = hclk;
    pclk1_ = pclk1;
    pclk2_ = pclk2;
    tim1clk_ = tim;
    if (tim_changed && (tim2_.cr1 & 1U) != 0 && tim2_clocked() && !tim2_.running) {
        tim2_start();
    }
}

// ---------------------------------------------------------------- EXTI

void Mcu::pin_changed(int port, int pin, bool level) {
    const unsigned sel = (exticr_[pin / 4] >> (4 * (pin % 4))) & 0xFU;
    if (static_cast<int>(sel) != port) {
        return;
    }
    const std::uint32_t b = 1U << pin;
    if (!level && (missed_edges_ & b) != 0) {
        missed_edges_ &= ~b;
        return;  // the fault: this falling edge never reaches the edge detector
    }
    const bool edge = level ? (rtsr_ & b) != 0 : (ftsr_ & b) != 0;
    if (edge && (imr_ & b) != 0) {
        pr_ |= b;
        exti_update_lines();
    }
}

void Mcu::exti_update_lines() {
    const std::uint32_t req = pr_ & imr_;
    for (int line = 0; line < 5; ++line) {
        set_line(6 + line, ((req >> line) & 1U) != 0);
    }
    set_line(23, (req & 0x03E0U) != 0);
    set_line(40, (req & 0xFC00U) != 0);
}

std::uint32_t Mcu::exti_read(std::uint32_t off) const {
    switch (off) {
        case 0x00:
            return imr_;
        case 0x04:
            return emr_;
        case 0x08:
            return rtsr_;
        case 0x0C:
            return ftsr_;
        case 0x10:
            return swier_;
        case 0x14:
            return pr_;
        default:
            return 0;
    }
}

void Mcu::exti_write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    constexpr std::uint32_t kLines = 0x0067FFFFU;  // lines 0-18, 21, 22 on this part
    const std::uint32_t m = mask & kLines;
    switch (off) {
        case 0x00:
            imr_ = merge(imr_, value, m);
            break;
        case 0x04:
            emr_ = merge(emr_, value, m);
            break;
        case 0x08:
            rtsr_ = merge(rtsr_, value, m);
            break;
        case 0x0C:
            ftsr_ = merge(ftsr_, value, m);
            break;
        case 0x10: {
            const std::uint32_t rise = value & m & ~swier_;
            swier_ |= value & m;
            pr_ |= rise & imr_;
            break;
        }
        case 0x14: {
            const std::uint32_t clr = value & m;  // rc_w1
            pr_ &= ~clr;
            swier_ &= ~clr;
            break;
        }
        default:
            return;
    }
    exti_update_lines();
}

}  // namespace sim
