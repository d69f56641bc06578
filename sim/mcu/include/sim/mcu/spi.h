/// An SPI (RM0383 section 20) as a full-duplex master: clock prescaler, data
/// and shift registers, 8/16-bit frames, LSB first, status flags, mode fault,
/// the interrupt request; the device on the bus is a sim::SpiDevice. Slave
/// mode, hardware CRC, I2S and DMA are not modelled (CRC and I2S registers
/// read back).
#pragma once

#include <cstdint>

#include "sim/devices.h"
#include "sim/kernel.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class Spi : public Peripheral {
  public:
    struct Pins {
        Pin nss, sck, miso, mosi;
    };
    /// Its pins carry it when they select function `af`.
    Spi(Kernel &k, IrqLine irq, Pins pins, int af);
    ~Spi() override;
    Spi(const Spi &) = delete;
    Spi &operator=(const Spi &) = delete;

    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;
    bool stable(std::uint32_t off, std::uint32_t &value) override;

    void attach(SpiDevice *device) { device_ = device; }
    /// SCK rate from its clock and the BR prescaler.
    [[nodiscard]] double sck_hz() const;
    /// Bytes clocked on the wire to the device so far.
    [[nodiscard]] std::uint64_t bytes_exchanged() const { return exchanged_; }

  private:
    [[nodiscard]] bool running() const;
    void start_frame();
    void frame_done();
    std::uint8_t wire_exchange(std::uint8_t mosi);
    void update_line();
    void drive_sck();

    Kernel &kernel_;
    IrqLine irq_;
    Pins pins_;
    int af_;
    SpiDevice *device_ = nullptr;
    std::uint32_t cr1_ = 0, cr2_ = 0, sr_ = 0, rx_ = 0, tx_ = 0, crcpr_ = 7;
    std::uint32_t i2scfgr_ = 0, i2spr_ = 2;
    bool tx_full_ = false, busy_ = false, sr_read_after_dr_ = false, dr_read_ = false;
    std::uint32_t shift_ = 0;
    bool last_mosi_bit_ = false;
    Kernel::EventId event_ = 0;
    std::uint64_t exchanged_ = 0;
};

}  // namespace sim
