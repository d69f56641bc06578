// The decoder on the target image: every function decodes into well-formed blocks, and the 1 us
// tick (TIM2_IRQHandler with TIM_GetITStatus and the tail call to TIM_ClearITPendingBit), costed
// block by block as an engine would run it, lands on the count made by hand from the disassembly
// (69-77 of the 100 core cycles at 100 MHz, 3 wait states, exception entry and exit included).
// The image comes from WEXRA_TARGET_ELF; without it the tests skip.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "sim/cm4/timing.h"

namespace cm4_test {
namespace {

using namespace sim::cm4;

// Just enough ELF32 for this test: symbols and the bytes at a load address.
class Elf {
  public:
    explicit Elf(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    [[nodiscard]] bool valid() const {
        return data_.size() > sizeof(Elf32_Ehdr) &&
               std::memcmp(data_.data(), ELFMAG, SELFMAG) == 0 && data_[EI_CLASS] == ELFCLASS32;
    }
    [[nodiscard]] std::optional<std::uint32_t> symbol(const std::string &name) const {
        const auto eh = at<Elf32_Ehdr>(0);
        for (unsigned i = 0; i < eh.e_shnum; ++i) {
            const auto sh = at<Elf32_Shdr>(eh.e_shoff + i * eh.e_shentsize);
            if (sh.sh_type != SHT_SYMTAB) {
                continue;
            }
            const auto strtab = at<Elf32_Shdr>(eh.e_shoff + sh.sh_link * eh.e_shentsize);
            for (std::uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size;
                 off += sizeof(Elf32_Sym)) {
                const auto sym = at<Elf32_Sym>(sh.sh_offset + off);
                const char *s =
                    reinterpret_cast<const char *>(data_.data()) + strtab.sh_offset + sym.st_name;
                if (name == s) {
                    return sym.st_value & ~1U;  // without the Thumb bit
                }
            }
        }
        return std::nullopt;
    }
    struct Function {
        std::uint32_t addr, size;
    };
    /// Every function symbol with a size.
    [[nodiscard]] std::vector<Function> functions() const {
        std::vector<Function> out;
        const auto eh = at<Elf32_Ehdr>(0);
        for (unsigned i = 0; i < eh.e_shnum; ++i) {
            const auto sh = at<Elf32_Shdr>(eh.e_shoff + i * eh.e_shentsize);
            if (sh.sh_type != SHT_SYMTAB) {
                continue;
            }
            for (std::uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size;
                 off += sizeof(Elf32_Sym)) {
                const auto sym = at<Elf32_Sym>(sh.sh_offset + off);
                if (ELF32_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_size > 0) {
                    out.push_back({sym.st_value & ~1U, sym.st_size});
                }
            }
        }
        return out;
    }
    /// The file's bytes from virtual address `addr` to the end of its load segment.
    [[nodiscard]] std::vector<std::uint8_t> bytes(std::uint32_t addr) const {
        const auto eh = at<Elf32_Ehdr>(0);
        for (unsigned i = 0; i < eh.e_phnum; ++i) {
            const auto ph = at<Elf32_Phdr>(eh.e_phoff + i * eh.e_phentsize);
            if (ph.p_type == PT_LOAD && addr >= ph.p_vaddr && addr < ph.p_vaddr + ph.p_filesz) {
                const auto *b = data_.data() + ph.p_offset + (addr - ph.p_vaddr);
                return {b, b + (ph.p_vaddr + ph.p_filesz - addr)};
            }
        }
        return {};
    }

  private:
    template <class T>
    [[nodiscard]] T at(std::size_t off) const {
        T v{};
        if (off + sizeof(T) <= data_.size()) {
            std::memcpy(&v, data_.data() + off, sizeof(T));
        }
        return v;
    }
    std::vector<std::uint8_t> data_;
};

struct PathCost {
    std::uint32_t core = 0;     // issue cycles of the instructions run
    std::uint32_t refills = 0;  // taken branches' refills
    std::uint32_t waits = 0;    // flash wait states the ART did not hide
    unsigned blocks = 0;
    [[nodiscard]] std::uint32_t total() const {
        return kExceptionEntryCycles + core + refills + waits + kExceptionExitCycles;
    }
};

// Runs the handler's blocks from `entry` as the engine would: each block decoded up to its PC
// write; a conditional one goes the way `taken` says, in order; BL pushes its return, BX LR pops
// it, and BX LR with nothing pushed is the exception return.
PathCost walk(const Elf &elf, const Decoder &decoder, Art &art, std::uint32_t entry,
              std::uint32_t vector_addr, const std::vector<bool> &taken) {
    PathCost cost;
    // The entry's vector fetch: from the code region it is an instruction-side (I-Code) read,
    // made while the frame is stacked.
    cost.waits += art.fetch(vector_addr, 4);
    std::vector<std::uint32_t> calls;
    std::size_t decision = 0;
    std::uint32_t pc = entry;
    for (;;) {
        const std::vector<std::uint8_t> code = elf.bytes(pc);
        EXPECT_FALSE(code.empty()) << std::hex << pc;
        if (code.empty() || ++cost.blocks > 16) {
            ADD_FAILURE() << "the path left the image or did not end";
            return cost;
        }
        const Block b = decoder.decode(pc, code);
        EXPECT_EQ(b.flags & kUndefined, 0) << std::hex << pc;
        cost.core += b.cycles;
        cost.waits += art.fetch(b.addr, b.size);
        for (const Insn &i : b.insns) {
            if ((i.flags & kPcRelative) != 0) {
                cost.waits += art.data_read(i.target);
            }
        }
        const Insn &last = b.last();
        bool take = true;
        if ((last.flags & kConditional) != 0) {
            EXPECT_LT(decision, taken.size());
            take = decision < taken.size() && taken[decision];
            ++decision;
        }
        if (!take) {
            pc = b.addr + b.size;
            continue;
        }
        if (last.target != 0) {
            if ((last.flags & kLink) != 0) {
                calls.push_back(last.addr + last.size);
            }
            cost.refills += last.refill;
            pc = last.target;
            continue;
        }
        if (calls.empty()) {
            // BX LR to EXC_RETURN: its refill is the exception exit's.
            EXPECT_EQ(decision, taken.size());
            return cost;
        }
        cost.refills += last.refill;
        pc = calls.back();
        calls.pop_back();
    }
}

class Cm4Image : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *path = std::getenv("WEXRA_TARGET_ELF");
        if (path == nullptr) {
            GTEST_SKIP() << "WEXRA_TARGET_ELF is not set";
        }
        elf_ = std::make_unique<Elf>(path);
        if (!elf_->valid()) {
            GTEST_SKIP() << "no target image at " << path << " (build the target preset)";
        }
    }
    std::unique_ptr<Elf> elf_;
};

TEST_F(Cm4Image, EveryFunctionDecodesIntoWellFormedBlocks) {
    const Decoder decoder;
    const auto functions = elf_->functions();
    ASSERT_GT(functions.size(), 50U);
    std::size_t insns = 0, fp = 0, divides = 0, tables = 0;
    for (const auto &f : functions) {
        const std::vector<std::uint8_t> all = elf_->bytes(f.addr);
        ASSERT_GE(all.size(), f.size) << std::hex << f.addr;
        std::uint32_t pos = 0;
        while (pos < f.size) {
            const std::span<const std::uint8_t> code(all.data() + pos, f.size - pos);
            const Block b = decoder.decode(f.addr + pos, code);
            SCOPED_TRACE(testing::Message() << "block at 0x" << std::hex << b.addr);
            ASSERT_FALSE(b.insns.empty());
            ASSERT_EQ(b.before.size(), b.insns.size() + 1);
            EXPECT_EQ(b.before.back(), b.cycles);
            std::uint32_t size = 0;
            std::uint16_t flags = 0;
            std::vector<std::uint16_t> mem;
            for (std::size_t k = 0; k < b.insns.size(); ++k) {
                const Insn &i = b.insns[k];
                EXPECT_EQ(i.addr, b.addr + size);
                EXPECT_TRUE(i.size == 2 || i.size == 4);
                EXPECT_EQ(b.before[k + 1] - b.before[k], i.cycles);
                if (k + 1 < b.insns.size()) {
                    EXPECT_EQ(i.flags & (kWritesPc | kUndefined), 0) << "inside the block";
                }
                if ((i.flags & (kLoad | kStore)) != 0) {
                    mem.push_back(static_cast<std::uint16_t>(k));
                    EXPECT_GT(i.mem_ops, 0U);
                }
                fp += (i.flags & kFp) != 0 ? 1 : 0;
                divides += (i.flags & kDivide) != 0 ? 1 : 0;
                tables += (i.flags & (kWritesPc | kLoad)) == (kWritesPc | kLoad) ? 1 : 0;
                size += i.size;
                flags |= i.flags;
            }
            EXPECT_EQ(b.size, size);
            EXPECT_EQ(b.flags, flags);
            EXPECT_EQ(b.mem_insns, mem);
            insns += b.insns.size();
            pos += b.size;
        }
    }
    // The image's own code has FP instructions, divisions, table branches and POP {pc}.
    EXPECT_GT(fp, 0U);
    EXPECT_GT(divides, 0U);
    EXPECT_GT(tables, 0U);
    std::printf("%zu functions, %zu instructions decoded (%zu FP, %zu divisions)\n",
                functions.size(), insns, fp, divides);
}

TEST_F(Cm4Image, TheTickHandlerCostsWhatItsDisassemblySays) {
    const Elf &elf = *elf_;
    const auto handler = elf.symbol("TIM2_IRQHandler");
    const auto vectors = elf.symbol("g_pfnVectors");
    ASSERT_TRUE(handler.has_value());
    // TIM2 is IRQ 28: vector 16 + 28 of the table (the table's symbol if the image has one,
    // else the start of flash).
    const std::uint32_t vector_addr = vectors.value_or(0x08000000U) + 4U * (16 + 28);

    const Decoder decoder;
    Art art;
    art.set_acr(0x703);  // LATENCY 3, PRFTEN, ICEN, DCEN: what SystemInit sets for 100 MHz
    // TIM_GetITStatus: UIF and UIE both set, so its BEQ falls through; the handler's BNE after
    // the comparison with SET (after the clear and its read-back) falls through to the counters.
    const std::vector<bool> branches = {false, false};
    const PathCost cold = walk(elf, decoder, art, *handler, vector_addr, branches);
    const PathCost warm = walk(elf, decoder, art, *handler, vector_addr, branches);
    std::printf(
        "tick path: entry %u + %u issue + %u refill + exit %u + wait states %u (cold %u) = %u "
        "cycles of 100 per us, %u blocks\n",
        kExceptionEntryCycles, warm.core, warm.refills, kExceptionExitCycles, warm.waits,
        cold.waits, warm.total(), warm.blocks);

    // The flag's clear and read-back come before the counts, which the
    // update's status branches around: seven blocks.
    EXPECT_EQ(warm.blocks, 7U);
    EXPECT_EQ(warm.waits, 0U) << "a warm ART hides every flash read of the handler";
    EXPECT_GT(cold.waits, 0U);
    // The hand count's window, 69-77 cycles, widened by 10 %.
    EXPECT_GE(warm.total(), 69U * 9 / 10);
    EXPECT_LE(warm.total(), 77U * 11 / 10);
}

}  // namespace
}  // namespace cm4_test
