// The Si4438 driver against a chip that answers from the fuzz input: every
// byte the driver reads over SPI (CTS, replies, FIFO contents) and every
// read of nIRQ comes from the input, so the driver meets any reply, any FIFO
// count, a chip that is never ready and interrupts at any moment.
//
// Checked: no out-of-bounds access (ASan; the receive buffer is exactly one
// packet long), every loop bounded (a ceiling on chip traffic and delay per
// input), nothing returned as a received packet longer than 63 bytes, and
// after every operation the critical section released and the chip
// deselected.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "radio.h"
#include "si4438.h"
#include "si4438_radio_differ.h"
#include "wexra_host_bus.h"

namespace {

/// Longest packet payload the driver may hand out: the length field is one
/// byte of the 64-byte FIFO.
constexpr std::uint8_t kMaxPayload = 63;
/// Ceilings that only a loop without bound would reach: the input is at
/// most a few kB, each not-ready CTS costs an input byte, and a transmission
/// waits at most 1.5 s in 10 us polls.
constexpr std::uint64_t kMaxChipAccesses = 20'000'000;
constexpr std::uint64_t kMaxDelayUs = 600'000'000;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "chip replies fuzz: %s\n", what);
    std::abort();
}

/// The fake chip: MISO bytes and nIRQ levels from the front of the input;
/// once it runs out, the chip is always ready, answers 0xFF and holds nIRQ
/// low (every loop of the driver must still end; for the construction
/// done once at start, a good chip: ready, nothing pending, nIRQ high).
struct FakeChip {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::uint64_t accesses = 0;
    std::uint64_t delay_us = 0;
    int lock_depth = 0;
    bool selected = false;
    /// Nested receive: at this unlock back to depth 0 (counted per
    /// operation), the radio interrupt runs the receive, as EXTI4 would.
    unsigned irq_at_unlock = 0;
    unsigned unlocks = 0;
    radio_handle_t handle = nullptr;
    bool in_irq = false;
    bool irq_high_when_done = false;
    unsigned reads_in_frame = 0;

    std::uint8_t next() {
        if (++accesses > kMaxChipAccesses) {
            fail("chip traffic without bound");
        }
        ++reads_in_frame;
        if (pos < size) {
            return data[pos++];
        }
        // The good chip of the construction: CTS ready, then replies of 0
        // (no event pending, no command refused).
        return irq_high_when_done && reads_in_frame > 1 ? 0x00 : 0xFF;
    }
};

FakeChip g_chip;

void check_receive(int ret, const std::uint8_t *buf, std::uint8_t len) {
    (void)buf;
    if (ret == RADIO_RET_OK && len > kMaxPayload) {
        std::fprintf(stderr, "received packet of %u bytes\n", len);
        fail("a received packet longer than 63 bytes");
    }
}

void receive_now() {
    // Exactly one packet of room: a longer write is caught by ASan.
    auto buf = std::make_unique<std::uint8_t[]>(kMaxPayload);
    std::uint8_t len = 0;
    const int ret = radio_data_recv(g_chip.handle, buf.get(), &len);
    check_receive(ret, buf.get(), len);
}

void spi_write(std::uint8_t) {
    if (!g_chip.selected) {
        fail("SPI byte with the chip deselected");
    }
    if (++g_chip.accesses > kMaxChipAccesses) {
        fail("chip traffic without bound");
    }
}
std::uint8_t spi_read() {
    if (!g_chip.selected) {
        fail("SPI byte with the chip deselected");
    }
    return g_chip.next();
}
void sel_set(std::uint8_t level) {
    g_chip.selected = level == 0;
    g_chip.reads_in_frame = 0;
}
void sdn_set(std::uint8_t) {}
std::uint8_t irq_get() {
    if (g_chip.pos < g_chip.size) {
        return g_chip.next() & 1U;
    }
    return g_chip.irq_high_when_done ? 1 : 0;
}
void delay_ms(std::uint16_t ms) {
    g_chip.delay_us += std::uint64_t{ms} * 1000;
    if (g_chip.delay_us > kMaxDelayUs) {
        fail("waiting without bound");
    }
}
void delay_us(std::uint16_t us) {
    g_chip.delay_us += us;
    if (g_chip.delay_us > kMaxDelayUs) {
        fail("waiting without bound");
    }
}
std::uint32_t lock() {
    return static_cast<std::uint32_t>(g_chip.lock_depth++);
}
void unlock(std::uint32_t key) {
    g_chip.lock_depth = static_cast<int>(key);
    if (g_chip.lock_depth == 0 && !g_chip.in_irq && g_chip.handle != nullptr &&
        ++g_chip.unlocks == g_chip.irq_at_unlock) {
        // The radio interrupt, taken as soon as the lock is given back.
        g_chip.in_irq = true;
        receive_now();
        g_chip.in_irq = false;
    }
}

// The driver touches no register and uses no core intrinsic: its reset pulse
// and the chip's time out of reset are waits of the delay binding (bounded
// above). A NOP, should a counted wait come back, still counts towards the
// bound on the driver's work.
std::uint32_t core(void *, int op, std::uint32_t) {
    if (op == WEXRA_CORE_NOP && ++g_chip.accesses > kMaxChipAccesses) {
        fail("counting without bound");
    }
    return 0;
}
const wexra_host_bus kBus = {
    nullptr,
    [](void *, std::uint32_t, unsigned) -> std::uint32_t { fail("the driver read a register"); },
    [](void *, std::uint32_t, std::uint32_t, unsigned) { fail("the driver wrote a register"); },
    core,
};

const si4438_spi_funcs_t kSpi = {spi_write, spi_read};
const si4438_gpio_funcs_t kGpio = {nullptr, sel_set, sdn_set, irq_get};
const si4438_delay_funcs_t kDelay = {delay_ms, delay_us};
const si4438_lora_cpu_lock_funcs_t kLock = {lock, unlock};

void after_operation(const char *what) {
    if (g_chip.lock_depth != 0) {
        std::fprintf(stderr, "after %s\n", what);
        fail("critical section still held");
    }
    if (g_chip.selected) {
        std::fprintf(stderr, "after %s\n", what);
        fail("chip still selected");
    }
}

/// The driver as a good chip leaves it after construction (the chip always
/// ready, every reply 0, nIRQ high); copied into place per input.
radio_si4438_dev_t g_booted;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    wexra_host_attach(&kBus);
    g_chip = FakeChip{};
    g_chip.irq_high_when_done = true;
    std::memset(&g_booted, 0, sizeof g_booted);
    if (radio_si4438_init(&g_booted, &kSpi, &kGpio, &kDelay, &kLock, nullptr) == nullptr) {
        fail("the driver refused a well-behaved chip");
    }
    after_operation("construction");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The operations come from the end of the input, the chip's answers from
    // its front.
    FuzzedDataProvider ops(data, size);
    const std::size_t script = ops.ConsumeIntegralInRange<std::size_t>(0, size / 2);
    g_chip = FakeChip{};
    g_chip.data = data;
    g_chip.size = size - script;
    FuzzedDataProvider fdp(data + g_chip.size, script);

    // Most inputs start from a driver built once against a well-behaved
    // chip (its whole state is its record); one in eight builds it from the
    // input, so that power-up and configuration meet the input too.
    static radio_si4438_dev_t dev;
    radio_handle_t h = nullptr;
    if (fdp.ConsumeIntegralInRange<unsigned>(0, 7) == 0) {
        std::memset(&dev, 0, sizeof dev);
        h = radio_si4438_init(&dev, &kSpi, &kGpio, &kDelay, &kLock, nullptr);
        after_operation("construction");
        if (h == nullptr) {
            return 0;
        }
    } else {
        dev = g_booted;
        h = &dev.isa;
    }
    g_chip.handle = h;

    for (int n = 0; n < 32 && fdp.remaining_bytes() > 0; ++n) {
        g_chip.unlocks = 0;
        g_chip.irq_at_unlock = fdp.ConsumeIntegralInRange<unsigned>(0, 40);
        const auto op = fdp.ConsumeIntegralInRange<int>(0, 9);
        switch (op) {
            case 0:
            case 1:
                receive_now();
                break;
            case 2: {
                std::vector<std::uint8_t> payload =
                    fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegralInRange<std::size_t>(0, 70));
                payload.resize(std::max<std::size_t>(payload.size(), 1));
                radio_data_send(h, payload.data(),
                                static_cast<std::uint8_t>(fdp.ConsumeBool() ? payload.size() : 0));
                break;
            }
            case 3:
                radio_mode_set(h, fdp.ConsumeIntegralInRange<std::uint8_t>(0, 5));
                break;
            case 4:
                radio_freq_set(h, fdp.ConsumeIntegral<std::uint32_t>());
                break;
            case 5: {
                float p = 0;
                radio_tx_power_set(h, fdp.ConsumeIntegralInRange<std::uint8_t>(0, 9), &p);
                break;
            }
            case 6: {
                std::int16_t rssi = 0;
                h->p_funcs->pfn_radio_cur_rssi_get(h->p_drv, &rssi);
                break;
            }
            case 7: {
                // Room for the longest sync word (4 bytes), no more.
                auto id = std::make_unique<std::uint8_t[]>(4);
                std::uint8_t len = fdp.ConsumeIntegralInRange<std::uint8_t>(0, 4);
                if (fdp.ConsumeBool()) {
                    h->p_funcs->pfn_radio_id_set(h->p_drv, id.get(), len);
                } else {
                    h->p_funcs->pfn_radio_id_get(h->p_drv, id.get(), &len);
                }
                h->p_funcs->pfn_radio_preamble_length_set(h->p_drv,
                                                          fdp.ConsumeIntegral<std::uint16_t>());
                break;
            }
            case 8: {
                float volts = 0;
                h->p_funcs->pfn_radio_ioctl(h->p_drv, BATTERY_VOLTAGE_GET, &volts);
                h->p_funcs->pfn_radio_ioctl(
                    h->p_drv, AUTO_WAKE_SLEEP_SET,
                    fdp.ConsumeBool() ? AUTO_WAKE_SLEEP_ON : AUTO_WAKE_SLEEP_OFF);
                // The bridge's check of the receiver, on whatever state the chip reports.
                radio_ioctl(h, RADIO_RX_CHECK, nullptr);
                break;
            }
            default:
                h->p_funcs->pfn_radio_reset(h->p_drv);
                break;
        }
        after_operation("an operation");
    }
    return 0;
}
