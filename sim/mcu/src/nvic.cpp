// NVIC, SCB and SysTick registers of the System Control Space.
#include "sim/mcu/nvic.h"

namespace sim {

// Puts the registers held here back to their reset values and forgets pending, active and asserted
// interrupts along with the handler stack. ready_ can be set false directly because nothing is
// left pending. version_ is advanced rather than cleared, so a value read before the reset no
// longer matches afterwards.
void Nvic::reset() {
    enabled_ = pending_ = active_ = asserted_ = {};
    ready_ = false;
    ++version_;
    ip_ = {};
    depth_ = 0;
    entries_ = {};
    aircr_ = cpacr_ = vtor_ = scr_ = 0;
    ccr_ = 0x200;
    shpr_ = {};
    shcsr_ = 0;
    cfsr_ = hfsr_ = bfar_ = mmfar_ = 0;
    // The fourth word answers reads at 0x01C. write() has no case that changes it, so it keeps
    // this value until the next reset.
    systick_ = {0, 0, 0, 0x4000000U};
    plain_.clear();
}

// Returns the enabled, pending and not yet active interrupt with the lowest priority value, or -1
// if there is none. The priority of a handler already running is not considered here, so a result
// does not mean that the interrupt may preempt.
int Nvic::best_pending() const {
    const std::uint32_t c0 = pending_[0] & enabled_[0] & ~active_[0];
    const std::uint32_t c1 = pending_[1] & enabled_[1] & ~active_[1];
    const std::uint32_t c2 = pending_[2] & enabled_[2] & ~active_[2];
    const std::uint32_t any = c0 | c1 | c2;
    if (any == 0) {
        return -1;
    }
    // Both tests are needed because OR-ing the words can merge two candidates into one bit.
    // Interrupts 5 and 37 both sit at bit 5 of their words, so any has a single bit set while two
    // words are non-zero, and the priorities must still be compared.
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

// Moves an interrupt from pending to active and pushes it on the handler stack. The priority group
// is stored as it is at entry, so a later priority write does not alter the stacked value. depth_
// is the next free slot, which puts the running handler at depth_ - 1.
void Nvic::enter(int irq) {
    const auto n = static_cast<unsigned>(irq);
    const std::uint32_t m = 1U << (n % 32);
    pending_[n / 32] &= ~m;
    active_[n / 32] |= m;
    stack_irq_[depth_] = irq;
    stack_group_[depth_] = group_of(irq);
    ++depth_;
    ++entries_[n];
    refresh();
}

// Pops the innermost handler, so calls must pair with enter() in last-in, first-out order and
// depth_ must be above zero.
void Nvic::leave() {
    --depth_;
    const auto n = static_cast<unsigned>(stack_irq_[depth_]);
    const std::uint32_t m = 1U << (n % 32);
    active_[n / 32] &= ~m;
    // A level-type request that the handler did not silence pends again on return, so the handler
    // will be entered once more.
    pending_[n / 32] |= asserted_[n / 32] & m;
    refresh();
}

std::uint32_t Nvic::read(std::uint32_t off) {
    if (off >= 0x100 && off < 0x10C) {
        return enabled_[(off - 0x100) / 4];
    }
    // The set and clear registers are two views of the same bits, so reading either one gives the
    // enable state. The pending pair below works the same way.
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
            // The low field is the exception number, which is the interrupt number plus 16:
            // interrupt 37 reads as 53. It is 0 when no handler is running. The best pending
            // candidate goes into the field from bit 12 with the same offset.
            std::uint32_t icsr =
                depth_ == 0 ? 0U : 16U + static_cast<std::uint32_t>(stack_irq_[depth_ - 1]);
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
        case 0xD28:
            return cfsr_;
        case 0xD2C:
            return hfsr_;
        case 0xD34:
            return mmfar_;
        case 0xD38:
            return bfar_;
        case 0xD88:
            return cpacr_;
        default:
            break;
    }
    // Offsets without a case of their own behave as plain storage and return what was last written
    // to them.
    for (const auto &p : plain_) {
        if (p.first == off) {
            return p.second;
        }
    }
    return off == 0xF34 ? 0xC0000000U : 0U;  // FPCCR: lazy stacking on at reset
}

void Nvic::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    ++version_;  // a priority or the grouping may change too
    const std::uint32_t v = value & mask;
    if (off >= 0x100 && off < 0x10C) {
        enabled_[(off - 0x100) / 4] |= v;
        refresh();
        return;
    }
    if (off >= 0x180 && off < 0x18C) {
        enabled_[(off - 0x180) / 4] &= ~v;
        refresh();
        return;
    }
    if (off >= 0x200 && off < 0x20C) {
        pending_[(off - 0x200) / 4] |= v;
        refresh();
        return;
    }
    if (off >= 0x280 && off < 0x28C) {
        const std::size_t w = (off - 0x280) / 4;
        pending_[w] &= ~v;
        // A request line that is still asserted pends again at once.
        pending_[w] |= asserted_[w] & ~active_[w] & v;
        refresh();
        return;
    }
    if (off >= 0x300 && off < 0x30C) {
        return;  // IABR is read-only
    }
    if (off >= 0x400 && off < 0x400 + kNumIrqs) {
        const std::uint32_t n = off - 0x400;
        for (unsigned b = 0; b < 4; ++b) {
            // Only the bytes covered by the mask change, so a byte-wide store leaves the three
            // neighbouring priorities alone. A written 0x5F is kept as 0x50.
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
            // The table base is aligned to 512 bytes: with a full mask, writing 0x20000345 stores
            // 0x20000200.
            vtor_ = merge(vtor_, value, mask & 0xFFFFFE00U);
            return;
        case 0xD0C: {
            // The upper half starts out as the read value 0xFA05, which is not the key. A narrow
            // write that leaves out the upper half therefore fails the check below and changes
            // nothing.
            const std::uint32_t full = merge(0xFA050000U | aircr_, value, mask);
            if ((full >> 16) != 0x05FAU) {
                return;  // writes without the key are ignored
            }
            aircr_ = full & 0x700U;
            if ((full & (1U << 2)) != 0 && reset_request_) {
                reset_request_();  // SYSRESETREQ: the core resets the system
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
        case 0xD28:
            cfsr_ &= ~v;  // write one to clear
            return;
        case 0xD2C:
            hfsr_ &= ~v;
            return;
        case 0xD34:
            mmfar_ = merge(mmfar_, value, mask);
            return;
        case 0xD38:
            bfar_ = merge(bfar_, value, mask);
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
    for (auto &p : plain_) {
        if (p.first == off) {
            p.second = merge(p.second, value, mask);
            return;
        }
    }
    // The first write to an offset creates its entry; later ones find it in the loop above and
    // merge into it.
    plain_.emplace_back(off, value & mask);
}

}  // namespace sim
