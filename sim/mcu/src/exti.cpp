// EXTI: edge detection, masks and pending bits of the external interrupt lines.
#include "sim/mcu/exti.h"

#include "sim/mcu/nvic.h"

namespace sim {

// Latches the selected edges of unmasked lines as pending bits and turns them into interrupt
// requests. A latched edge and a register write both go through update_lines, which works out
// every request afresh from the pending and mask registers. Reset clears those registers but
// leaves the marks for edges to be missed.
void Exti::reset() {
    imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
    update_lines();
}

void Exti::input(int line, bool high) {
    const std::uint32_t b = 1U << line;
    // One mark swallows one falling edge, even if ftsr_ does not select it; rising edges pass and
    // leave it set.
    if (!high && (missed_edges_ & b) != 0) {
        missed_edges_ &= ~b;
        return;  // the fault: this falling edge never reaches the edge detector
    }
    const bool edge = high ? (rtsr_ & b) != 0 : (ftsr_ & b) != 0;
    if (edge && (imr_ & b) != 0) {
        pr_ |= b;
        update_lines();
    }
}

void Exti::update_lines() {
    // Masking a pending line drops its request but keeps its bit, so unmasking raises it again. A
    // shared request stays up until none of its unmasked lines is pending.
    const std::uint32_t req = pr_ & imr_;
    for (int line = 0; line < 5; ++line) {
        irq_.single[line].set(((req >> line) & 1U) != 0);
    }
    irq_.lines_9_5.set((req & 0x03E0U) != 0);
    irq_.lines_15_10.set((req & 0xFC00U) != 0);
}

bool Exti::stable(std::uint32_t off, std::uint32_t &value) {
    value = read(off);  // no read has an effect; edges come at events and writes
    return true;
}

std::uint32_t Exti::read(std::uint32_t off) {
    switch (off) {
        case 0x00:
            return imr_;
        case 0x04:
            return emr_;
        case 0x08:
            return rtsr_;
        case 0x0C:
            return ftsr_;
        case 0x10:
            return swier_;
        case 0x14:
            return pr_;
        default:
            return 0;
    }
}

void Exti::write(std::uint32_t off, std::uint32_t value, std::uint32_t mask) {
    constexpr std::uint32_t kLines = 0x0067FFFFU;  // lines 0-18, 21, 22 on this part
    const std::uint32_t m = mask & kLines;
    switch (off) {
        case 0x00:
            imr_ = merge(imr_, value, m);
            break;
        case 0x04:
            emr_ = merge(emr_, value, m);
            break;
        case 0x08:
            rtsr_ = merge(rtsr_, value, m);
            break;
        case 0x0C:
            ftsr_ = merge(ftsr_, value, m);
            break;
        case 0x10: {
            const std::uint32_t rise = value & m & ~swier_;
            swier_ |= value & m;
            pr_ |= rise & imr_;
            break;
        }
        case 0x14: {
            const std::uint32_t clr = value & m;  // rc_w1
            pr_ &= ~clr;
            // With its software trigger bit cleared too, a later write of 1 there can pend the
            // line again.
            swier_ &= ~clr;
            break;
        }
        default:
            return;
    }
    update_lines();
}

}  // namespace sim
