/// A USART (RM0383 section 19) in asynchronous mode: baud rate generator,
/// transmitter with its data and shift registers, receiver with oversampling,
/// status flags, the interrupt request. Bytes injected on RX are sampled at
/// this USART's own rate against the sender's; what it transmits is sampled
/// by the far end's receiver at that receiver's rate. Synchronous, IrDA, LIN,
/// smartcard, hardware flow control and DMA are not modelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "sim/devices.h"
#include "sim/kernel.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/peripheral.h"
#include "sim/mcu/serial_line.h"

namespace sim {

class Usart : public Peripheral {
  public:
    /// `tx`, `rx`: its pins, which carry it when they select function `af`.
    Usart(Kernel &k, IrqLine irq, Pin tx, Pin rx, int af);
    ~Usart() override;
    Usart(const Usart &) = delete;
    Usart &operator=(const Usart &) = delete;

    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;
    bool stable(std::uint32_t off, std::uint32_t &value) override;

    /// The far end of TX, a UART receiving 8N1 at `baud`: it samples the
    /// line at its own rate (SerialLineReceiver). Null: bytes leave into nothing.
    void attach(SerialEndpoint *endpoint, double baud = 115200, LineFormat format = {});
    /// Send `bytes` to RX, back to back, at the sender's `baud`, the first
    /// starting at `start` (kNever: now; never before the line is free of an
    /// earlier injection). Each byte reaches the receiver when its stop bit ends.
    /// The sender's frames are `format` (data bits, parity, stop bits; 8N1 by
    /// default), which the receiver samples as its own (8 or 9 data bits).
    void inject(const std::vector<std::uint8_t> &bytes, double baud = 115200, Time start = kNever,
                LineFormat format = {});
    /// Fault injection: `bytes` whose frames all end at the same instant, one
    /// frame from now (no earlier than the line is free), as if the receiver
    /// had been held off for the whole run: the first waits in the data
    /// register, every later one is lost to an overrun.
    void inject_together(const std::vector<std::uint8_t> &bytes, double baud = 115200);
    /// The line rate the USART runs at now (BRR and its clock); 0 when not set up.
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
    [[nodiscard]] bool enabled() const;
    [[nodiscard]] double frame_bits() const;
    void start_shift(std::uint32_t data);
    void shift_done();
    void rx_frame_end();
    void schedule_rx();
    void arm_idle();
    void cancel_idle();
    std::uint8_t sample(std::uint32_t payload, int payload_bits, double sender_baud, bool &framing,
                        bool &noise) const;
    void update_line();

    struct RxByte {
        Time start;
        double baud;
        std::uint8_t byte;
        std::uint32_t payload;  ///< data and parity bits as sent, LSB first
        int payload_bits;
        int frame_bits;  ///< start, payload and stop bits
    };

    Kernel &kernel_;
    IrqLine irq_;
    Pin tx_, rx_;
    int af_;
    std::unique_ptr<SerialLineReceiver> line_rx_;
    std::uint32_t sr_ = 0, rdr_ = 0, tdr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    bool sr_read_ = false;       // first half of the SR-then-DR clearing sequence
    std::uint32_t sr_seen_ = 0;  // the flags that SR read showed: only those are cleared
    bool shifting_ = false;
    double shift_baud_ = 0;
    Kernel::EventId tx_event_ = 0;
    std::deque<RxByte> rx_queue_;
    Kernel::EventId rx_event_ = 0;
    bool rx_scheduled_ = false;
    Time line_free_at_ = 0;
    Kernel::EventId idle_event_ = 0;
    bool idle_scheduled_ = false;
    Time idle_at_ = 0;
    std::uint64_t rx_lost_ = 0;
    ErrorHook error_hook_;
};

/// A serial endpoint that keeps what it receives.
class MemorySerial : public SerialEndpoint {
  public:
    std::vector<std::pair<Time, std::uint8_t>> bytes;
    [[nodiscard]] std::vector<std::uint8_t> data() const;
    void on_byte_from_mcu(std::uint8_t byte, Time t, double baud) override;
};

}  // namespace sim
