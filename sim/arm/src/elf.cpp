// A small reader of 32-bit ARM ELF files: program headers and the symbol table.
#include "sim/arm/elf.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim::arm {

namespace {

// Values compared with the ELF fields below: program header type, section type, machine, and the
// type part of a symbol's info byte.
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr unsigned kSttFunc = 2;

// The file's bytes behind range checks: the integer reads and slice() go through check(), which
// throws with the path, so the ElfImage constructor can follow offsets found in the file directly.
// The path is held by reference and must outlive the reader.
class Reader {
  public:
    Reader(const std::filesystem::path &path, std::vector<std::uint8_t> bytes)
        : path_(path), b_(std::move(bytes)) {}
    [[nodiscard]] std::size_t size() const { return b_.size(); }
    [[nodiscard]] std::uint32_t u32(std::size_t off) const {
        check(off, 4);
        std::uint32_t v = 0;
        // Copying the bytes avoids a misaligned load, as an offset taken from the file need not be
        // a multiple of four.
        std::memcpy(&v, b_.data() + off, 4);
        return v;  // the host is little-endian, as the image must be
    }
    [[nodiscard]] std::uint16_t u16(std::size_t off) const {
        check(off, 2);
        std::uint16_t v = 0;
        std::memcpy(&v, b_.data() + off, 2);
        return v;
    }
    [[nodiscard]] std::uint8_t u8(std::size_t off) const {
        check(off, 1);
        return b_[off];
    }
    [[nodiscard]] std::vector<std::uint8_t> slice(std::size_t off, std::size_t n) const {
        check(off, n);
        return {b_.begin() + static_cast<std::ptrdiff_t>(off),
                b_.begin() + static_cast<std::ptrdiff_t>(off + n)};
    }
    // Unlike the other reads this one does not throw: an offset past the end gives an empty
    // string, and a name without a terminator stops at the end of the file.
    [[nodiscard]] std::string cstr(std::size_t off) const {
        std::string s;
        while (off < b_.size() && b_[off] != 0) {
            s.push_back(static_cast<char>(b_[off++]));
        }
        return s;
    }
    [[noreturn]] void fail(const std::string &why) const {
        throw std::runtime_error(path_.string() + ": " + why);
    }

  private:
    void check(std::size_t off, std::size_t n) const {
        // Subtracting instead of adding off and n keeps a huge n from wrapping round; the first
        // test keeps the subtraction from going below zero. With 100 bytes, off 98 and n 4, 4 > 2
        // fails.
        if (off > b_.size() || n > b_.size() - off) {
            fail("truncated (offset " + std::to_string(off) + ", " + std::to_string(n) + " bytes)");
        }
    }
    const std::filesystem::path &path_;
    std::vector<std::uint8_t> b_;
};

}  // namespace

ElfImage::ElfImage(const std::filesystem::path &path) : path_(path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path.string() + ": cannot open the target image");
    }
    const Reader r(path, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    // 52 bytes is the whole ELF32 header, so the header reads that follow stay in range. The magic
    // bytes 7F 45 4C 46 read as 0x464C457F in little-endian order.
    if (r.size() < 52 || r.u32(0) != 0x464C457FU) {
        r.fail("not an ELF file");
    }
    if (r.u8(4) != 1 || r.u8(5) != 1 || r.u16(18) != kEmArm) {
        r.fail("not a 32-bit little-endian ARM ELF file");
    }
    entry_ = r.u32(24);
    const std::uint32_t phoff = r.u32(28);
    const std::uint32_t shoff = r.u32(32);
    const std::uint16_t phentsize = r.u16(42);
    const std::uint16_t phnum = r.u16(44);
    const std::uint16_t shentsize = r.u16(46);
    const std::uint16_t shnum = r.u16(48);
    for (unsigned i = 0; i < phnum; ++i) {
        const std::size_t ph = phoff + std::size_t{i} * phentsize;
        if (r.u32(ph) != kPtLoad) {
            continue;
        }
        Segment s;
        const std::uint32_t off = r.u32(ph + 4);
        s.vaddr = r.u32(ph + 8);
        s.paddr = r.u32(ph + 12);
        const std::uint32_t filesz = r.u32(ph + 16);
        s.mem_size = r.u32(ph + 20);
        // Only the bytes in the file are held; mem_size may be larger, as for zero-initialised
        // data. A segment with no file bytes but a memory size is kept, and one with neither is
        // dropped.
        s.bytes = r.slice(off, filesz);
        if (!s.bytes.empty() || s.mem_size != 0) {
            segments_.push_back(std::move(s));
        }
    }
    for (unsigned i = 0; i < shnum; ++i) {
        const std::size_t sh = shoff + std::size_t{i} * shentsize;
        if (r.u32(sh + 4) != kShtSymtab) {
            continue;
        }
        const std::uint32_t off = r.u32(sh + 16);
        const std::uint32_t size = r.u32(sh + 20);
        const std::uint32_t link = r.u32(sh + 24);
        const std::uint32_t entsize = r.u32(sh + 36);
        // A symbol table's link field is the index of the section holding its names; offset 16 in
        // that section's header is where its data starts.
        const std::size_t strtab = r.u32(shoff + std::size_t{link} * shentsize + 16);
        // Starting at entsize skips entry 0, the reserved null symbol, and an entsize of zero must
        // not enter the loop, since e would never advance. Size 48 with entsize 16 reads the
        // entries at 16 and 32.
        for (std::uint32_t e = entsize; entsize != 0 && e + entsize <= size; e += entsize) {
            Symbol sym;
            sym.name = r.cstr(strtab + r.u32(off + e));
            sym.value = r.u32(off + e + 4);
            sym.size = r.u32(off + e + 8);
            sym.function = (r.u8(off + e + 12) & 0xFU) == kSttFunc;
            if (!sym.name.empty()) {
                symbols_.push_back(std::move(sym));
            }
        }
    }
}

// The first match in table order wins when names repeat. The value is returned as stored, so a
// Thumb function's address keeps bit 0 set.
std::optional<std::uint32_t> ElfImage::symbol(std::string_view name) const {
    for (const Symbol &s : symbols_) {
        if (s.name == name) {
            return s.value;
        }
    }
    return std::nullopt;
}

std::string ElfImage::function_at(std::uint32_t addr) const {
    // Bit 0 marks Thumb code and is not part of the address, so it is cleared on both sides. A
    // function with value 0x08000101 and size 0x20 covers 0x08000100 to 0x0800011F; a symbol of
    // size zero covers nothing.
    addr &= ~1U;
    for (const Symbol &s : symbols_) {
        const std::uint32_t start = s.value & ~1U;
        if (s.function && addr >= start && addr < start + s.size) {
            return s.name;
        }
    }
    return {};
}

}  // namespace sim::arm
