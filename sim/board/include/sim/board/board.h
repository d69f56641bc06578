/// One virtual wexra-bridge board: its own kernel, STM32F411 model and Si4438
/// model, wired as the real board is (SPI2 to the chip, PA6 to NSEL, PA7 to
/// SDN, the chip's nIRQ to PC4), running its own copy of the firmware image
/// as a coroutine of its own from reset.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/air.h"
#include "sim/arm/core.h"
#include "sim/arm/gdb_stub.h"
#include "sim/board/firmware_fiber.h"
#include "sim/board/image.h"
#include "sim/board/pins.h"
#include "sim/devices.h"
#include "sim/kernel.h"
#include "sim/mcu.h"
#include "sim/record.h"
#include "sim/si4438.h"

namespace sim::board {

/// The console line's rate and the time one 8N1 character takes on it.
constexpr double kConsoleBaud = 115200.0;
constexpr double kByteTimeNs = 10.0 * 1e9 / kConsoleBaud;

/// A byte with the virtual time its stop bit ended.
struct TimedByte {
    Time t;
    std::uint8_t byte;
};

/// The unique device ID of the board called `name`, as the STM32 lays it out:
/// wafer X and Y (four BCD digits each, bits 15:0 and 31:16), wafer number
/// (bits 39:32) and a seven-character ASCII lot number (bits 95:40, first
/// character highest). All boards come from one lot; position and wafer
/// follow from the name, so every board has its own ID and a run repeats it.
Mcu::UniqueId unique_id_for(std::string_view name);

/// What runs a board's firmware: the host image as a coroutine (native, the
/// default: fast, under the sanitizers), or the target image itself on the
/// ARM engine (sim/arm: every instruction costed, the real start-up,
/// vector table, stack and exception model).
enum class Engine { kNative, kArm };

/// The target image built with the host build (the target preset's
/// wexra-bridge.elf); the WEXRA_TARGET_IMAGE environment variable overrides it.
std::filesystem::path default_target_image();

class Board {
  public:
    /// A hook's handle, for remove_hook().
    using HookId = std::uint64_t;

    /// `air` may be null (a board on its own). The chip joins the air under
    /// `name`. `image` is the host image (native) or the target ELF (ARM).
    Board(std::string name, const std::filesystem::path &image, Air *air,
          Si4438Options chip_options = {}, Engine engine = Engine::kNative);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    [[nodiscard]] const std::string &name() const { return name_; }
    Kernel &kernel() { return kernel_; }
    Mcu &mcu() { return *mcu_; }
    Si4438 &chip() { return *chip_; }
    [[nodiscard]] Time now() const { return kernel_.now(); }

    /// Run the firmware until virtual time `t` (it stops at its first
    /// interrupt point at or after `t`). The first call starts it from reset.
    /// A system reset the firmware causes meanwhile (SYSRESETREQ, the
    /// watchdog) is carried out on the way (system_reset) and the new run
    /// goes on to `t`.
    void run_until(Time t);
    /// The firmware's entry returned (main never does) or it was ended.
    [[nodiscard]] bool finished() const { return fiber_ != nullptr && fiber_->finished(); }
    [[nodiscard]] Engine engine() const { return arm_ != nullptr ? Engine::kArm : Engine::kNative; }
    /// The ARM engine's core (null on a native board).
    arm::ArmCore *arm() { return arm_.get(); }
    /// A gdb remote stub on 127.0.0.1:`port` (0: any free one) for this
    /// board's core (ARM engine only; std::logic_error otherwise): the core
    /// stops at reset until gdb lets it run. Returns the port.
    std::uint16_t attach_gdb(std::uint16_t port);

    // ------------------------------------------------------------ life cycle
    //
    // One board life cycle, whatever runs the firmware: the MCU model resets
    // its core and peripherals (Mcu::reset), the board owns the RAM (on the
    // native engine the image copy's statics: a system reset loads a fresh
    // copy, initialised data as linked, and carries the no-init section's
    // bytes over into it) and the chip's supply.

    /// A system reset (the NRST pin, or `cause` as the MCU reports it): core
    /// and peripherals reset, RAM kept, the firmware from its reset vector.
    /// The chip stays powered (its SDN line floats with the MCU's pins).
    void system_reset(ResetCause cause = ResetCause::kPin);
    /// Power off: RAM lost, the MCU stopped (its UART line idle), the chip
    /// unpowered (held in shutdown: its state is lost).
    void power_off();
    /// Power on: RAM holds garbage (the no-init section too), every register
    /// at its power-on value (RCC_CSR: PORRSTF, PINRSTF, BORRSTF), the chip
    /// powered, the firmware from reset. Nothing while powered.
    void power_on();
    [[nodiscard]] bool powered() const { return powered_; }
    /// Times the firmware has started from reset (the first one included).
    [[nodiscard]] unsigned boots() const { return boots_; }
    /// Called after each reset, before the firmware starts again (symbols of
    /// the image copy found before it are gone: look them up again).
    HookId on_reset(std::function<void(ResetCause, Time)> hook) {
        reset_hooks_.emplace_back(++last_hook_, std::move(hook));
        return last_hook_;
    }
    /// The image copy's no-init RAM (empty when the image has none).
    [[nodiscard]] std::vector<std::uint8_t> noinit_bytes() const;
    /// The bridge is running: it has enabled the radio line's interrupt
    /// (EXTI4), its set-up step after standby, frequency and receive mode.
    [[nodiscard]] bool bridge_up() { return mcu().irq_enabled(kExti4Irqn); }
    static constexpr int kExti4Irqn = 10;
    /// The chip's nIRQ is on PC4: EXTI line 4.
    static constexpr int kRadioIrqLine = 4;

    /// Queue bytes for USART1's input at line rate, back to back, the first
    /// one starting on the line no earlier than `not_before` (nor before the
    /// bytes queued earlier have gone).
    void uart_send(const std::vector<std::uint8_t> &bytes, Time not_before = 0);
    void uart_send(std::string_view text, Time not_before = 0);
    /// No byte queued for or on the input line.
    [[nodiscard]] bool uart_input_idle();
    /// The far end of USART1's line: its rate and frame (default
    /// kConsoleBaud, 8N1). uart_send's bytes go as its frames, and the
    /// firmware's output is read by a UART at its settings, so settings the
    /// board's USART does not run at give framing errors and wrong bytes both
    /// ways.
    void set_uart_far_end(double baud, LineFormat format = {});
    [[nodiscard]] double uart_far_baud() const { return far_baud_; }
    [[nodiscard]] const LineFormat &uart_far_format() const { return far_format_; }
    /// When the bytes queued for the input line so far have all gone (the
    /// stop bit of the last one ends); a time in the past when none wait.
    [[nodiscard]] Time uart_line_free_at() const {
        return static_cast<Time>(std::llround(line_free_at_));
    }

    /// What the firmware sent on USART1 / what reached (or is on its way to)
    /// its input, with the time each byte's stop bit ends: the latest
    /// uart_record_keep() bytes of each, under their index in the whole run
    /// (size() counts every byte; a reader marks size() and reads from the
    /// mark on). A reader that needs more follows the bytes with the hooks.
    [[nodiscard]] const Record<TimedByte> &uart_out() const { return out_; }
    [[nodiscard]] const Record<TimedByte> &uart_in() const { return in_; }
    /// The bytes of uart_out() held, as text.
    [[nodiscard]] std::string uart_out_text() const;
    /// Bytes of uart_out() from index `from` on (std::out_of_range if `from`
    /// is no longer held).
    [[nodiscard]] std::vector<std::uint8_t> uart_out_bytes(std::size_t from = 0) const;
    /// Bytes each of uart_out() and uart_in() holds at most (default
    /// kUartRecordKeep: about 5.7 s of a busy line).
    void set_uart_record_keep(std::size_t bytes);
    [[nodiscard]] std::size_t uart_record_keep() const { return out_.keep(); }
    static constexpr std::size_t kUartRecordKeep = std::size_t{1} << 16;

    /// Adds a hook called for every byte the firmware sends (after it is recorded).
    HookId on_uart_out(std::function<void(const TimedByte &)> hook) {
        out_hooks_.emplace_back(++last_hook_, std::move(hook));
        return last_hook_;
    }
    /// Adds a hook called for every byte that reaches the input (after it is recorded).
    HookId on_uart_in(std::function<void(const TimedByte &)> hook) {
        in_hooks_.emplace_back(++last_hook_, std::move(hook));
        return last_hook_;
    }

    /// A receive error USART1 flagged, as the USART model reports it: the
    /// byte lost to an overrun, or the byte taken with a framing error or noise.
    struct UartError {
        Time t;
        Usart::RxError kind;
        std::uint8_t byte;
    };
    /// The latest kUartErrorKeep receive errors (size() counts them all).
    [[nodiscard]] const Record<UartError> &uart_errors() const { return errors_; }
    static constexpr std::size_t kUartErrorKeep = 4096;
    /// Adds a hook called for every receive error (after it is recorded).
    HookId on_uart_error(std::function<void(const UartError &)> hook) {
        error_hooks_.emplace_back(++last_hook_, std::move(hook));
        return last_hook_;
    }
    /// Removes a hook added by on_uart_out, on_uart_in, on_uart_error or on_reset.
    void remove_hook(HookId id);
    /// A symbol the firmware image exports (what a debugger would read on the
    /// board); null when absent or powered off. A reset of a native board
    /// loads a new copy: symbols found before it are gone (on_reset).
    [[nodiscard]] void *firmware_symbol(const char *name) const {
        if (arm_ != nullptr) {
            return arm_->symbol(name);
        }
        return image_ ? image_->symbol(name) : nullptr;
    }

    /// Adds a tap on the board's pins (USART1 lines, SPI2, NSEL, SDN, nIRQ);
    /// it must outlive the board's run. Its initial control-line levels are
    /// reported at once.
    void add_pin_observer(PinObserver *observer);

  private:
    class Console;  // the board's end of the USART1 line
    class SpiTap;   // between SPI2 and the chip
    void report_line(Line line, bool high);
    /// A new firmware coroutine on image_ (SystemInit, then main).
    void start_firmware();
    /// The firmware is over (unwound or ended): MCU reset, a fresh copy with
    /// the no-init bytes given, the firmware again.
    void restart(ResetCause cause, const std::vector<std::uint8_t> &noinit);
    void fill_noinit(const std::vector<std::uint8_t> &bytes) const;
    /// The debugger's slot of this board names the present image copy.
    void name_copy_for_debugger();
    /// The ARM engine's system reset: MCU, then the core; RAM kept by it.
    void arm_reset(ResetCause cause);
    /// RAM after power-on: bytes that follow from the board's name and the
    /// power-on count, so a run repeats.
    [[nodiscard]] std::vector<std::uint8_t> garbage(std::size_t n) const;

    std::string name_;
    Kernel kernel_;
    std::unique_ptr<Mcu> mcu_;
    std::unique_ptr<Si4438> chip_;
    std::unique_ptr<Console> console_;
    std::unique_ptr<SpiTap> spi_tap_;
    std::vector<PinObserver *> pin_observers_;
    Air *air_;
    std::filesystem::path image_path_;
    std::unique_ptr<FirmwareImage> image_;  ///< native
    std::unique_ptr<FirmwareFiber> fiber_;  ///< native
    std::unique_ptr<arm::ArmCore> arm_;     ///< ARM
    std::unique_ptr<arm::GdbStub> gdb_;
    bool powered_ = true;
    unsigned boots_ = 0;
    unsigned power_ons_ = 1;
    std::vector<std::pair<HookId, std::function<void(ResetCause, Time)>>> reset_hooks_;

    Record<TimedByte> out_{kUartRecordKeep};
    Record<TimedByte> in_{kUartRecordKeep};
    Record<UartError> errors_{kUartErrorKeep};
    std::vector<std::pair<HookId, std::function<void(const TimedByte &)>>> out_hooks_;
    std::vector<std::pair<HookId, std::function<void(const TimedByte &)>>> in_hooks_;
    std::vector<std::pair<HookId, std::function<void(const UartError &)>>> error_hooks_;
    HookId last_hook_ = 0;

    double far_baud_ = kConsoleBaud;
    LineFormat far_format_;
    double line_free_at_ = 0;  ///< when the bytes queued for the input have gone
};

}  // namespace sim::board
