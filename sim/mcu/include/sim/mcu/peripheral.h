/// What every peripheral model of the virtual MCU is built from: the register
/// interface the bus routes to, the clock the RCC gives it, the interrupt
/// request line it drives into the NVIC, and the computed events of models
/// that are checked inline at every interrupt point.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "sim/kernel.h"

namespace sim {

/// The run cannot go on as the silicon would: an interrupt without a handler
/// (with no default handler in the image), a
/// clock tree outside the part's limits. Thrown from the access path; the
/// board's firmware thread reports it.
class McuFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The bits of `value` under `mask` replace those of `old`.
constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
    return (old & ~mask) | (value & mask);
}

/// A peripheral's kernel clock as the RCC gives it: the rate of the bus (or
/// timer clock) it hangs on, and its enable bit. A peripheral without an
/// enable bit (RCC, FLASH interface, EXTI) keeps the default, always on.
class Clock {
  public:
    [[nodiscard]] double hz() const { return hz_; }
    [[nodiscard]] bool enabled() const { return enabled_; }
    /// Called after the rate or the enable bit changed (one listener: the model).
    void on_change(std::function<void()> listener) { listener_ = std::move(listener); }
    /// The RCC's side.
    void set(double hz, bool enabled) {
        if (hz == hz_ && enabled == enabled_) {
            return;
        }
        hz_ = hz;
        enabled_ = enabled;
        if (listener_) {
            listener_();
        }
    }

  private:
    double hz_ = 16e6;
    bool enabled_ = true;
    std::function<void()> listener_;
};

/// One memory-mapped peripheral: its registers at word offsets from its base,
/// reset values and side effects. The bus calls read and write only while the
/// peripheral's clock is enabled (else reads give 0 and writes are lost), with
/// an aligned word offset; `mask` selects the bytes a narrower store writes.
class Peripheral {
  public:
    Peripheral() = default;
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral &) = delete;
    Peripheral &operator=(const Peripheral &) = delete;

    /// Registers back to their reset values (power-on, or the RCC reset bit).
    virtual void reset() = 0;
    virtual std::uint32_t read(std::uint32_t off) = 0;
    virtual void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) = 0;
    /// True when a read of `off` now would change nothing and give `value`,
    /// and goes on doing so until the model's next event or a write (false
    /// for a running counter, a data register, a read that ends a sequence):
    /// the MCU then answers the repeated reads of a status poll inline.
    virtual bool stable(std::uint32_t off, std::uint32_t &value) {
        (void)off;
        (void)value;
        return false;
    }
    /// True when a write at `off` changes no register of this model or any
    /// other but the one written (its interrupt line and its own events
    /// aside): the MCU then keeps the other values it holds for inline reads.
    [[nodiscard]] virtual bool write_stays_in(std::uint32_t off) const {
        (void)off;
        return false;
    }

    Clock &clock() { return clock_; }
    [[nodiscard]] const Clock &clock() const { return clock_; }

  private:
    Clock clock_;
};

class Nvic;

/// An interrupt request line into the NVIC (a level).
class IrqLine {
  public:
    IrqLine() = default;
    IrqLine(Nvic &nvic, int irqn) : nvic_(&nvic), irqn_(irqn) {}
    inline void set(bool level) const;  // defined in nvic.h
    [[nodiscard]] int irqn() const { return irqn_; }

  private:
    Nvic *nvic_ = nullptr;
    int irqn_ = -1;
};

/// Events a model computes instead of queuing them in the kernel (a timer's
/// update events: one per µs on this board, the hottest path of the
/// simulator). The MCU compares the earliest with the time at every interrupt
/// point and lets the model catch up when it is due; the events only set
/// flags the firmware sees at an interrupt point, so their order against
/// kernel events in between does not matter.
class ComputedEvents {
  public:
    class Source {
      public:
        virtual ~Source() = default;
        /// Run every event due at or before `now`, then set_due the next one.
        virtual void catch_up(Time now) = 0;
        [[nodiscard]] Time due() const { return due_; }

      protected:
        explicit Source(ComputedEvents &owner) : owner_(owner) { owner_.add(this); }
        Source(const Source &) = delete;
        Source &operator=(const Source &) = delete;
        void set_due(Time t) {
            due_ = t;
            owner_.changed();
        }

      private:
        ComputedEvents &owner_;
        Time due_ = kNever;
    };

    /// The earliest due event of all sources (kNever: none).
    [[nodiscard]] Time next() const { return next_; }
    /// The earlier of next() and a cap the owner sets (the MCU's horizon):
    /// before it, an interrupt point has only the kernel to look at.
    [[nodiscard]] Time limit() const { return limit_; }
    void set_cap(Time t) {
        cap_ = t;
        limit_ = next_ < cap_ ? next_ : cap_;
        lower_watch();
    }
    /// A limit lowered to limit() whenever that falls below it (the MCU's
    /// fast path stops there); null: none.
    void set_limit_watch(Time *limit) { watch_ = limit; }
    /// Let every source with an event due by `now` catch up.
    void run(Time now) {
        for (Source *s : sources_) {
            if (s->due() <= now) {
                s->catch_up(now);
            }
        }
    }

  private:
    void add(Source *s) { sources_.push_back(s); }
    void changed() {
        Time n = kNever;
        for (const Source *s : sources_) {
            n = s->due() < n ? s->due() : n;
        }
        next_ = n;
        limit_ = next_ < cap_ ? next_ : cap_;
        lower_watch();
    }
    void lower_watch() {
        if (watch_ != nullptr && limit_ < *watch_) {
            *watch_ = limit_;
        }
    }

    std::vector<Source *> sources_;
    Time next_ = kNever, cap_ = kNever, limit_ = kNever;
    Time *watch_ = nullptr;
};

}  // namespace sim
