/// The target image as the ARM engine loads it: a 32-bit little-endian ARM
/// ELF file's load segments (at their physical addresses, as a programmer
/// writes them to flash) and its symbol table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::arm {

class ElfImage {
  public:
    /// One PT_LOAD segment: `bytes` go to `paddr`; `mem_size` past them is zero-filled
    /// on the target by the start-up code, not by the loader.
    struct Segment {
        std::uint32_t paddr = 0;
        std::uint32_t vaddr = 0;
        std::uint32_t mem_size = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct Symbol {
        std::string name;
        std::uint32_t value = 0;
        std::uint32_t size = 0;
        bool function = false;
    };

    /// Reads `path`; throws std::runtime_error naming the file and what is wrong
    /// (not an ELF, not 32-bit little-endian ARM, a truncated header or segment).
    explicit ElfImage(const std::filesystem::path &path);

    [[nodiscard]] const std::filesystem::path &path() const { return path_; }
    [[nodiscard]] const std::vector<Segment> &segments() const { return segments_; }
    [[nodiscard]] const std::vector<Symbol> &symbols() const { return symbols_; }
    [[nodiscard]] std::uint32_t entry() const { return entry_; }
    /// The value of the symbol called `name`, if the image has one.
    [[nodiscard]] std::optional<std::uint32_t> symbol(std::string_view name) const;
    /// The function whose code holds `addr` (Thumb bit ignored), for reports.
    [[nodiscard]] std::string function_at(std::uint32_t addr) const;

  private:
    std::filesystem::path path_;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;
    std::uint32_t entry_ = 0;
};

}  // namespace sim::arm
