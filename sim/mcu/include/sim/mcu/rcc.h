/// Reset and clock control (RM0383 section 6): HSI, HSE (no crystal on this
/// board: never ready), the main PLL, the system clock switch, the AHB and APB
/// prescalers and the timer clocks, and each peripheral's enable and reset bit.
/// Peripherals are connected to their bus and bit by the wiring; the RCC
/// gives each its clock (rate and enable) and resets it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/kernel.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class Rcc : public Peripheral {
  public:
    /// PLL lock time after PLLON.
    static constexpr Time kPllLockTime = 50 * kUs;

    /// Where a peripheral's clock comes from: its bus, or the timer clock of
    /// an APB bus (twice PCLK when that bus is divided).
    enum class Bus { Ahb1, Ahb2, Apb1, Apb2, Apb1Timer, Apb2Timer };

    explicit Rcc(Kernel &k);
    ~Rcc() override;
    Rcc(const Rcc &) = delete;
    Rcc &operator=(const Rcc &) = delete;

    void reset() override;
    std::uint32_t read(std::uint32_t off) override;
    void write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) override;

    /// The peripheral's clock is enabled by bit `bit` of its bus's ENR, and
    /// it is reset by the same bit of the bus's RSTR.
    void connect(Bus bus, int bit, Peripheral &p);

    [[nodiscard]] double sysclk_hz() const { return sysclk_; }
    [[nodiscard]] double hclk_hz() const { return hclk_; }
    [[nodiscard]] double pclk1_hz() const { return pclk1_; }
    [[nodiscard]] double pclk2_hz() const { return pclk2_; }
    [[nodiscard]] double tim_apb1_hz() const { return tim1clk_; }
    [[nodiscard]] double tim_apb2_hz() const { return tim2clk_; }
    [[nodiscard]] bool pll_on() const { return (cr_ & (1U << 24)) != 0; }
    /// The system clock switch's status (RCC_CFGR SWS: 0 HSI, 1 HSE, 2 PLL).
    [[nodiscard]] unsigned sws() const { return (cfgr_ >> 2) & 3U; }

    /// The internal RC oscillator's error, as a fraction of its 16 MHz
    /// (-0.025: 2.5 % slow). Every clock derived from it moves.
    void set_hsi_error(double fraction);
    [[nodiscard]] double hsi_hz() const { return hsi_hz_; }

    /// RCC_CSR's reset flags (bits 31:25, as the register lays them out).
    /// A system reset keeps them and sets the flags of its cause; a
    /// power-on reset clears them first; RMVF clears them all.
    static constexpr std::uint32_t kBorRstf = 1U << 25, kPinRstf = 1U << 26, kPorRstf = 1U << 27,
                                   kSftRstf = 1U << 28, kIwdgRstf = 1U << 29;
    void set_reset_flags(std::uint32_t flags) { csr_ = (csr_ & 0x00FFFFFFU) | flags; }
    [[nodiscard]] std::uint32_t reset_flags() const { return csr_ & 0xFE000000U; }
    /// The LSI is on (LSION, or forced on by the IWDG).
    [[nodiscard]] bool lsi_on() const { return (csr_ & 1U) != 0 || lsi_forced_; }
    void force_lsi(bool on) { lsi_forced_ = on; }

    /// Called after any clock rate changed, and when the PLL goes on or off.
    void on_clocks_change(std::function<void()> listener) { listener_ = std::move(listener); }

  private:
    struct Gate {
        Bus bus;
        int bit;
        Peripheral *p;
    };
    void update_switch();
    void recompute_clocks();
    void update_gates();
    void reset_peripherals(Bus bus, std::uint32_t bits);
    [[nodiscard]] std::uint32_t enr(Bus bus) const;
    [[nodiscard]] double rate(Bus bus) const;

    Kernel &kernel_;
    std::vector<Gate> gates_;
    std::function<void()> listener_;
    std::uint32_t cr_ = 0, pllcfgr_ = 0, cfgr_ = 0, cir_ = 0;
    std::uint32_t ahb1rstr_ = 0, ahb2rstr_ = 0, apb1rstr_ = 0, apb2rstr_ = 0;
    std::uint32_t ahb1enr_ = 0, ahb2enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
    std::uint32_t ahb1lpenr_ = 0, ahb2lpenr_ = 0, apb1lpenr_ = 0, apb2lpenr_ = 0;
    std::uint32_t bdcr_ = 0, csr_ = 0, sscgr_ = 0, plli2scfgr_ = 0, dckcfgr_ = 0;
    Kernel::EventId pll_event_ = 0;
    bool pll_locking_ = false;
    bool lsi_forced_ = false;
    double hsi_hz_ = 16e6;
    double sysclk_ = 16e6, hclk_ = 16e6, pclk1_ = 16e6, pclk2_ = 16e6, tim1clk_ = 16e6,
           tim2clk_ = 16e6;
};

}  // namespace sim
