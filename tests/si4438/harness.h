// A Si4438 driver instance bound straight to a virtual Si4438 on a shared
// kernel: SPI bytes reach the chip model one byte time apart, the pins are
// the model's lines, delays advance virtual time and the lock is a nesting
// PRIMASK. The radio interrupt is the bridge's receive hook in miniature: a
// falling edge of nIRQ marks it pending, and at the next interrupt point (an
// SPI byte, a NOP, a delay, an unlock) with the lock free it calls the
// receive through `radio_data_recv`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "host_core.h"
#include "radio.h"
#include "si4438.h"
#include "sim/air.h"
#include "sim/kernel.h"
#include "sim/si4438.h"

namespace si4438_test {

using Bytes = std::vector<std::uint8_t>;

/// SPI clock of the board: 781.25 kHz, 8 bits a byte.
constexpr sim::Time kByteTime = 10240 * sim::kNs;
/// The SCK rate those bytes are clocked at (the firmware's 781.25 kHz).
constexpr double kSckHz = 781250.0;
/// Time the critical section's exit takes; a packet event placed inside it
/// lands between two frames.
constexpr sim::Time kUnlockTime = 1 * sim::kUs;

class Harness;

/// Every interrupt point of every harness on the kernel polls them all: the
/// boards run side by side, each with its own PRIMASK.
class Boards {
  public:
    static std::vector<Harness *> &all() {
        static std::vector<Harness *> v;
        return v;
    }
    static void interrupt_point();
};

class Harness {
  public:
    /// What the receive hook saw: one entry per receive call that reached the driver.
    struct Receive {
        int result;
        Bytes packet;
        std::size_t transactions_before, transactions_after;
        bool during_operation;
    };

    Harness(sim::Kernel &k, int slot, sim::Si4438Options o = {}) : chip(k, o), k_(k), slot_(slot) {
        chip.on_nirq([this](bool high) {
            if (!high && nirq_was_high_) {
                irq_pending = true;
            }
            nirq_was_high_ = high;
        });
        bind();
        Boards::all().push_back(this);
    }
    ~Harness() { std::erase(Boards::all(), this); }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    /// Called at the start of every microsecond delay of this driver.
    std::function<void(std::uint16_t)> on_delay;

    radio_handle_t construct() {
        handle = radio_si4438_init(&dev, &spi_, &gpio_, &delay_, &lock_, nullptr);
        return handle;
    }

    /// Runs a main-flow operation, marking it for the hook's records.
    template <typename F>
    auto op(F &&f) {
        in_operation = true;
        auto r = f();
        in_operation = false;
        return r;
    }

    /// Lets virtual time pass in the main loop (interrupts enabled).
    void idle(sim::Time dt, sim::Time step = 10 * sim::kUs) {
        const sim::Time end = k_.now() + dt;
        while (k_.now() < end) {
            k_.advance_to(std::min(end, k_.now() + step));
            Boards::interrupt_point();
        }
    }
    /// Idles until `pred` holds or `limit` has passed; true if it held.
    template <typename P>
    bool idle_until(P &&pred, sim::Time limit) {
        const sim::Time end = k_.now() + limit;
        while (!pred() && k_.now() < end) {
            idle(10 * sim::kUs);
        }
        return pred();
    }

    /// Command frames since the last clear: every transaction but CTS polls
    /// and reply reads.
    std::vector<Bytes> commands() const {
        std::vector<Bytes> out;
        for (const auto &t : chip.transactions()) {
            if (!t.mosi.empty() && t.mosi[0] != CMD_READ_CMD_BUFF) {
                out.push_back(t.mosi);
            }
        }
        return out;
    }

    /// Called by Boards at an interrupt point.
    void maybe_interrupt() {
        if (!irq_pending || primask != 0 || in_hook_ || handle == nullptr || !hook_enabled) {
            return;
        }
        irq_pending = false;
        in_hook_ = true;
        std::uint8_t buf[256];
        std::fill(std::begin(buf), std::end(buf), 0xEE);
        std::uint8_t len = 0;
        const std::size_t before = chip.transactions().size();
        const int r = radio_data_recv(handle, buf, &len);
        const std::size_t after = chip.transactions().size();
        // Never past the packet limit, whatever the chip reported.
        for (std::size_t i = SI4438_MAX_PACKET_LENGTH; i < sizeof buf; ++i) {
            EXPECT_EQ(buf[i], 0xEE) << "receive wrote past 64 bytes";
        }
        receives.push_back(
            {r, r == RADIO_RET_OK ? Bytes(buf, buf + len) : Bytes{}, before, after, in_operation});
        in_hook_ = false;
    }

    /// Packets the hook delivered.
    std::vector<Bytes> delivered() const {
        std::vector<Bytes> out;
        for (const auto &r : receives) {
            if (r.result == RADIO_RET_OK) {
                out.push_back(r.packet);
            }
        }
        return out;
    }

    // Public state for tests.
    sim::Si4438 chip;
    radio_si4438_dev_t dev{};
    radio_handle_t handle = nullptr;
    bool irq_pending = false;
    bool hook_enabled = true;
    bool in_operation = false;
    std::uint32_t primask = 0;
    std::vector<Receive> receives;
    std::vector<std::uint16_t> delays_us;
    unsigned sdn_releases = 0;
    /// Every SDN change: its time and the new level (true = shutdown).
    std::vector<std::pair<sim::Time, bool>> sdn_edges;
    std::vector<std::uint16_t> delays_ms;
    /// Called at every release of SDN (a power-up), with its count.
    std::function<void(unsigned)> on_sdn_release;

    // Binding implementations.
    void spi_write(std::uint8_t b) {
        byte_time();
        chip.exchange(b, kSckHz);
        Boards::interrupt_point();
    }
    std::uint8_t spi_read() {
        byte_time();
        const std::uint8_t v = chip.exchange(0x00, kSckHz);
        Boards::interrupt_point();
        return v;
    }
    void sel(std::uint8_t level) { chip.set_nsel(level != 0); }
    void sdn(std::uint8_t level) {
        if (level == 0 && sdn_high_) {
            ++sdn_releases;
            if (on_sdn_release) {
                on_sdn_release(sdn_releases);
            }
        }
        sdn_high_ = level != 0;
        sdn_edges.emplace_back(k_.now(), sdn_high_);
        chip.set_sdn(level != 0);
    }
    std::uint8_t irq() const { return chip.nirq_high() ? 1 : 0; }
    void delay_us(std::uint16_t us) {
        EXPECT_EQ(primask, 0U) << "delay inside the critical section";
        delays_us.push_back(us);
        if (on_delay) {
            on_delay(us);
        }
        k_.advance_by(us * sim::kUs);
        Boards::interrupt_point();
    }
    void delay_ms(std::uint16_t ms) {
        EXPECT_EQ(primask, 0U);
        delays_ms.push_back(ms);
        k_.advance_by(ms * sim::kMs);
        Boards::interrupt_point();
    }
    std::uint32_t lock() {
        const std::uint32_t key = primask;
        primask = 1;
        return key;
    }
    void unlock(std::uint32_t key) {
        primask = key;
        k_.advance_by(kUnlockTime);
        Boards::interrupt_point();
    }

    sim::Kernel &kernel() { return k_; }

  private:
    void byte_time() { k_.advance_by(kByteTime); }
    void bind();

    sim::Kernel &k_;
    int slot_;
    bool in_hook_ = false;
    bool nirq_was_high_ = true;
    bool sdn_high_ = true;
    si4438_spi_funcs_t spi_{};
    si4438_gpio_funcs_t gpio_{};
    si4438_delay_funcs_t delay_{};
    si4438_lora_cpu_lock_funcs_t lock_{};
};

inline void Boards::interrupt_point() {
    for (Harness *h : all()) {
        h->maybe_interrupt();
    }
}

/// Plain function pointers for harness number N (the bindings carry no context).
template <int N>
struct Slot {
    static inline Harness *h = nullptr;
    static void write(std::uint8_t b) { h->spi_write(b); }
    static std::uint8_t read() { return h->spi_read(); }
    static void sel(std::uint8_t l) { h->sel(l); }
    static void sdn(std::uint8_t l) { h->sdn(l); }
    static std::uint8_t irq() { return h->irq(); }
    static void dus(std::uint16_t us) { h->delay_us(us); }
    static void dms(std::uint16_t ms) { h->delay_ms(ms); }
    static std::uint32_t lock() { return h->lock(); }
    static void unlock(std::uint32_t k) { h->unlock(k); }
};

template <int N>
void bind_slot(Harness *h, si4438_spi_funcs_t &spi, si4438_gpio_funcs_t &gpio,
               si4438_delay_funcs_t &delay, si4438_lora_cpu_lock_funcs_t &lock) {
    Slot<N>::h = h;
    spi = {Slot<N>::write, Slot<N>::read};
    gpio = {nullptr, Slot<N>::sel, Slot<N>::sdn, Slot<N>::irq};
    delay = {Slot<N>::dms, Slot<N>::dus};
    lock = {Slot<N>::lock, Slot<N>::unlock};
}

inline void Harness::bind() {
    if (slot_ == 0) {
        bind_slot<0>(this, spi_, gpio_, delay_, lock_);
    } else {
        bind_slot<1>(this, spi_, gpio_, delay_, lock_);
    }
}

}  // namespace si4438_test
