/// Cortex-M4 instruction timing for an instruction engine: Thumb-2 code costed in core cycles
/// after the Cortex-M4 Technical Reference Manual's instruction timing tables (the processor's and
/// the FPU's), and the STM32F411 flash interface's ART accelerator (RM0383 3.4-3.5) that adds the
/// flash wait states to fetches and constant loads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::cm4 {

enum InsnFlag : std::uint16_t {
    kLoad = 1 << 0,         ///< reads memory (LDR*, LDM, POP, VLDR, VLDM, VPOP, LDREX, TBB/TBH ...)
    kStore = 1 << 1,        ///< writes memory (STR*, STM, PUSH, VSTR, VSTM, VPUSH, STREX)
    kWritesPc = 1 << 2,     ///< may change PC (branches, POP {pc}, LDR pc, MOV pc, TBB/TBH, ADD pc)
    kConditional = 1 << 3,  ///< conditional branch or an instruction inside an IT block
    kFp = 1 << 4,           ///< coprocessor 10/11 (any VFP instruction, VMRS/VMSR): CPACR decides
    kYield = 1 << 5,
    kWfi = 1 << 6,
    kWfe = 1 << 7,
    kUndefined = 1 << 8,  ///< not decodable as a Cortex-M4 instruction, or UDF
    kBkpt = 1 << 9,
    kSvc = 1 << 10,
    kSpecialReg = 1 << 11,  ///< MSR/MRS/CPS (PRIMASK, BASEPRI, CONTROL...): masks may change
    kBarrier = 1 << 12,     ///< DSB, DMB, ISB
    kDivide = 1 << 13,      ///< SDIV/UDIV: `cycles` holds a typical figure, the TRM gives 2-12
    kPcRelative = 1 << 14,  ///< a load from a literal pool ([PC, #imm]): `target` is its address
    kLink = 1 << 15,        ///< BL/BLX: the branch leaves its return address in LR
};

struct Insn {
    std::uint32_t addr = 0;
    std::uint8_t size = 0;     ///< 2 or 4
    std::uint8_t cycles = 0;   ///< issue cycles from the TRM (a taken branch's refill not included)
    std::uint8_t refill = 0;   ///< extra cycles when this instruction changes PC (the TRM's "P")
    std::uint8_t mem_ops = 0;  ///< memory transfers (LDM/STM/PUSH/POP: one per register)
    std::uint16_t flags = 0;
    /// A direct branch's destination (B, BL, CBZ/CBNZ), or a literal load's address (kPcRelative);
    /// 0 when the instruction has neither.
    std::uint32_t target = 0;
};

struct Block {
    std::uint32_t addr = 0, size = 0;
    std::uint32_t cycles = 0;  ///< sum of Insn::cycles (the not-taken path, no refill)
    std::vector<Insn> insns;
    /// Cycles from the block's start to the start of its k-th instruction (prefix sums; size
    /// insns.size()+1, the last one equal to `cycles`).
    std::vector<std::uint32_t> before;
    /// Index in `insns` of the n-th instruction that accesses memory (kLoad|kStore): where an
    /// MMIO access inside the block happened.
    std::vector<std::uint16_t> mem_insns;
    std::uint16_t flags = 0;  ///< OR of the instructions' flags

    /// The block's last instruction (the one that may change PC); the block is never empty.
    [[nodiscard]] const Insn &last() const { return insns.back(); }
};

/// Decodes Thumb-2 code with capstone (Cortex-M profile) and costs it. RAII around the capstone
/// handle; not copyable. decode() keeps no state between calls, but capstone's handle does:
/// one Decoder per thread.
class Decoder {
  public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    /// Decodes `code` (the bytes at `addr`, at most code.size() bytes: a translated block) into a
    /// Block. Stops at the first instruction that writes PC or cannot be decoded (that one is
    /// included; an undecodable one costs 0 cycles, its size read from its first halfword).
    /// `code` must not be empty.
    [[nodiscard]] Block decode(std::uint32_t addr, std::span<const std::uint8_t> code) const;

  private:
    std::size_t handle_ = 0;  // capstone's csh
};

/// The flash interface's ART accelerator (RM0383 3.4-3.5): prefetch buffer, 64-line x 128-bit
/// instruction cache, 8-line data cache, LATENCY wait states. fetch() returns the wait cycles
/// added by fetching [addr, addr+size) of flash code, given the FLASH_ACR bits (LATENCY, PRFTEN,
/// ICEN, DCEN, ICRST, DCRST) set by set_acr(); data_read() the same for a data load from flash
/// (literal pools, constant tables). The approximation is in this component's README.
class Art {
  public:
    static constexpr std::uint32_t kLineBytes = 16;
    static constexpr std::size_t kInsnLines = 64;
    static constexpr std::size_t kDataLines = 8;

    Art() { reset(); }
    /// FLASH_ACR as the core wrote it.
    void set_acr(std::uint32_t acr);
    [[nodiscard]] std::uint32_t acr() const { return acr_; }
    /// Wait cycles added to the fetch of [addr, addr+size) (size > 0) as one sequential run;
    /// flash addresses (0x08000000 or the alias at 0).
    std::uint32_t fetch(std::uint32_t addr, std::uint32_t size);
    /// Wait cycles added to a data read from flash at `addr` (within one 128-bit line).
    std::uint32_t data_read(std::uint32_t addr);
    /// Power-on state: FLASH_ACR 0, both caches and both buffers empty.
    void reset();

  private:
    /// A small fully associative cache of 128-bit flash lines with least-recently-used
    /// replacement; a table from line to way makes a hit one lookup.
    template <std::size_t N>
    struct Lines {
        Lines() : way_of(kFlashLines, 0) {}
        std::array<std::uint32_t, N> line{};
        std::array<std::uint64_t, N> used{};  // 0: the way is empty
        std::vector<std::uint8_t> way_of;     // per flash line: its way + 1, 0 when not cached
        std::uint64_t clock = 0;
        bool lookup(std::uint32_t l);  // touches a hit
        void insert(std::uint32_t l);  // replaces the least recently used way
        void clear();
    };

    /// Flash line numbers: 512 KiB of flash, at 0x08000000 or its alias at 0.
    static constexpr std::uint32_t kFlashBytes = 512 * 1024;
    static constexpr std::uint32_t kFlashLines = kFlashBytes / kLineBytes;
    static std::uint32_t line_of(std::uint32_t addr) {
        return (addr & (kFlashBytes - 1)) / kLineBytes;
    }

    static constexpr std::uint32_t kNone = 0xFFFFFFFFU;
    std::uint32_t acr_ = 0;
    std::uint32_t current_ = kNone;     // the line the instruction fetch reads from now
    std::uint32_t prefetched_ = kNone;  // the line the prefetch buffer holds
    Lines<kInsnLines> icache_;
    Lines<kDataLines> dcache_;
};

/// Exception entry, exit and tail-chaining in core cycles (TRM, "Exception handling", with
/// zero-wait-state memory); a lazily stacked FP context is not included.
inline constexpr std::uint32_t kExceptionEntryCycles = 12;
inline constexpr std::uint32_t kExceptionExitCycles = 10;
inline constexpr std::uint32_t kTailChainCycles = 6;

}  // namespace sim::cm4
