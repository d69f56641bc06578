#include "sim/board/board.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace sim::board {

namespace {

std::uint64_t mix(std::uint64_t x) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::uint32_t bcd4(std::uint64_t v) {
    std::uint32_t out = 0;
    for (int digit = 0; digit < 4; ++digit) {
        out |= static_cast<std::uint32_t>(v % 10) << (4 * digit);
        v /= 10;
    }
    return out;
}

}  // namespace

std::filesystem::path default_target_image() {
    if (const char *env = std::getenv("WEXRA_TARGET_IMAGE"); env != nullptr && *env != 0) {
        return env;
    }
#ifdef WEXRA_TARGET_ELF_PATH
    return WEXRA_TARGET_ELF_PATH;
#else
    return "wexra-bridge.elf";
#endif
}

Mcu::UniqueId unique_id_for(std::string_view name) {
    std::uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a over the name
    for (const char c : name) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    }
    const std::uint64_t a = mix(h);
    const std::uint64_t b = mix(h + 1);
    const std::uint32_t x = bcd4(a % 10000);
    const std::uint32_t y = bcd4((a >> 32) % 10000);
    const auto wafer = static_cast<std::uint32_t>(1 + b % 25);
    // Lot "WXB4438": 'W' 'X' 'B' '4' in the top word, '4' '3' '8' above the wafer.
    return {x | (y << 16), (0x343338U << 8) | wafer, 0x57584234U};
}

class Board::Console : public SerialEndpoint {
  public:
    explicit Console(Board &b) : b_(b) {}
    void on_byte_from_mcu(std::uint8_t byte, Time t, double baud) override {
        const TimedByte tb{t, byte};
        b_.out_.push(tb);
        for (const auto &[id, h] : b_.out_hooks_) {
            h(tb);
        }
        for (PinObserver *o : b_.pin_observers_) {
            o->on_uart(false, byte, t, baud);
        }
    }

  private:
    Board &b_;
};

class Board::SpiTap : public SpiDevice {
  public:
    explicit SpiTap(Board &b) : b_(b) {}
    std::uint8_t exchange(std::uint8_t mosi, double sck_hz) override {
        const std::uint8_t miso = b_.chip_->exchange(mosi, sck_hz);
        for (PinObserver *o : b_.pin_observers_) {
            o->on_spi(mosi, miso, b_.kernel_.now(), sck_hz);
        }
        return miso;
    }

  private:
    Board &b_;
};

// For a debugger: the path each board's firmware copy was loaded by, by the
// board's letter (A at 0), so that a breakpoint can be kept to one board's
// copy (tools/gdb/wexra.py). Null where there is no such board.
extern "C" {
[[gnu::used]] const char *wexra_sim_board_images[26] = {};
}

namespace {

const char **image_slot(const std::string &name) {
    return name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z'
               ? &wexra_sim_board_images[name[0] - 'A']
               : nullptr;
}

}  // namespace

Board::Board(std::string name, const std::filesystem::path &image, Air *air,
             Si4438Options chip_options, Engine engine)
    : name_(std::move(name)),
      mcu_(std::make_unique<Mcu>(kernel_)),
      chip_(std::make_unique<Si4438>(kernel_, chip_options)),
      console_(std::make_unique<Console>(*this)),
      spi_tap_(std::make_unique<SpiTap>(*this)),
      air_(air),
      image_path_(image) {
    if (engine == Engine::kArm) {
        arm_ = std::make_unique<arm::ArmCore>(*mcu_, image);
    } else {
        image_ = std::make_unique<FirmwareImage>(image);
        mcu_->set_vector_lookup([this](unsigned n) { return image_->vector(n); });
    }
    mcu_->set_unique_id(unique_id_for(name_));
    mcu_->usart1().on_error([this](Usart::RxError kind, std::uint8_t byte, Time t) {
        const UartError e{t, kind, byte};
        errors_.push(e);
        for (const auto &[id, h] : error_hooks_) {
            h(e);
        }
    });
    // The module's wiring: SPI2 to the chip, PA6 NSEL, PA7 SDN, nIRQ to PC4.
    // Every connection passes a tap for the pin observers.
    mcu_->spi2().attach(spi_tap_.get());
    mcu_->gpio('A').on_output(6, [this](bool high) {
        chip_->set_nsel(high);
        report_line(Line::kNsel, high);
    });
    mcu_->gpio('A').on_output(7, [this](bool high) {
        chip_->set_sdn(high);
        report_line(Line::kSdn, high);
    });
    // PA6 and PA7 have no pull on the board: they float until they are outputs.
    for (const auto &[pin, line] : {std::pair{6, Line::kNsel}, std::pair{7, Line::kSdn}}) {
        mcu_->gpio('A').on_drive(pin, [this, pin = pin, line = line](bool driven) {
            for (PinObserver *o : pin_observers_) {
                if (driven) {
                    o->on_line(line, mcu_->gpio('A').pin_level(pin), kernel_.now());
                } else {
                    o->on_line_floating(line, kernel_.now());
                }
            }
        });
    }
    chip_->on_nirq([this](bool high) {
        mcu_->gpio('C').drive(4, high);
        report_line(Line::kNirq, high);
    });
    mcu_->gpio('C').drive(4, chip_->nirq_high());
    mcu_->usart1().attach(console_.get(), far_baud_, far_format_);
    if (air_ != nullptr) {
        chip_->join(*air_, name_);
    }
    if (const char **slot = image_slot(name_); slot != nullptr && image_) {
        *slot = image_->copy_path().c_str();  // a native board's copy
    }
    if (arm_) {
        ++boots_;  // the engine powers its RAM and core up itself
        return;
    }
    // Powered on: RAM holds whatever it came up with.
    std::uint32_t n = 0;
    if (auto *noinit =
            reinterpret_cast<void *(*)(std::uint32_t *)>(image_->symbol("wexra_host_noinit"))) {
        noinit(&n);
    }
    fill_noinit(garbage(n));
    start_firmware();
}

Board::~Board() {
    if (const char **slot = image_slot(name_);
        slot != nullptr && image_ && *slot == image_->copy_path().c_str()) {
        *slot = nullptr;
    }
    // The firmware unwinds first; the chip leaves the air when it goes.
    if (fiber_) {
        fiber_->stop();
    }
}

std::uint16_t Board::attach_gdb(std::uint16_t port) {
    if (!arm_) {
        throw std::logic_error("board " + name_ + ": gdb needs the ARM engine (--engine " + name_ +
                               "=arm)");
    }
    gdb_ = std::make_unique<arm::GdbStub>(*arm_, port);
    arm_->attach_debugger(gdb_.get());
    return gdb_->port();
}

void Board::name_copy_for_debugger() {
    if (const char **slot = image_slot(name_); slot != nullptr && image_) {
        *slot = image_->copy_path().c_str();
    }
}

void Board::start_firmware() {
    fiber_ = std::make_unique<FirmwareFiber>([this] {
        // The reset path of the host image: the loader has already laid out
        // the copy's statics (initialised data as linked, bss zero, the
        // no-init bytes as the board left them), which is what the run-time
        // start-up does on target; what the reset handler does besides is
        // SystemInit, then main.
        image_->attach_fn()(mcu_->bus());
        // The image's intrinsics inline while nothing is due (an image
        // without the fast path calls the bus at every one).
        if (auto *attach_fast = reinterpret_cast<void (*)(wexra_host_fast *)>(
                image_->symbol("wexra_host_attach_fast"))) {
            attach_fast(mcu_->fast());
        }
        if (auto *system_init = reinterpret_cast<void (*)()>(image_->symbol("SystemInit"))) {
            system_init();
        }
        image_->main_fn()();
    });
    ++boots_;
}

std::vector<std::uint8_t> Board::noinit_bytes() const {
    if (!image_) {
        return {};
    }
    auto *noinit =
        reinterpret_cast<void *(*)(std::uint32_t *)>(image_->symbol("wexra_host_noinit"));
    if (noinit == nullptr) {
        return {};
    }
    std::uint32_t n = 0;
    const auto *p = static_cast<const std::uint8_t *>(noinit(&n));
    return p == nullptr ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(p, p + n);
}

void Board::fill_noinit(const std::vector<std::uint8_t> &bytes) const {
    auto *noinit =
        reinterpret_cast<void *(*)(std::uint32_t *)>(image_->symbol("wexra_host_noinit"));
    if (noinit == nullptr) {
        return;
    }
    std::uint32_t n = 0;
    auto *p = static_cast<std::uint8_t *>(noinit(&n));
    for (std::uint32_t i = 0; i < n && i < bytes.size(); ++i) {
        p[i] = bytes[i];
    }
}

std::vector<std::uint8_t> Board::garbage(std::size_t n) const {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const char c : name_) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    }
    std::uint64_t x = h + power_ons_;
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) {
            x = mix(x + i);
        }
        v[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
    }
    return v;
}

void Board::restart(ResetCause cause, const std::vector<std::uint8_t> &noinit) {
    fiber_.reset();
    // The MCU first: it lets go of the old copy's register shadow.
    mcu_->reset(cause);
    image_ = std::make_unique<FirmwareImage>(image_path_);
    name_copy_for_debugger();
    fill_noinit(noinit);
    for (const auto &[id, h] : reset_hooks_) {
        h(cause, kernel_.now());
    }
    start_firmware();
}

void Board::arm_reset(ResetCause cause) {
    // The ARM engine keeps the RAM itself: the MCU's peripherals, then the
    // core from its vector table.
    mcu_->reset(cause);
    arm_->reset();
    for (const auto &[id, h] : reset_hooks_) {
        h(cause, kernel_.now());
    }
    ++boots_;
}

void Board::system_reset(ResetCause cause) {
    if (!powered_) {
        return;
    }
    if (arm_) {
        arm_reset(cause);
        return;
    }
    std::vector<std::uint8_t> ram = noinit_bytes();
    fiber_->stop();  // unwinds a parked firmware
    restart(cause, ram);
}

void Board::power_off() {
    if (!powered_) {
        return;
    }
    if (fiber_) {
        fiber_->stop();
        fiber_.reset();
    }
    mcu_->reset(ResetCause::kPowerOn);  // nothing runs: the line idle, the pins released
    if (const char **slot = image_slot(name_); slot != nullptr && image_) {
        *slot = nullptr;
    }
    image_.reset();        // the RAM goes with it (the ARM engine's at power-on)
    chip_->set_sdn(true);  // no supply: the chip keeps nothing
    powered_ = false;
}

void Board::power_on() {
    if (powered_) {
        return;
    }
    powered_ = true;
    ++power_ons_;
    mcu_->reset(ResetCause::kPowerOn);
    chip_->set_sdn(mcu_->gpio('A').pin_level(7));
    if (arm_) {
        arm_->power_on();  // RAM to its power-on pattern, the core from reset
        for (const auto &[id, h] : reset_hooks_) {
            h(ResetCause::kPowerOn, kernel_.now());
        }
        ++boots_;
        return;
    }
    image_ = std::make_unique<FirmwareImage>(image_path_);
    name_copy_for_debugger();
    fill_noinit(garbage(noinit_bytes().size()));
    // The chip's supply is back; SDN follows the MCU's pin (released, low).
    chip_->set_sdn(mcu_->gpio('A').pin_level(7));
    for (const auto &[id, h] : reset_hooks_) {
        h(ResetCause::kPowerOn, kernel_.now());
    }
    start_firmware();
}

void Board::add_pin_observer(PinObserver *observer) {
    pin_observers_.push_back(observer);
    for (const auto &[pin, line] : {std::pair{6, Line::kNsel}, std::pair{7, Line::kSdn}}) {
        if (mcu_->gpio('A').mode(pin) == PinMode::Output) {
            observer->on_line(line, mcu_->gpio('A').pin_level(pin), kernel_.now());
        } else {
            observer->on_line_floating(line, kernel_.now());
        }
    }
    observer->on_line(Line::kNirq, chip_->nirq_high(), kernel_.now());
}

void Board::report_line(Line line, bool high) {
    for (PinObserver *o : pin_observers_) {
        o->on_line(line, high, kernel_.now());
    }
}

void Board::run_until(Time t) {
    for (;;) {
        if (!powered_) {
            kernel_.advance_to(t);  // the models go on without firmware
            return;
        }
        if (arm_) {
            arm_->run_until(t);
            // A reset the firmware asked for (SYSRESETREQ, the watchdog)
            // stops the engine at the next block boundary; the board takes
            // it there and the new run goes on to `t`.
            ResetCause cause{};
            if (!mcu_->take_reset_request(cause)) {
                return;
            }
            arm_reset(cause);
            continue;
        }
        if (fiber_->finished()) {
            kernel_.advance_to(t);
            return;
        }
        mcu_->set_horizon(t, [this] { fiber_->yield(); });
        try {
            fiber_->resume();
            return;
        } catch (const SystemReset &r) {
            // The firmware's frames are unwound and its coroutine is over;
            // the RAM it leaves is the next run's.
            restart(r.cause, noinit_bytes());
        }
    }
}

void Board::uart_send(const std::vector<std::uint8_t> &bytes, Time not_before) {
    if (bytes.empty()) {
        return;
    }
    // The USART model puts the bytes on its input line back to back from the
    // start given, or once the bytes injected before have gone; the same rule
    // here tells when each one arrives, for the record.
    // The line is outside the CPU: bytes scheduled for an instant the board's
    // last interrupt point has just passed (by less than a frame) still start
    // then.
    const auto now = static_cast<double>(kernel_.now());
    const double byte_ns = far_format_.frame_bits() * 1e9 / far_baud_;  // the far end's frames
    const double from =
        static_cast<double>(not_before) + byte_ns > now ? static_cast<double>(not_before) : now;
    const double start = std::max(from, line_free_at_);
    mcu_->usart1().inject(bytes, far_baud_, static_cast<Time>(std::llround(start)), far_format_);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const TimedByte tb{
            static_cast<Time>(std::llround(start + static_cast<double>(i + 1) * byte_ns)),
            bytes[i]};
        in_.push(tb);
        for (const auto &[id, h] : in_hooks_) {
            h(tb);
        }
        for (PinObserver *o : pin_observers_) {
            o->on_uart(true, tb.byte, tb.t, far_baud_);
        }
    }
    line_free_at_ = start + static_cast<double>(bytes.size()) * byte_ns;
}

void Board::uart_send(std::string_view text, Time not_before) {
    uart_send(std::vector<std::uint8_t>(text.begin(), text.end()), not_before);
}

void Board::set_uart_far_end(double baud, LineFormat format) {
    if (baud == far_baud_ && format == far_format_) {
        return;
    }
    far_baud_ = baud;
    far_format_ = format;
    // The far end's receiver starts again at its new settings (a frame on
    // the line meanwhile is lost to it, as when a PC sets its port anew).
    mcu_->usart1().attach(console_.get(), far_baud_, far_format_);
}

bool Board::uart_input_idle() {
    return mcu_->usart1().rx_backlog() == 0;
}

std::string Board::uart_out_text() const {
    std::string s;
    for (const auto &b : out_) {
        s += static_cast<char>(b.byte);
    }
    return s;
}

std::vector<std::uint8_t> Board::uart_out_bytes(std::size_t from) const {
    std::vector<std::uint8_t> v;
    v.reserve(out_.size() - std::min(from, out_.size()));
    for (auto it = out_.from(from); it != out_.end(); ++it) {
        v.push_back(it->byte);
    }
    return v;
}

void Board::set_uart_record_keep(std::size_t bytes) {
    out_.set_keep(bytes);
    in_.set_keep(bytes);
}

void Board::remove_hook(HookId id) {
    const auto gone = [id](const auto &h) { return h.first == id; };
    std::erase_if(out_hooks_, gone);
    std::erase_if(in_hooks_, gone);
    std::erase_if(error_hooks_, gone);
    std::erase_if(reset_hooks_, gone);
}

}  // namespace sim::board
