// The Thumb-2 decoder's costs: single instructions against the TRM's table, the pairing rules
// inside a block, and the block's shape (prefix sums, memory instructions, where it stops).
// Encodings assembled with arm-none-eabi-as for -mcpu=cortex-m4 -mfpu=fpv4-sp-d16.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cm4/timing.h"

namespace cm4_test {
namespace {

using namespace sim::cm4;

// Feeds assembled Thumb-2 halfwords to the decoder and checks the block it returns. code() lays
// the halfwords out as memory bytes, and decode() takes them with the address they would run at,
// which PC-relative targets depend on. Two tables cover costs: one instruction per block for the
// base cost, then short sequences where a neighbour changes it. The remaining tests check the
// block itself: which instructions carry a condition, how costs and flags add up, and where
// decoding stops.
constexpr std::uint32_t kBase = 0x08000000;

// Halfwords as the disassembly prints them, to little-endian bytes.
std::vector<std::uint8_t> code(const std::vector<std::uint16_t> &halfwords) {
    // A 32-bit instruction is two halfwords, first one first, each little-endian on its own:
    // 0xeb01, 0x00c2 becomes 01 eb c2 00. Swapping it as one 32-bit word would put the second
    // halfword first.
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t h : halfwords) {
        bytes.push_back(static_cast<std::uint8_t>(h & 0xFFU));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
    }
    return bytes;
}

struct Case {
    const char *text;
    std::vector<std::uint16_t> halfwords;
    // Literal loads round the PC down to a word: at 0x2a, "ldr r0, [pc, #8]" reads the PC as 0x2e,
    // aligns it to 0x2c and gets target 0x34. Branches do not round: the BEQ at 0x4e goes to 0x4e
    // + 4 + 4 = 0x56.
    std::uint32_t offset;  // the instruction's address from kBase (targets depend on it)
    // The refill is kept apart from the cycles, since it is paid only when the branch is taken.
    // "pop {r4, pc}" has 1 + 2 = 3 cycles, a refill of 3 and 2 memory operations; a doubleword
    // register counts as two transfers.
    unsigned cycles, refill, mem_ops;
    std::uint16_t flags;
    // Also 0 when the destination is known only at run time, as for BX, POP {pc} and the table
    // branches. Because 0 is taken, no row can expect a target of exactly kBase.
    std::uint32_t target;  // from kBase; 0: none
};

TEST(Cm4Decoder, SingleInstructionsCostWhatTheTrmTablesSay) {
    constexpr auto L = kLoad, S = kStore, P = kWritesPc, C = kConditional;
    // Each row stands alone in its block, so these are costs with no neighbour to pair with. SVC,
    // BKPT and UDF expect 0 cycles.
    const std::vector<Case> cases = {
        // Data processing, multiply (single-cycle MAC on the M4), divide.
        {"adds r0, r1, r2", {0x1888}, 0x00, 1, 0, 0, 0, 0},
        {"add.w r0, r1, r2, lsl #3", {0xeb01, 0x00c2}, 0x02, 1, 0, 0, 0, 0},
        {"mov r0, r1", {0x4608}, 0x06, 1, 0, 0, 0, 0},
        {"mul.w r0, r1, r0", {0xfb01, 0xf000}, 0x08, 1, 0, 0, 0, 0},
        {"mla r0, r1, r2, r3", {0xfb01, 0x3002}, 0x0c, 1, 0, 0, 0, 0},
        {"umull r0, r1, r2, r3", {0xfba2, 0x0103}, 0x10, 1, 0, 0, 0, 0},
        {"sdiv r0, r1, r2", {0xfb91, 0xf0f2}, 0x14, 7, 0, 0, kDivide, 0},
        {"udiv r0, r1, r2", {0xfbb1, 0xf0f2}, 0x18, 7, 0, 0, kDivide, 0},
        // Single loads and stores.
        {"ldr r0, [r1, #4]", {0x6848}, 0x1c, 2, 0, 1, L, 0},
        {"ldr.w r0, [r1, r2]", {0xf851, 0x0002}, 0x1e, 2, 0, 1, L, 0},
        {"ldrb r0, [r1]", {0x7808}, 0x22, 2, 0, 1, L, 0},
        {"ldrh r0, [r1, #2]", {0x8848}, 0x24, 2, 0, 1, L, 0},
        {"ldrsh.w r0, [r1, #2]", {0xf9b1, 0x0002}, 0x26, 2, 0, 1, L, 0},
        {"ldr r0, [pc, #8]", {0x4802}, 0x2a, 2, 0, 1, L | kPcRelative, 0x34},
        {"str r0, [r1, #4]", {0x6048}, 0x2c, 1, 0, 1, S, 0},
        {"str r0, [r1, r2]", {0x5088}, 0x2e, 2, 0, 1, S, 0},
        {"strb r0, [r1]", {0x7008}, 0x30, 1, 0, 1, S, 0},
        {"ldrd r0, r1, [r2]", {0xe9d2, 0x0100}, 0x32, 3, 0, 2, L, 0},
        {"strd r0, r1, [r2, #8]", {0xe9c2, 0x0102}, 0x36, 3, 0, 2, S, 0},
        {"ldr.w r0, [r1], #4", {0xf851, 0x0b04}, 0x3a, 2, 0, 1, L, 0},
        {"ldrex r0, [r1]", {0xe851, 0x0f00}, 0xd8, 2, 0, 1, L, 0},
        {"strex r2, r0, [r1]", {0xe841, 0x0200}, 0xdc, 2, 0, 1, S, 0},
        // Multiple transfers: 1+N, and P when PC is loaded.
        {"push {r4, r5, r6, lr}", {0xb570}, 0x3e, 5, 0, 4, S, 0},
        {"pop {r4, r5}", {0xbc30}, 0x40, 3, 0, 2, L, 0},
        {"pop {r4, pc}", {0xbd10}, 0x42, 3, 3, 2, L | P, 0},
        {"ldmia r0!, {r1, r2, r3}", {0xc80e}, 0x44, 4, 0, 3, L, 0},
        {"stmia r0!, {r1, r2}", {0xc006}, 0x46, 3, 0, 2, S, 0},
        {"ldr.w pc, [sp], #4", {0xf85d, 0xfb04}, 0x48, 2, 3, 1, L | P, 0},
        // Branches: 1+P taken, 1 not taken.
        {"b.n", {0xe002}, 0x4c, 1, 1, 0, P, 0x54},
        {"beq.n", {0xd002}, 0x4e, 1, 1, 0, P | C, 0x56},
        {"bl", {0xf000, 0xf830}, 0x50, 1, 1, 0, P | kLink, 0xb4},
        {"bx lr", {0x4770}, 0x54, 1, 2, 0, P, 0},
        {"blx r3", {0x4798}, 0x56, 1, 2, 0, P | kLink, 0},
        {"cbz r0", {0xb110}, 0x58, 1, 1, 0, P | C, 0x60},
        {"tbb [pc, r0]", {0xe8df, 0xf000}, 0x5a, 2, 3, 1, L | P, 0},
        {"tbh [pc, r0, lsl #1]", {0xe8df, 0xf010}, 0x5e, 2, 3, 1, L | P, 0},
        {"mov pc, lr", {0x46f7}, 0x62, 1, 2, 0, P, 0},
        {"add pc, r1", {0x448f}, 0x64, 1, 2, 0, P, 0},
        // Hints, barriers, system, exceptions.
        {"it eq (first in its block: not folded)", {0xbf08}, 0x66, 1, 0, 0, 0, 0},
        {"yield", {0xbf10}, 0x70, 1, 0, 0, kYield, 0},
        {"wfi", {0xbf30}, 0x72, 1, 0, 0, kWfi, 0},
        {"wfe", {0xbf20}, 0x74, 1, 0, 0, kWfe, 0},
        {"nop", {0xbf00}, 0x76, 1, 0, 0, 0, 0},
        {"dmb sy", {0xf3bf, 0x8f5f}, 0x78, 1, 0, 0, kBarrier, 0},
        {"dsb sy", {0xf3bf, 0x8f4f}, 0x7c, 1, 0, 0, kBarrier, 0},
        {"isb sy", {0xf3bf, 0x8f6f}, 0x80, 3, 0, 0, kBarrier, 0},
        {"svc 1", {0xdf01}, 0x84, 0, 0, 0, kSvc, 0},
        {"bkpt 0", {0xbe00}, 0x86, 0, 0, 0, kBkpt, 0},
        {"udf #0", {0xde00}, 0x88, 0, 0, 0, kUndefined, 0},
        {"mrs r0, PRIMASK", {0xf3ef, 0x8010}, 0x8a, 1, 0, 0, kSpecialReg, 0},
        {"msr BASEPRI, r0", {0xf380, 0x8811}, 0x8e, 1, 0, 0, kSpecialReg, 0},
        {"cpsid i", {0xb672}, 0x92, 1, 0, 0, kSpecialReg, 0},
        // The FPU (coprocessors 10 and 11).
        {"vadd.f32", {0xee30, 0x0a81}, 0x94, 1, 0, 0, kFp, 0},
        {"vmul.f32", {0xee20, 0x0a81}, 0x98, 1, 0, 0, kFp, 0},
        {"vmla.f32", {0xee00, 0x0a81}, 0x9c, 3, 0, 0, kFp, 0},
        {"vfma.f32", {0xeea0, 0x0a81}, 0xa0, 3, 0, 0, kFp, 0},
        {"vdiv.f32", {0xee80, 0x0a81}, 0xa4, 14, 0, 0, kFp, 0},
        {"vsqrt.f32", {0xeeb1, 0x0ae0}, 0xa8, 14, 0, 0, kFp, 0},
        {"vldr s0, [r0, #4]", {0xed90, 0x0a01}, 0xac, 2, 0, 1, kFp | L, 0},
        {"vstr s0, [r0]", {0xed80, 0x0a00}, 0xb0, 2, 0, 1, kFp | S, 0},
        {"vldr d0, [r0]", {0xed90, 0x0b00}, 0xb4, 3, 0, 2, kFp | L, 0},
        {"vpush {s16-s19}", {0xed2d, 0x8a04}, 0xb8, 5, 0, 4, kFp | S, 0},
        {"vpop {d8-d9}", {0xecbd, 0x8b04}, 0xbc, 5, 0, 4, kFp | L, 0},
        {"vldmia r0!, {s0-s2}", {0xecb0, 0x0a03}, 0xc0, 4, 0, 3, kFp | L, 0},
        {"vmov s0, r0", {0xee00, 0x0a10}, 0xc4, 1, 0, 0, kFp, 0},
        {"vmov r0, r1, d0", {0xec51, 0x0b10}, 0xc8, 2, 0, 0, kFp, 0},
        {"vmrs APSR_nzcv, fpscr (PC field, not a branch)", {0xeef1, 0xfa10}, 0xcc, 1, 0, 0, kFp, 0},
        {"vmsr fpscr, r0", {0xeee1, 0x0a10}, 0xd0, 1, 0, 0, kFp, 0},
        {"vcvt.s32.f32", {0xeebd, 0x0ac0}, 0xd4, 1, 0, 0, kFp, 0},
        {"vldr s0, [pc, #8]", {0xed9f, 0x0a02}, 0xe0, 2, 0, 1, kFp | L | kPcRelative, 0xec},
    };
    // Shared by all the rows, so it also shows that nothing leaks between calls: the lone IT
    // leaves its block open, yet the YIELD decoded next must not be flagged conditional.
    const Decoder decoder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::uint8_t> bytes = code(c.halfwords);
        const Block b = decoder.decode(kBase + c.offset, bytes);
        // The bytes hold one instruction, so a count other than 1 means its length was misread;
        // stopping here also protects the index below.
        ASSERT_EQ(b.insns.size(), 1U);
        const Insn &i = b.insns[0];
        EXPECT_EQ(i.addr, kBase + c.offset);
        EXPECT_EQ(i.size, bytes.size());
        EXPECT_EQ(i.cycles, c.cycles);
        EXPECT_EQ(i.refill, c.refill);
        EXPECT_EQ(i.mem_ops, c.mem_ops);
        // An exact match, so an extra flag fails as well as a missing one.
        EXPECT_EQ(i.flags, c.flags);
        // Without a target the field must be plain 0, not kBase.
        EXPECT_EQ(i.target, c.target == 0 ? 0 : kBase + c.target);
    }
}

struct Pairing {
    const char *text;
    std::vector<std::uint16_t> halfwords;
    // One entry per instruction, not per halfword, so it is shorter than the halfword list when a
    // 32-bit encoding is present.
    std::vector<unsigned> cycles;  // each instruction's
};

TEST(Cm4Decoder, NeighbouringLoadsAndStoresPairAsTheTrmDescribes) {
    // Compare with the costs alone: a register-offset store takes 2 by itself and 2 after another
    // store, but 1 after a load. A load takes 2, drops to 1 behind another load, and rises to 3
    // when the instruction before it computes its address. A folded IT costs 0, so the TST
    // sequence totals 1 + 0 + 1 + 1 = 3.
    const std::vector<Pairing> cases = {
        {"ldr r0,[r1]; ldr r1,[r2]: the second overlaps", {0x6808, 0x6811}, {2, 1}},
        {"ldr r0,[r1,r2]; str r0,[r3,#20]", {0x5888, 0x6158}, {2, 1}},
        {"ldr r0,[r1,r2]; str r1,[r3,r2]: a register-offset store after a load",
         {0x5888, 0x5099},
         {2, 1}},
        {"ldr r0,[r1,r5]; ldr r1,[r2]; ldr r2,[r3,#4]: four in all",
         {0x5948, 0x6811, 0x685a},
         {2, 1, 1}},
        {"ldr r2,[pc]; ldrh r3,[r2]: the address waits for the load", {0x4a00, 0x8813}, {2, 2}},
        {"str r0,[r1]; ldr r2,[r3]: nothing pipelines after a store", {0x6008, 0x681a}, {1, 2}},
        {"str r0,[r1]; str r0,[r1,r2]", {0x6008, 0x5088}, {1, 2}},
        {"ldr r0,[r1],#4; ldr r2,[r3]: a base update blocks", {0xf851, 0x0b04, 0x681a}, {2, 2}},
        {"adds r1,#4; ldr r0,[r1]: no forwarding to the address", {0x3104, 0x6808}, {1, 3}},
        {"adds r2,#4; ldr r0,[r1]: independent", {0x3204, 0x6808}, {1, 2}},
        {"tst r1,r2; ite ne; movne; moveq: IT folds into the 16-bit TST",
         {0x4211, 0xbf14, 0x2001, 0x2000},
         {1, 0, 1, 1}},
        {"add.w r0,r1,r2; it eq; moveq: not after a 32-bit one",
         {0xeb01, 0x0002, 0xbf08, 0x4608},
         {1, 1, 1}},
        {"ldrd r0,r1,[r2]; ldr r3,[r4]: doubleword never pipelines",
         {0xe9d2, 0x0100, 0x6823},
         {3, 2}},
    };
    const Decoder decoder;
    for (const Pairing &c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::uint8_t> bytes = code(c.halfwords);
        const Block b = decoder.decode(kBase, bytes);
        ASSERT_EQ(b.insns.size(), c.cycles.size());
        unsigned sum = 0;
        for (std::size_t k = 0; k < c.cycles.size(); ++k) {
            EXPECT_EQ(b.insns[k].cycles, c.cycles[k]) << "instruction " << k;
            sum += c.cycles[k];
        }
        // The block's total must include the pairing savings, not add up the standalone costs.
        EXPECT_EQ(b.cycles, sum);
    }
}

TEST(Cm4Decoder, InstructionsInsideAnItBlockAreConditionalAndTheBlockEndsAfterIt) {
    // ite ne; movne r0,#1; moveq r0,#0; nop; it eq; bxeq lr; nop
    const std::vector<std::uint8_t> bytes =
        code({0xbf14, 0x2001, 0x2000, 0xbf00, 0xbf08, 0x4770, 0xbf00});
    const Decoder decoder;
    const Block b = decoder.decode(kBase, bytes);
    // The BXEQ ends the block although it may not be taken, so the last NOP is left out: six
    // halfwords, 12 bytes.
    ASSERT_EQ(b.insns.size(), 6U);
    // The IT itself is not conditional, only the instructions it covers.
    EXPECT_EQ(b.insns[0].flags, 0);
    EXPECT_EQ(b.insns[1].flags, kConditional);
    EXPECT_EQ(b.insns[2].flags, kConditional);
    // ITE covers exactly two instructions, so the condition must be gone by this NOP.
    EXPECT_EQ(b.insns[3].flags, 0);
    EXPECT_EQ(b.insns[5].flags, kConditional | kWritesPc);
    EXPECT_EQ(b.size, 12U);
}

TEST(Cm4Decoder, ABlockHasPrefixSumsItsMemoryInstructionsAndStopsAtTheFirstPcWrite) {
    // push {r4,lr}; ldr r0,[r1]; adds r0,#1; str r0,[r1]; mov.w r4,#0x40000000; bl +4; nop
    const std::vector<std::uint8_t> bytes =
        code({0xb510, 0x6808, 0x3001, 0x6008, 0xf04f, 0x4480, 0xf000, 0xf802, 0xbf00});
    const Decoder decoder;
    const Block b = decoder.decode(kBase + 0x100, bytes);
    ASSERT_EQ(b.insns.size(), 6U);
    EXPECT_EQ(b.addr, kBase + 0x100);
    EXPECT_EQ(b.size, 16U);
    // Four 2-byte instructions and the 4-byte MOV.W come first: 0x100 + 8 + 4 = 0x10c. The BL then
    // targets 0x10c + 4 + 4 = 0x114.
    EXPECT_EQ(b.insns.back().addr, kBase + 0x10c);
    EXPECT_EQ(b.last().target, kBase + 0x114);
    // Entry k is the cost of all instructions before k, with one more entry than instructions, so
    // the last is the block's total. PUSH of two registers costs 3, the load 2, and the other four
    // 1 each: 3, 5, 6, 7, 8, 9.
    EXPECT_EQ(b.before, (std::vector<std::uint32_t>{0, 3, 5, 6, 7, 8, 9}));
    // The BL's refill of 1 is not part of this sum.
    EXPECT_EQ(b.cycles, 9U);
    // Indices into insns, not addresses: the PUSH, the load and the store.
    EXPECT_EQ(b.mem_insns, (std::vector<std::uint16_t>{0, 1, 3}));
    // The union of the flags of all the block's instructions.
    EXPECT_EQ(b.flags, kLoad | kStore | kWritesPc | kLink);
    EXPECT_EQ(b.last().refill, 1U);

    // A conditional branch ends a block too, and the code after it is the next block.
    const std::vector<std::uint8_t> loop = code({0x3801, 0xd1fd, 0xbf00});  // subs; bne; nop
    const Block l = decoder.decode(kBase, loop);
    ASSERT_EQ(l.insns.size(), 2U);
    EXPECT_EQ(l.size, 4U);
    // The BNE at offset 2 encodes -6, and 2 + 4 - 6 = 0 leads back to the SUBS.
    EXPECT_EQ(l.last().target, kBase);
    EXPECT_EQ(l.flags, kWritesPc | kConditional);
}

TEST(Cm4Decoder, RunsToTheEndOfTheCodeWithoutAPcWriteAndStopsAtWhatItCannotDecode) {
    const Decoder decoder;
    // With no PC write, the end of the bytes is what ends the block, and all three halfwords
    // belong to it.
    const Block whole = decoder.decode(kBase, code({0xbf00, 0x1888, 0xbf10}));
    EXPECT_EQ(whole.insns.size(), 3U);
    EXPECT_EQ(whole.size, 6U);
    EXPECT_EQ(whole.flags, kYield);
    EXPECT_TRUE(whole.mem_insns.empty());

    // nop; udf; nop: the undefined instruction is the block's last.
    const Block udf = decoder.decode(kBase, code({0xbf00, 0xde00, 0xbf00}));
    ASSERT_EQ(udf.insns.size(), 2U);
    EXPECT_EQ(udf.size, 4U);
    EXPECT_EQ(udf.last().flags, kUndefined);

    // An encoding no Cortex-M4 has: included, flagged, sized by its first halfword.
    const Block bad = decoder.decode(kBase, code({0xbf00, 0xffff, 0xffff, 0xbf00}));
    ASSERT_EQ(bad.insns.size(), 2U);
    // Masked, so other flags may be set beside kUndefined; the UDF above must have that flag
    // alone.
    EXPECT_EQ(bad.last().flags & kUndefined, kUndefined);
    // A first halfword whose top five bits are 11111 announces a 32-bit encoding, so 0xffff takes
    // the next halfword with it and the block is 2 + 4 = 6 bytes.
    EXPECT_EQ(bad.last().size, 4U);
    EXPECT_EQ(bad.size, 6U);
    // The undefined instruction gets its prefix-sum entry too: two instructions, three entries.
    EXPECT_EQ(bad.before.size(), 3U);
}

}  // namespace
}  // namespace cm4_test
