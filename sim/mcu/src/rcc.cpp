// RCC: oscillators, PLL, clock switch, prescalers, enable and reset bits.
#include "sim/mcu/rcc.h"

#include <array>
#include <cstdio>
#include <string>

namespace sim {

namespace {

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

constexpr double kHsiHz = 16e6;  // nominal; the part's own is hsi_hz_
constexpr double kHseHz = 25e6;  // no crystal is fitted: HSE never becomes ready

constexpr double kMHz = 1e6;

// The PLL's limits (RM0383 6.3.2): M 2-63 with the VCO input at 1-2 MHz, N
// 50-432 with the VCO output at 100-432 MHz, Q 2-15. Outside them the PLL
// is out of specification: the run stops.
void check_pll(std::uint32_t pllcfgr, double src_hz) {
    // M and Q are cut to six and four bits here, so their upper limits of 63 and 15 hold by
    // themselves and only the lower ones are tested below.
    const std::uint32_t m = pllcfgr & 0x3FU;
    const std::uint32_t n = (pllcfgr >> 6) & 0x1FFU;
    const std::uint32_t q = (pllcfgr >> 24) & 0xFU;
    char msg[200];
    msg[0] = 0;
    // M = 0 gives 0 Hz instead of a division by zero; the M < 2 test then reports it.
    const double in = m > 0 ? src_hz / m : 0.0;
    const double vco = in * n;
    // The first broken limit is the one reported. With a 16 MHz source, M 16 and N 192 give 1 MHz
    // in and 192 MHz out, which passes; M 8 and N 250 give 2 MHz in and 500 MHz out, which stops
    // at the VCO test.
    if (m < 2) {
        std::snprintf(msg, sizeof msg, "PLLM %u is not allowed (2-63)", m);
    } else if (in < 1 * kMHz || in > 2 * kMHz) {
        std::snprintf(msg, sizeof msg, "PLL VCO input %.6g MHz is outside 1-2 MHz (PLLM %u)",
                      in / kMHz, m);
    } else if (n < 50 || n > 432) {
        std::snprintf(msg, sizeof msg, "PLLN %u is outside 50-432", n);
    } else if (vco < 100 * kMHz || vco > 432 * kMHz) {
        std::snprintf(msg, sizeof msg, "PLL VCO %.6g MHz is outside 100-432 MHz (PLLN %u)",
                      vco / kMHz, n);
    } else if (q < 2) {
        std::snprintf(msg, sizeof msg, "PLLQ %u is not allowed (2-15)", q);
    }
    // An empty msg means every limit held; otherwise the fault leaves through the CR write that
    // set PLLON.
    if (msg[0] != 0) {
        throw McuFault(std::string("sim::Mcu: PLLON with ") + msg);
    }
}

}  // namespace

Rcc::Rcc(Kernel &k) : kernel_(k) {
    // Qualified, because a virtual call would not reach a derived class from a constructor anyway.
    // No gate is connected yet, so this only sets the registers and the clock figures.
    Rcc::reset();
}

Rcc::~Rcc() {
    // The kernel may outlive this MCU: take back the event that points here.
    if (pll_locking_) {
        kernel_.cancel(pll_event_);
    }
}

// Keeps a plain pointer, so p must stay alive for as long as this object may gate or reset it. The
// gates are updated at once so that a peripheral connected late still gets the present rate and
// enable state.
void Rcc::connect(Bus bus, int bit, Peripheral &p) {
    gates_.push_back(Gate{bus, bit, &p});
    update_gates();
}

// The fraction is relative to the nominal 16 MHz: 0.01 gives 16.16 MHz. A reset leaves it alone,
// since it belongs to the part and not to a register.
void Rcc::set_hsi_error(double fraction) {
    hsi_hz_ = kHsiHz * (1.0 + fraction);
    recompute_clocks();
}

void Rcc::reset() {
    // A lock event left over from before the reset could otherwise end a later PLL start too
    // early.
    if (pll_locking_) {
        kernel_.cancel(pll_event_);
        pll_locking_ = false;
    }
    cr_ = 0x00000083U;  // HSION, HSIRDY, HSITRIM = 16
    // M = 16, N = 192, P field 0 (divide by 2), Q = 4: from a 16 MHz HSI this would give 96 MHz
    // once the PLL is selected.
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
    // The reset flags are the reset's own business (set_reset_flags): what
    // the registers' reset leaves is LSI off and the flags as they were.
    csr_ &= 0xFE000000U;
    lsi_forced_ = false;
    sscgr_ = 0;
    plli2scfgr_ = 0x24003000U;
    dckcfgr_ = 0;
    // Comes last because it works from the registers set above: the system runs from HSI
    // undivided, and with the enable registers at 0 every connected peripheral's clock is gated
    // off.
    recompute_clocks();
}

std::uint32_t Rcc::read(std::uint32_t off) {
    switch (off) {
        case 0x00:
            return cr_;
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
            // LSIRDY follows LSION (the LSI starts within a few tens of µs;
            // the model takes it as ready at once, as the HSI).
            return csr_ | (lsi_on() ? 2U : 0U);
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

// The constant in each case limits the write to the bits that software may change; mask further
// limits it to the bits this access carries. Registers that feed the clocks, gates or resets pass
// the change on before returning.
void Rcc::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    switch (off) {
        case 0x00: {
            // The ready bits are left out of the mask: they are derived below and cannot be
            // written.
            std::uint32_t nv = merge(cr_, value, mask & 0x050D00F9U);
            const unsigned sws = (cfgr_ >> 2) & 3U;
            const bool pll_src_hse = (pllcfgr_ & (1U << 22)) != 0;
            // The running system clock cannot be switched off.
            if (sws == 0 || (sws == 2 && !pll_src_hse)) {
                nv |= kHsiOn;
            }
            if (sws == 2) {
                nv |= kPllOn;
            }
            if ((cr_ & kHseOn) != 0) {
                nv = (nv & ~kHseByp) | (cr_ & kHseByp);  // HSEBYP only while HSE is off
            }
            // Must be taken before cr_ is overwritten: starting and stopping the PLL both act on
            // the change of PLLON, not on its level.
            const bool pll_was_on = (cr_ & kPllOn) != 0;
            cr_ = nv;
            // HSI starts within a couple of µs; taken as immediate.
            cr_ = (cr_ & kHsiOn) != 0 ? (cr_ | kHsiRdy) : (cr_ & ~kHsiRdy);
            cr_ &= ~kHseRdy;  // no crystal, no external clock
            cr_ = (cr_ & kPllI2sOn) != 0 ? (cr_ | kPllI2sRdy) : (cr_ & ~kPllI2sRdy);
            const bool pll_on = (cr_ & kPllOn) != 0;
            if (pll_on && !pll_was_on) {
                // Tested after HSIRDY was updated above, so one write that sets HSION and PLLON
                // together finds its source ready. With HSE as the source no lock is scheduled,
                // and PLLRDY stays 0.
                const bool src_ready = pll_src_hse ? (cr_ & kHseRdy) != 0 : (cr_ & kHsiRdy) != 0;
                // The limits are checked against the nominal HSI. M = 16 gives exactly 1 MHz, the
                // lower limit, so an HSI running slightly slow would fault if its real frequency
                // were used.
                check_pll(pllcfgr_, pll_src_hse ? kHseHz : kHsiHz);
                if (src_ready) {
                    pll_locking_ = true;
                    pll_event_ = kernel_.after(kPllLockTime, [this] {
                        // The event is spent from here on, so the flag falls first; reset and the
                        // destructor cancel only while it is set.
                        pll_locking_ = false;
                        if ((cr_ & kPllOn) != 0) {
                            cr_ |= kPllRdy;
                            // Firmware may have selected the PLL in SW before it was locked; the
                            // switch waiting for PLLRDY completes here.
                            update_switch();
                        }
                    });
                }
            } else if (!pll_on && pll_was_on) {
                // Switched off before it locked: the pending event must not set PLLRDY for a later
                // start.
                if (pll_locking_) {
                    kernel_.cancel(pll_event_);
                    pll_locking_ = false;
                }
                cr_ &= ~kPllRdy;
            }
            update_switch();
            // Turning the PLL on or off need not change any clock rate, in which case
            // recompute_clocks does not call the listener.
            if (pll_on != pll_was_on && listener_) {
                listener_();  // the regulator scale follows the PLL
            }
            return;
        }
        case 0x04:
            if ((cr_ & kPllOn) == 0) {  // the PLL is configured only while it is off
                pllcfgr_ = merge(pllcfgr_, value, mask & 0x0F437FFFU);
                recompute_clocks();
            }
            return;
        case 0x08:
            // The mask leaves out SWS (bits 2-3), which only update_switch sets, once the
            // requested source is ready.
            cfgr_ = merge(cfgr_, value, mask & 0xFFFFFCF3U);
            update_switch();
            return;
        case 0x0C:
            cir_ = merge(cir_, value, mask & 0x00003F00U);
            return;
        case 0x10:
            ahb1rstr_ = merge(ahb1rstr_, value, mask & 0x0020109FU);
            // Acts on the whole merged register, so a peripheral whose bit stays 1 is reset again
            // by each write here. Clearing a bit calls nothing.
            reset_peripherals(Bus::Ahb1, ahb1rstr_);
            return;
        case 0x14:
            ahb2rstr_ = merge(ahb2rstr_, value, mask & 0x80U);
            reset_peripherals(Bus::Ahb2, ahb2rstr_);
            return;
        case 0x20:
            apb1rstr_ = merge(apb1rstr_, value, mask & 0x10E2C80FU);
            reset_peripherals(Bus::Apb1, apb1rstr_);
            return;
        case 0x24:
            apb2rstr_ = merge(apb2rstr_, value, mask & 0x00177931U);
            reset_peripherals(Bus::Apb2, apb2rstr_);
            return;
        case 0x30:
            ahb1enr_ = merge(ahb1enr_, value, mask & 0x0060109FU);
            update_gates();
            return;
        case 0x34:
            ahb2enr_ = merge(ahb2enr_, value, mask & 0x80U);
            update_gates();
            return;
        case 0x40:
            apb1enr_ = merge(apb1enr_, value, mask & 0x10E2C80FU);
            update_gates();
            return;
        case 0x44:
            apb2enr_ = merge(apb2enr_, value, mask & 0x00177931U);
            update_gates();
            return;
        case 0x50:
            // The low-power enables are stored and read back only; update_gates looks at the ENR
            // registers alone.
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
            csr_ = merge(csr_, value, mask & 0x00000001U);  // LSION
            // RMVF is an action and is not stored, so it never reads back as 1 from this write.
            // The mask test keeps a narrow access that does not carry bit 24 from clearing the
            // flags.
            if ((value & mask & (1U << 24)) != 0) {
                csr_ &= 0x00FFFFFFU;  // RMVF: every reset flag cleared
            }
            return;
        case 0x80:
            sscgr_ = merge(sscgr_, value, mask);
            return;
        case 0x84:
            plli2scfgr_ = merge(plli2scfgr_, value, mask);
            return;
        case 0x8C:
            dckcfgr_ = merge(dckcfgr_, value, mask & (1U << 24));
            // Bit 24 (TIMPRE) changes the timer clocks without touching the bus clocks.
            recompute_clocks();
            return;
        default:
            return;
    }
}

// Timers have a bus value of their own because their rate differs from PCLK, yet they share the
// enable register of their APB bus.
std::uint32_t Rcc::enr(Bus bus) const {
    switch (bus) {
        case Bus::Ahb1:
            return ahb1enr_;
        case Bus::Ahb2:
            return ahb2enr_;
        case Bus::Apb1:
        case Bus::Apb1Timer:
            return apb1enr_;
        case Bus::Apb2:
        case Bus::Apb2Timer:
            return apb2enr_;
    }
    return 0;
}

double Rcc::rate(Bus bus) const {
    switch (bus) {
        case Bus::Ahb1:
        case Bus::Ahb2:
            return hclk_;
        case Bus::Apb1:
            return pclk1_;
        case Bus::Apb2:
            return pclk2_;
        case Bus::Apb1Timer:
            return tim1clk_;
        case Bus::Apb2Timer:
            return tim2clk_;
    }
    return 0;
}

// Hands every connected peripheral its present rate and enable bit. Any change to an ENR register
// or to a rate has to end here, or the peripherals go on with the old clock.
void Rcc::update_gates() {
    for (const Gate &g : gates_) {
        g.p->clock().set(rate(g.bus), ((enr(g.bus) >> g.bit) & 1U) != 0);
    }
}

void Rcc::reset_peripherals(Bus bus, std::uint32_t bits) {
    // A peripheral is held in reset while its bit is 1: its registers return
    // to their reset values.
    for (const Gate &g : gates_) {
        // Callers pass only the plain bus; the timers on an APB bus are matched here since their
        // reset bits sit in the same register.
        const bool same_bus = g.bus == bus || (bus == Bus::Apb1 && g.bus == Bus::Apb1Timer) ||
                              (bus == Bus::Apb2 && g.bus == Bus::Apb2Timer);
        if (same_bus && ((bits >> g.bit) & 1U) != 0) {
            g.p->reset();
        }
    }
}

// Carries the request in SW over to SWS, but only when the source is ready. Otherwise SWS keeps
// its value and the system stays on its old clock until a later call finds the source ready.
void Rcc::update_switch() {
    const unsigned sw = cfgr_ & 3U;
    bool ready = false;
    switch (sw) {
        case 0:
            ready = (cr_ & kHsiRdy) != 0;
            break;
        case 1:
            ready = (cr_ & kHseRdy) != 0;
            break;
        case 2:
            ready = (cr_ & kPllRdy) != 0;
            break;
        default:
            break;  // not allowed: the switch stays where it is
    }
    if (ready) {
        cfgr_ = (cfgr_ & ~0xCU) | (sw << 2);
    }
    // Needed even when the switch did not move, since a CFGR write may have changed only the
    // prescalers.
    recompute_clocks();
}

// Derives every rate from the registers, SWS and not SW choosing the source. Example: HSI at 16
// MHz, HPRE 9 (divide by 4) and PPRE1 5 (divide by 4) give HCLK 4 MHz, PCLK1 1 MHz and, with
// TIMPRE 0, an APB1 timer clock of 2 MHz.
void Rcc::recompute_clocks() {
    const unsigned sws = (cfgr_ >> 2) & 3U;
    double sys = hsi_hz_;
    if (sws == 1) {
        sys = kHseHz;
    } else if (sws == 2) {
        const double src = (pllcfgr_ & (1U << 22)) != 0 ? kHseHz : hsi_hz_;
        const double m = pllcfgr_ & 0x3FU;
        const double n = (pllcfgr_ >> 6) & 0x1FFU;
        // The P field codes the even divisors 2, 4, 6 and 8 as 0 to 3.
        const double p = 2.0 * (((pllcfgr_ >> 16) & 3U) + 1);
        sys = m > 0 ? src / m * n / p : 0.0;
    }
    const unsigned hpre = (cfgr_ >> 4) & 0xFU;
    static constexpr std::array<double, 8> kAhbDiv{2, 4, 8, 16, 64, 128, 256, 512};
    // HPRE below 8 means undivided; 8 to 15 index the table, which has no divide by 32.
    const double hclk = hpre < 8 ? sys : sys / kAhbDiv[hpre - 8];
    const unsigned ppre1 = (cfgr_ >> 10) & 7U;
    const unsigned ppre2 = (cfgr_ >> 13) & 7U;
    // PPRE below 4 means undivided; 4 to 7 give 2, 4, 8 and 16.
    const double div1 = ppre1 < 4 ? 1.0 : static_cast<double>(2U << (ppre1 - 4));
    const double div2 = ppre2 < 4 ? 1.0 : static_cast<double>(2U << (ppre2 - 4));
    const double pclk1 = hclk / div1;
    const double pclk2 = hclk / div2;
    const bool timpre = (dckcfgr_ & (1U << 24)) != 0;
    // With HCLK at 96 MHz and an APB divisor of 4, PCLK is 24 MHz: the timers get 48 MHz with
    // TIMPRE 0 and 96 MHz with TIMPRE 1.
    auto timer_clock = [&](double div, double pclk) {
        if (timpre) {
            return div <= 2.0 ? hclk : 4.0 * pclk;
        }
        return div == 1.0 ? pclk : 2.0 * pclk;
    };
    const double tim1 = timer_clock(div1, pclk1);
    const double tim2 = timer_clock(div2, pclk2);
    // Compared before the members are overwritten. Exact comparison of doubles works because
    // unchanged inputs repeat the same arithmetic and give the same values.
    const bool changed = sys != sysclk_ || hclk != hclk_ || pclk1 != pclk1_ || pclk2 != pclk2_ ||
                         tim1 != tim1clk_ || tim2 != tim2clk_;
    sysclk_ = sys;
    hclk_ = hclk;
    pclk1_ = pclk1;
    pclk2_ = pclk2;
    tim1clk_ = tim1;
    tim2clk_ = tim2;
    update_gates();  // a timer counts so far at its old clock, on at the new
    // Called last, so the listener finds the new rates in place and the peripherals already on
    // them.
    if (changed && listener_) {
        listener_();
    }
}

}  // namespace sim
