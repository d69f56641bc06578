// Decoding and costing the image's translated blocks with capstone.
#include "sim/arm/blocks.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <stdexcept>

namespace sim::arm {

namespace {

// Turns the Thumb code of a translated block into a cost record: its core cycles, the refill owed
// if its last branch is taken, where its accesses fall and which registers form their addresses.
// Capstone walks the block first and supplies the operands, after which the cm4 decoder's timing
// replaces the cycle figures whenever it yields an instruction. The record goes into a cache keyed
// by the block's address, and decode returns a reference to that entry. Separately, hints scans
// whole functions for instructions the engine must treat specially. The spin hints have to be set
// before blocks are decoded, because the flash may already hold NOPs there.
int reg_number(unsigned r) {
    if (r >= ARM_REG_R0 && r <= ARM_REG_R12) {
        return static_cast<int>(r - ARM_REG_R0);
    }
    switch (r) {
        case ARM_REG_SP:
            return 13;
        case ARM_REG_LR:
            return 14;
        case ARM_REG_PC:
            return 15;
        default:
            return -1;
    }
}

// The FP extension's instructions share the leading v in capstone's mnemonics (vldr, vadd.f32,
// vpush), so one letter is enough and no list of ids has to be kept.
bool is_fp(const cs_insn &in) {
    const char *m = in.mnemonic;
    return m[0] == 'v';
}

// Core cycles of one instruction (Cortex-M4 TRM table 3-1, the common
// cases): 1 for data processing, 2 for a single load or store, 1 + N for
// LDM/STM/PUSH/POP, 2 to 12 for a division, 1 + refill for a branch.
unsigned cost(const cs_insn &in, unsigned &refill, unsigned &regs) {
    const cs_arm &a = in.detail->arm;
    refill = 0;
    regs = 0;
    switch (in.id) {
        case ARM_INS_LDM:
        case ARM_INS_STM:
        case ARM_INS_STMDB:
        case ARM_INS_LDMDB:
        case ARM_INS_PUSH:
        case ARM_INS_POP:
        case ARM_INS_VPUSH:
        case ARM_INS_VPOP:
        case ARM_INS_VLDMIA:
        case ARM_INS_VSTMDB:
        case ARM_INS_VSTMIA:
        case ARM_INS_VLDMDB: {
            // Every register operand counts as one transfer, and loading PC from the list also
            // costs a refill. PUSH {r4, lr} has two register operands and costs 1 + 2 = 3 cycles.
            for (unsigned i = 0; i < a.op_count; ++i) {
                if (a.operands[i].type == ARM_OP_REG) {
                    ++regs;
                    if (a.operands[i].reg == ARM_REG_PC) {
                        refill = 2;
                    }
                }
            }
            // These forms name their base register as an operand too. LDM r0!, {r1, r2} shows
            // three registers, one is taken off, and the cost is 1 + 2 = 3.
            if (in.id == ARM_INS_LDM || in.id == ARM_INS_STM || in.id == ARM_INS_LDMDB ||
                in.id == ARM_INS_STMDB) {
                --regs;  // the base register
            }
            return 1 + regs;
        }
        case ARM_INS_UDIV:
        case ARM_INS_SDIV:
            return 7;  // 2-12 by the operands' sizes: a middle figure
        case ARM_INS_B:
        case ARM_INS_BL:
        case ARM_INS_BX:
        case ARM_INS_BLX:
        case ARM_INS_CBZ:
        case ARM_INS_CBNZ:
        case ARM_INS_TBB:
        case ARM_INS_TBH:
            // The refill is handed back apart from the cost because a conditional branch pays it
            // when taken; on_block in the core decides that from the address of the next block.
            refill = 2;
            return in.id == ARM_INS_TBB || in.id == ARM_INS_TBH ? 2 : 1;
        case ARM_INS_VDIV:
        case ARM_INS_VSQRT:
            return 14;
        default:
            break;
    }
    bool mem = false;
    for (unsigned i = 0; i < a.op_count; ++i) {
        if (a.operands[i].type == ARM_OP_MEM) {
            mem = true;
        }
        // An instruction that writes PC as a plain operand, such as a load into PC, is a branch as
        // well and owes the refill.
        if (a.operands[i].type == ARM_OP_REG && a.operands[i].reg == ARM_REG_PC &&
            a.operands[i].access == CS_AC_WRITE) {
            refill = 2;
        }
    }
    if (mem) {
        // LDRD and STRD move two words, hence 1 + 2 cycles against 1 + 1 for a single transfer.
        const bool dual = in.id == ARM_INS_LDRD || in.id == ARM_INS_STRD;
        return dual ? 3 : 2;
    }
    return 1;
}

}  // namespace

// The span does not own the flash: the caller's buffer must outlive this object and keep its
// place. The direct table has one slot per halfword, the smallest step between Thumb instructions,
// so 512 KB of flash gives 262144 slots.
BlockCosts::BlockCosts(std::span<const std::uint8_t> flash, std::uint32_t base)
    : flash_(flash), base_(base), direct_(flash.size() / 2, nullptr) {
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) !=
        CS_ERR_OK) {
        throw std::runtime_error("sim::arm: capstone cannot decode Thumb-2");
    }
    // The operand details are off by default in capstone, and cost() and decode() read them
    // through in.detail for every instruction.
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    cs_ = h;
}

BlockCosts::~BlockCosts() {
    // cs_close takes the handle's address and clears it, so a local copy is passed.
    csh h = cs_;
    cs_close(&h);
}

const BlockCost &BlockCosts::decode(std::uint32_t addr, std::uint32_t size) {
    BlockCost b;
    b.addr = addr;
    b.size = size;
    b.fallthrough = addr;
    const auto h = static_cast<csh>(cs_);
    // Code outside the flash buffer is not decoded. Such a block keeps an empty operand list and
    // gets the one-cycle minimum at the end.
    if (addr >= base_ && addr - base_ < flash_.size()) {
        const std::uint8_t *code = flash_.data() + (addr - base_);
        std::size_t left = std::min<std::size_t>(size, flash_.size() - (addr - base_));
        std::uint64_t pc = addr;
        cs_insn *in = cs_malloc(h);
        while (left > 0 && cs_disasm_iter(h, &code, &left, &pc, in)) {
            unsigned refill = 0, regs = 0;
            const unsigned c = cost(*in, refill, regs);
            const cs_arm &a = in->detail->arm;
            for (unsigned i = 0; i < a.op_count; ++i) {
                if (a.operands[i].type != ARM_OP_MEM) {
                    continue;
                }
                MemOperand m;
                m.addr = static_cast<std::uint32_t>(in->address);
                m.base = reg_number(a.operands[i].mem.base);
                m.index = reg_number(a.operands[i].mem.index);
                m.disp = a.operands[i].mem.disp;
                m.lshift = a.operands[i].mem.lshift;
                m.subtract = a.operands[i].subtracted;
                b.mem.push_back(m);
                // Stack and literal accesses are left out of access_before because the n-th entry
                // has to match the n-th access that may reach a peripheral. The value is the cycle
                // count before this instruction, as c is added further down.
                if (m.base != 13 && m.base != 15) {
                    b.access_before.push_back(static_cast<std::uint16_t>(b.cycles));
                }
            }
            // Capstone gives these instructions a register list and no memory operand, so one is
            // built by hand for the search for a faulting instruction. PUSH and POP imply SP as
            // the base; the others name it as operand 0.
            if (regs > 0 &&
                (in->id == ARM_INS_PUSH || in->id == ARM_INS_POP || in->id == ARM_INS_LDM ||
                 in->id == ARM_INS_STM || in->id == ARM_INS_STMDB || in->id == ARM_INS_LDMDB)) {
                MemOperand m;
                m.addr = static_cast<std::uint32_t>(in->address);
                m.base = (in->id == ARM_INS_PUSH || in->id == ARM_INS_POP)
                             ? 13
                             : reg_number(a.operands[0].reg);
                m.pre_decrement_list =
                    in->id == ARM_INS_PUSH || in->id == ARM_INS_STMDB || in->id == ARM_INS_LDMDB;
                m.list = regs;
                b.mem.push_back(m);
                if (m.base != 13) {
                    b.access_before.push_back(static_cast<std::uint16_t>(b.cycles));
                }
            }
            if (b.fp_addr == 0 && is_fp(*in)) {
                b.fp_addr = static_cast<std::uint32_t>(in->address);
            }
            b.cycles += c;
            // Overwritten on each pass, so the last instruction's refill is what remains; a block
            // can branch nowhere but at its end.
            b.refill = refill;
            b.fallthrough = static_cast<std::uint32_t>(in->address) + in->size;
            if (in->id == ARM_INS_YIELD) {
                b.spin = true;
                break;  // the engine steps over it itself
            }
            if (in->id == ARM_INS_WFI) {
                break;
            }
        }
        cs_free(in, 1);
    }
    // The cycles after the Cortex-M4 TRM's tables (sim::cm4), up to and
    // including a spin-wait hint or WFI where the block stops for the engine.
    if (addr >= base_ && addr - base_ < flash_.size()) {
        const std::size_t off = addr - base_;
        const cm4::Block cb = decoder_.decode(
            addr, flash_.subspan(off, std::min<std::size_t>(size, flash_.size() - off)));
        std::size_t n = cb.insns.size();
        for (std::size_t k = 0; k < cb.insns.size(); ++k) {
            if ((cb.insns[k].flags & (cm4::kYield | cm4::kWfi)) != 0) {
                n = k + 1;
                break;
            }
        }
        if (n > 0) {
            // before[k] holds the cycles spent ahead of instruction k, so before[n] is the sum of
            // the first n instructions, the hint included.
            b.cycles = cb.before[n];
            const cm4::Insn &last = cb.insns[n - 1];
            b.refill = (last.flags & cm4::kWritesPc) != 0 ? last.refill : 0;
            b.fallthrough = last.addr + last.size;
            // Accesses that may reach a peripheral: where the TRM's costs put them.
            b.access_before.clear();
            for (std::size_t k = 0; k < n; ++k) {
                const cm4::Insn &in = cb.insns[k];
                if ((in.flags & (cm4::kLoad | cm4::kStore)) == 0 ||
                    (in.flags & cm4::kPcRelative) != 0) {
                    continue;
                }
                bool stack = false;
                // The cm4 record does not give the base register, so the stack accesses are
                // recognised by finding the same instruction address in the list capstone filled.
                for (const MemOperand &m : b.mem) {
                    stack = stack || (m.addr == in.addr && m.base == 13);
                }
                if (!stack) {
                    b.access_before.push_back(static_cast<std::uint16_t>(cb.before[k]));
                }
            }
        }
    }
    // A block of zero cycles would let a loop run without virtual time moving on.
    if (b.cycles == 0) {
        b.cycles = 1;
    }
    // The search finds the first hint at or after the block's start; it belongs to the block if it
    // lies before the fall-through address. With a block from 0x08000100 to 0x08000108, a hint at
    // 0x08000104 marks it and one at 0x08000108 does not.
    const auto hint = std::lower_bound(spin_hints_.begin(), spin_hints_.end(), addr);
    b.spin = b.spin || (hint != spin_hints_.end() && *hint < b.fallthrough);
    auto [it, inserted] = cache_.insert_or_assign(addr, std::move(b));
    (void)inserted;
    return it->second;
}

// Addresses come out in the order of the functions given, and twice where two symbols cover the
// same code. The caller sorts them, and drops duplicates where they matter.
std::vector<std::uint32_t> BlockCosts::hints(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> &functions, Hint kind) const {
    std::vector<std::uint32_t> out;
    const auto h = static_cast<csh>(cs_);
    cs_insn *in = cs_malloc(h);
    for (const auto &[start, len] : functions) {
        if (start < base_ || start - base_ >= flash_.size()) {
            continue;
        }
        const std::uint8_t *code = flash_.data() + (start - base_);
        std::size_t left = std::min<std::size_t>(len, flash_.size() - (start - base_));
        std::uint64_t pc = start;
        while (left > 0) {
            if (!cs_disasm_iter(h, &code, &left, &pc, in)) {
                // Data in the code (a literal pool): step over one halfword.
                code += 2;
                pc += 2;
                left = left >= 2 ? left - 2 : 0;
                continue;
            }
            const bool hit = kind == Hint::kFp    ? is_fp(*in)
                             : kind == Hint::kWfi ? in->id == ARM_INS_WFI
                                                  : in->id == ARM_INS_YIELD;
            if (hit) {
                out.push_back(static_cast<std::uint32_t>(in->address));
            }
        }
    }
    cs_free(in, 1);
    return out;
}

}  // namespace sim::arm
