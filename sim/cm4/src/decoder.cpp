// Thumb-2 decoded by capstone, costed after the Cortex-M4 TRM's instruction timing (processor
// and FPU tables, and its load/store pairing rules). The figures and the approximations are
// listed in this component's README.
#include <capstone/capstone.h>

#include <bit>
#include <memory>
#include <stdexcept>

#include "sim/cm4/timing.h"

namespace sim::cm4 {
namespace {

// Nominal pipeline refills ("P", 1-3 in the TRM): a direct branch is speculated from the decode
// stage; an indirect one waits for its register; a load to PC for the loaded word.
constexpr std::uint8_t kRefillDirect = 1;
constexpr std::uint8_t kRefillRegister = 2;
constexpr std::uint8_t kRefillLoad = 3;
// SDIV/UDIV terminate early after 2-12 cycles depending on the operands; the decoder cannot see
// them and charges the middle of the range (kDivide marks the instruction).
constexpr std::uint8_t kDivideCycles = 7;
constexpr std::uint8_t kFpDivideCycles = 14;  // VDIV, VSQRT
constexpr std::uint8_t kFpMacCycles = 3;      // VMLA/VMLS/VNMLA/VNMLS, VFMA/VFMS/VFNMA/VFNMS

// Bit n stands for Rn (SP 13, LR 14, PC 15); other registers are not tracked.
std::uint16_t reg_bit(int reg) {
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) {
        return static_cast<std::uint16_t>(1U << (reg - ARM_REG_R0));
    }
    switch (reg) {
        case ARM_REG_SP:
            return 1U << 13;
        case ARM_REG_LR:
            return 1U << 14;
        case ARM_REG_PC:
            return 1U << 15;
        default:
            return 0;
    }
}
constexpr std::uint16_t kPcBit = 1U << 15;

enum class Kind : std::uint8_t {
    kOther,         // data processing, hints, system
    kLoad,          // single load that can pipeline with a following load/store
    kLoadBlocking,  // single load with base update: not pipelined
    kStore,         // single store (nothing pipelines after it)
    kMultiple,      // LDM/STM/PUSH/POP/LDRD/STRD/VLDM/VSTM/VPUSH/VPOP/VLDR/VSTR
    kBranch,
};

// What the next instruction needs to know of the one before it (inside one block).
struct Prev {
    bool valid = false;
    Kind kind = Kind::kOther;
    bool narrow = false;  // a 16-bit encoding (an IT after it folds into it)
    bool data_processing = false;
    std::uint16_t written = 0;  // registers it wrote
};

struct Operands {
    const cs_arm &arm;
    [[nodiscard]] int count() const { return arm.op_count; }
    [[nodiscard]] const cs_arm_op &op(int i) const { return arm.operands[i]; }
    [[nodiscard]] bool is_reg(int i, int reg) const {
        return i < count() && op(i).type == ARM_OP_REG && op(i).reg == reg;
    }
    // Registers a memory operand's address is formed from.
    [[nodiscard]] std::uint16_t address_regs() const {
        std::uint16_t m = 0;
        for (int i = 0; i < count(); ++i) {
            if (op(i).type == ARM_OP_MEM) {
                m |= reg_bit(op(i).mem.base);
                m |= reg_bit(op(i).mem.index);
            }
        }
        return m;
    }
    [[nodiscard]] const cs_arm_op *mem() const {
        for (int i = 0; i < count(); ++i) {
            if (op(i).type == ARM_OP_MEM) {
                return &op(i);
            }
        }
        return nullptr;
    }
    // Registers the instruction writes, as capstone marks them; the first operand when it marks
    // none.
    [[nodiscard]] std::uint16_t written() const {
        std::uint16_t m = 0;
        for (int i = 0; i < count(); ++i) {
            if (op(i).type == ARM_OP_REG && (op(i).access & CS_AC_WRITE) != 0) {
                m |= reg_bit(op(i).reg);
            }
        }
        if (m == 0 && count() > 0 && op(0).type == ARM_OP_REG) {
            m = reg_bit(op(0).reg);
        }
        return m;
    }
    // Number of registers in a register list from operand `first` on; S registers count one,
    // D registers two (one transfer per word).
    [[nodiscard]] std::uint8_t list_words(int first, std::uint16_t *regs) const {
        unsigned n = 0;
        for (int i = first; i < count(); ++i) {
            if (op(i).type != ARM_OP_REG) {
                continue;
            }
            const int r = op(i).reg;
            n += (r >= ARM_REG_D0 && r <= ARM_REG_D31) ? 2U : 1U;
            *regs |= reg_bit(r);
        }
        return static_cast<std::uint8_t>(n);
    }
};

// Coprocessor 10/11 space (the FPU): 32-bit encodings 111x 11xx xxxx xxxx, xxxx 101x xxxx xxxx.
bool is_fp_encoding(const std::uint8_t *b, std::size_t size) {
    if (size != 4) {
        return false;
    }
    const unsigned hw1 = b[0] | (b[1] << 8U);
    const unsigned hw2 = b[2] | (b[3] << 8U);
    return (hw1 & 0xEC00U) == 0xEC00U && (hw2 & 0x0E00U) == 0x0A00U;
}

// A first halfword of 0b11101, 0b11110 or 0b11111 starts a 32-bit encoding.
std::uint8_t encoding_size(std::span<const std::uint8_t> code) {
    if (code.size() < 2) {
        return static_cast<std::uint8_t>(code.size());
    }
    const unsigned top = code[1] >> 3U;
    return (top >= 0x1DU && code.size() >= 4) ? 4 : 2;
}

struct Cost {
    std::uint8_t cycles = 1;
    std::uint8_t refill = 0;
    std::uint8_t mem_ops = 0;
    std::uint16_t flags = 0;
    Kind kind = Kind::kOther;
    bool data_processing = false;
    std::uint16_t written = 0;
    std::uint32_t target = 0;
};

// A single load or store: the TRM's pairing rules against the instruction before it.
void single_transfer(Cost &c, const Operands &ops, const Prev &prev, bool load, bool exclusive,
                     std::uint32_t addr) {
    const cs_arm_op *mem = ops.mem();
    const bool reg_offset = mem != nullptr && mem->mem.index != ARM_REG_INVALID;
    const std::uint16_t addr_regs = ops.address_regs();
    c.mem_ops = 1;
    c.flags |= load ? kLoad : kStore;
    c.written = load ? reg_bit(ops.op(0).reg) : 0;
    if (ops.arm.writeback && mem != nullptr) {
        c.written |= reg_bit(mem->mem.base);
    }
    if (load && ops.is_reg(0, ARM_REG_PC)) {
        // LDR pc blocks: two cycles for the load and a refill.
        c.cycles = 2;
        c.refill = kRefillLoad;
        c.flags |= kWritesPc;
        c.kind = Kind::kBranch;
        return;
    }
    if (mem != nullptr && mem->mem.base == ARM_REG_PC) {
        c.flags |= kPcRelative;
        // The literal is at Align(PC, 4) + imm, PC reading as the instruction's address + 4.
        const std::uint32_t pc = (addr + 4U) & ~3U;
        c.target = mem->subtracted ? pc - static_cast<std::uint32_t>(mem->mem.disp)
                                   : pc + static_cast<std::uint32_t>(mem->mem.disp);
    }
    const bool after_pipelined_load =
        prev.valid && prev.kind == Kind::kLoad && (prev.written & addr_regs) == 0;
    if (load || exclusive) {
        // Two cycles; a load or STREX right after a pipelinable load whose result it does not
        // address with overlaps it by one.
        c.cycles = after_pipelined_load ? 1 : 2;
        c.kind = (ops.arm.writeback) ? Kind::kLoadBlocking : Kind::kLoad;
    } else {
        // STR [Rn, #imm] is one cycle (the data phase overlaps the next instruction); with a
        // register offset two, one after a load.
        c.cycles = (!reg_offset || after_pipelined_load) ? 1 : 2;
        c.kind = Kind::kStore;
    }
    // No forwarding path from a data-processing result to the address generation.
    if (prev.valid && prev.data_processing && (prev.written & addr_regs) != 0) {
        ++c.cycles;
    }
}

Cost cost(const cs_insn &insn, const Prev &prev) {
    const Operands ops{insn.detail->arm};
    Cost c;
    std::uint16_t regs = 0;
    switch (insn.id) {
        // Loads and stores of one register.
        case ARM_INS_LDR:
        case ARM_INS_LDRB:
        case ARM_INS_LDRH:
        case ARM_INS_LDRSB:
        case ARM_INS_LDRSH:
        case ARM_INS_LDRT:
        case ARM_INS_LDRBT:
        case ARM_INS_LDRHT:
        case ARM_INS_LDRSBT:
        case ARM_INS_LDRSHT:
        case ARM_INS_LDREX:
        case ARM_INS_LDREXB:
        case ARM_INS_LDREXH:
            single_transfer(c, ops, prev, true, false, static_cast<std::uint32_t>(insn.address));
            break;
        case ARM_INS_STR:
        case ARM_INS_STRB:
        case ARM_INS_STRH:
        case ARM_INS_STRT:
        case ARM_INS_STRBT:
        case ARM_INS_STRHT:
            single_transfer(c, ops, prev, false, false, static_cast<std::uint32_t>(insn.address));
            break;
        case ARM_INS_STREX:
        case ARM_INS_STREXB:
        case ARM_INS_STREXH:
            single_transfer(c, ops, prev, false, true, static_cast<std::uint32_t>(insn.address));
            c.written = reg_bit(ops.op(0).reg);  // the status result
            break;
        case ARM_INS_PLD:
        case ARM_INS_PLI:
            c.cycles = 2;  // timed as a load, no transfer kept
            break;
        // Doubleword transfers: 1+N, never pipelined with their neighbours.
        case ARM_INS_LDRD:
        case ARM_INS_STRD:
            c.cycles = 3;
            c.mem_ops = 2;
            c.flags |= insn.id == ARM_INS_LDRD ? kLoad : kStore;
            c.kind = Kind::kMultiple;
            if (insn.id == ARM_INS_LDRD) {
                c.written = reg_bit(ops.op(0).reg) | reg_bit(ops.op(1).reg);
            }
            if (ops.arm.writeback && ops.mem() != nullptr) {
                c.written |= reg_bit(ops.mem()->mem.base);
            }
            if (ops.mem() != nullptr && ops.mem()->mem.base == ARM_REG_PC) {
                c.flags |= kPcRelative;
                const std::uint32_t pc = (static_cast<std::uint32_t>(insn.address) + 4U) & ~3U;
                c.target = pc + static_cast<std::uint32_t>(ops.mem()->mem.disp);
            }
            break;
        // Multiple transfers: 1+N, and a refill when PC is loaded.
        case ARM_INS_POP:
        case ARM_INS_PUSH:
        case ARM_INS_LDM:
        case ARM_INS_LDMDB:
        case ARM_INS_STM:
        case ARM_INS_STMDB: {
            const bool pushpop = insn.id == ARM_INS_POP || insn.id == ARM_INS_PUSH;
            const bool load =
                insn.id == ARM_INS_POP || insn.id == ARM_INS_LDM || insn.id == ARM_INS_LDMDB;
            c.mem_ops = ops.list_words(pushpop ? 0 : 1, &regs);
            c.cycles = static_cast<std::uint8_t>(1U + c.mem_ops);
            c.flags |= load ? kLoad : kStore;
            c.kind = Kind::kMultiple;
            if (load) {
                c.written = regs;
            }
            if (!pushpop && ops.arm.writeback) {
                c.written |= reg_bit(ops.op(0).reg);
            }
            if (load && (regs & kPcBit) != 0) {
                c.refill = kRefillLoad;
                c.flags |= kWritesPc;
                c.kind = Kind::kBranch;
            }
            break;
        }
        case ARM_INS_VLDMIA:
        case ARM_INS_VLDMDB:
        case ARM_INS_VPOP:
        case ARM_INS_VSTMIA:
        case ARM_INS_VSTMDB:
        case ARM_INS_VPUSH: {
            const bool pushpop = insn.id == ARM_INS_VPOP || insn.id == ARM_INS_VPUSH;
            const bool load =
                insn.id == ARM_INS_VLDMIA || insn.id == ARM_INS_VLDMDB || insn.id == ARM_INS_VPOP;
            c.mem_ops = ops.list_words(pushpop ? 0 : 1, &regs);
            c.cycles = static_cast<std::uint8_t>(1U + c.mem_ops);
            c.flags |= load ? kLoad : kStore;
            c.kind = Kind::kMultiple;
            if (!pushpop && ops.arm.writeback) {
                c.written = reg_bit(ops.op(0).reg);
            }
            break;
        }
        case ARM_INS_VLDR:
        case ARM_INS_VSTR: {
            const bool dbl = ops.count() > 0 && ops.op(0).type == ARM_OP_REG &&
                             ops.op(0).reg >= ARM_REG_D0 && ops.op(0).reg <= ARM_REG_D31;
            c.mem_ops = dbl ? 2 : 1;
            c.cycles = static_cast<std::uint8_t>(1U + c.mem_ops);
            c.flags |= insn.id == ARM_INS_VLDR ? kLoad : kStore;
            c.kind = Kind::kMultiple;
            if (ops.mem() != nullptr && ops.mem()->mem.base == ARM_REG_PC) {
                c.flags |= kPcRelative;
                const std::uint32_t pc = (static_cast<std::uint32_t>(insn.address) + 4U) & ~3U;
                const auto disp = static_cast<std::uint32_t>(ops.mem()->mem.disp);
                c.target = ops.mem()->subtracted ? pc - disp : pc + disp;
            }
            break;
        }
        // Branches.
        case ARM_INS_B:
        case ARM_INS_BL:
            c.refill = kRefillDirect;
            c.flags |= kWritesPc | (insn.id == ARM_INS_BL ? kLink : 0);
            c.kind = Kind::kBranch;
            if (ops.count() > 0 && ops.op(0).type == ARM_OP_IMM) {
                c.target = static_cast<std::uint32_t>(ops.op(0).imm);
            }
            if (insn.detail->arm.cc != ARM_CC_AL && insn.detail->arm.cc != ARM_CC_INVALID) {
                c.flags |= kConditional;
            }
            break;
        case ARM_INS_CBZ:
        case ARM_INS_CBNZ:
            c.refill = kRefillDirect;
            c.flags |= kWritesPc | kConditional;
            c.kind = Kind::kBranch;
            if (ops.count() > 1 && ops.op(1).type == ARM_OP_IMM) {
                c.target = static_cast<std::uint32_t>(ops.op(1).imm);
            }
            break;
        case ARM_INS_BX:
        case ARM_INS_BLX:
            c.refill = kRefillRegister;
            c.flags |= kWritesPc | (insn.id == ARM_INS_BLX ? kLink : 0);
            c.kind = Kind::kBranch;
            break;
        case ARM_INS_TBB:
        case ARM_INS_TBH:
            c.cycles = 2;
            c.refill = kRefillLoad;
            c.mem_ops = 1;
            c.flags |= kWritesPc | kLoad;
            c.kind = Kind::kBranch;
            break;
        // Multiply and divide.
        case ARM_INS_SDIV:
        case ARM_INS_UDIV:
            c.cycles = kDivideCycles;
            c.flags |= kDivide;
            c.data_processing = true;
            c.written = ops.written();
            break;
        // Hints, system, exceptions.
        case ARM_INS_NOP:
        case ARM_INS_SEV:
        case ARM_INS_HINT:
            break;
        case ARM_INS_YIELD:
            c.flags |= kYield;
            break;
        case ARM_INS_WFI:
            c.flags |= kWfi;  // 1+W: the engine adds the wait
            break;
        case ARM_INS_WFE:
            c.flags |= kWfe;
            break;
        case ARM_INS_IT:
            // Folded onto a preceding 16-bit instruction, otherwise one cycle.
            c.cycles = (prev.valid && prev.narrow) ? 0 : 1;
            break;
        case ARM_INS_DMB:
        case ARM_INS_DSB:
            c.flags |= kBarrier;  // 1+B, B at least 0
            break;
        case ARM_INS_ISB:
            c.cycles = 1 + kRefillRegister;  // 1+B, B at least a pipeline refill
            c.flags |= kBarrier;
            break;
        case ARM_INS_MRS:
            c.flags |= kSpecialReg;
            c.data_processing = true;
            c.written = ops.written();
            break;
        case ARM_INS_MSR:
        case ARM_INS_CPS:
            c.flags |= kSpecialReg;  // "1 or 2": the lower figure
            break;
        case ARM_INS_SVC:
            c.cycles = 0;  // the exception entry is the cost
            c.flags |= kSvc;
            break;
        case ARM_INS_BKPT:
            c.cycles = 0;
            c.flags |= kBkpt;
            break;
        case ARM_INS_UDF:
            c.cycles = 0;
            c.flags |= kUndefined;
            break;
        // FPU data processing (FPU chapter): one cycle unless listed.
        case ARM_INS_VDIV:
        case ARM_INS_VSQRT:
            c.cycles = kFpDivideCycles;
            break;
        case ARM_INS_VMLA:
        case ARM_INS_VMLS:
        case ARM_INS_VNMLA:
        case ARM_INS_VNMLS:
        case ARM_INS_VFMA:
        case ARM_INS_VFMS:
        case ARM_INS_VFNMA:
        case ARM_INS_VFNMS:
            c.cycles = kFpMacCycles;
            break;
        case ARM_INS_VMOV: {
            // Two core registers to or from two singles or a doubleword: two cycles.
            int core = 0;
            for (int i = 0; i < ops.count(); ++i) {
                core += (ops.op(i).type == ARM_OP_REG && reg_bit(ops.op(i).reg) != 0) ? 1 : 0;
            }
            c.cycles = core == 2 ? 2 : 1;
            c.data_processing = core != 0;
            c.written = ops.written();
            break;
        }
        default:
            // Data processing: ALU, shifts, moves, multiplies (and MAC, long, DSP), saturation,
            // packing, bit fields: one cycle, plus a refill when it writes PC (MOV pc, ADD pc).
            c.data_processing = true;
            c.written = ops.written();
            if ((insn.id == ARM_INS_MOV || insn.id == ARM_INS_ADD) && ops.is_reg(0, ARM_REG_PC)) {
                c.refill = kRefillRegister;
                c.flags |= kWritesPc;
                c.kind = Kind::kBranch;
                c.data_processing = false;
            }
            break;
    }
    return c;
}

struct InsnDeleter {
    void operator()(cs_insn *insn) const { cs_free(insn, 1); }
};

}  // namespace

Decoder::Decoder() {
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) !=
        CS_ERR_OK) {
        throw std::runtime_error("capstone: cannot open a Thumb M-profile disassembler");
    }
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    handle_ = h;
}

Decoder::~Decoder() {
    csh h = handle_;
    cs_close(&h);
}

Block Decoder::decode(std::uint32_t addr, std::span<const std::uint8_t> code) const {
    const csh h = handle_;
    const std::unique_ptr<cs_insn, InsnDeleter> insn(cs_malloc(h));
    Block block;
    block.addr = addr;
    block.before.push_back(0);
    Prev prev;
    unsigned it_left = 0;  // instructions still inside the current IT block
    std::size_t pos = 0;
    while (pos < code.size()) {
        const std::uint8_t *p = code.data() + pos;
        std::size_t left = code.size() - pos;
        std::uint64_t a = addr + pos;
        Insn out;
        out.addr = static_cast<std::uint32_t>(addr + pos);
        const bool ok = cs_disasm_iter(h, &p, &left, &a, insn.get());
        if (!ok) {
            out.size = encoding_size(code.subspan(pos));
            out.flags = kUndefined | (it_left > 0 ? kConditional : 0);
            block.insns.push_back(out);
            block.before.push_back(block.cycles);
            block.flags |= out.flags;
            pos += out.size;
            break;
        }
        out.size = static_cast<std::uint8_t>(insn->size);
        const Cost c = cost(*insn, prev);
        out.cycles = c.cycles;
        out.refill = c.refill;
        out.mem_ops = c.mem_ops;
        out.target = c.target;
        out.flags = c.flags;
        if (is_fp_encoding(code.data() + pos, out.size)) {
            out.flags |= kFp;
        }
        if (it_left > 0) {
            out.flags |= kConditional;
            --it_left;
        }
        if (insn->id == ARM_INS_IT) {
            // ITxyz: the mask's lowest set bit says how many instructions follow (1-4).
            const unsigned mask = code[pos] & 0xFU;
            it_left = 4U - static_cast<unsigned>(std::countr_zero(mask));
        }
        if ((out.flags & (kLoad | kStore)) != 0) {
            block.mem_insns.push_back(static_cast<std::uint16_t>(block.insns.size()));
        }
        block.insns.push_back(out);
        block.cycles += out.cycles;
        block.before.push_back(block.cycles);
        block.flags |= out.flags;
        pos += out.size;
        if ((out.flags & (kWritesPc | kUndefined)) != 0) {
            break;
        }
        prev.valid = true;
        prev.kind = c.kind;
        prev.narrow = out.size == 2;
        prev.data_processing = c.data_processing;
        prev.written = c.written;
    }
    block.size = static_cast<std::uint32_t>(pos);
    return block;
}

}  // namespace sim::cm4
