/// What the ARM engine knows of each translated block of the image: its cost
/// in core cycles, decoded once, and the instructions it must act on itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "sim/cm4/timing.h"

namespace sim::arm {

/// A memory instruction's addressing, for finding which instruction of a
/// block made an access: base (+/- index << shift) + displacement, as
/// register numbers 0-15 (-1: none).
struct MemOperand {
    std::uint32_t addr = 0;  ///< the instruction
    int base = -1, index = -1;
    int disp = 0;
    int lshift = 0;
    bool subtract = false;
    bool pre_decrement_list = false;  ///< PUSH/STMDB: the lowest address is base - 4n
    unsigned list = 0;                ///< registers moved by LDM/STM/PUSH/POP
};

struct BlockCost {
    std::uint32_t addr = 0, size = 0;
    /// Core cycles from the block's start to its end (a taken branch's
    /// pipeline refill is added when the next block is not the fall-through).
    std::uint32_t cycles = 0;
    std::uint32_t refill = 0;       ///< extra cycles when the last instruction branches
    std::uint32_t fallthrough = 0;  ///< the address after the block's last instruction
    std::uint32_t fp_addr = 0;      ///< the first floating-point instruction, 0 if none
    bool spin = false;              ///< holds a spin-wait hint (YIELD)
    /// For each memory instruction that may reach a peripheral (neither
    /// SP- nor PC-relative): the cycles from the block's start to it.
    std::vector<std::uint16_t> access_before;
    std::vector<MemOperand> mem;  ///< every memory instruction, in order
};

/// The costs of the image's blocks. Code is read from `flash` (the image's
/// flash contents at `base`).
class BlockCosts {
  public:
    BlockCosts(std::span<const std::uint8_t> flash, std::uint32_t base);
    ~BlockCosts();
    BlockCosts(const BlockCosts &) = delete;
    BlockCosts &operator=(const BlockCosts &) = delete;

    /// The block Unicorn reports at `addr` with `size` bytes, decoded the
    /// first time. A block stops at a spin-wait hint or WFI (the engine
    /// acts on those itself).
    const BlockCost &get(std::uint32_t addr, std::uint32_t size) {
        // Blocks in flash: one slot per halfword, looked up without a hash.
        const std::uint32_t slot = (addr - base_) >> 1;
        if (slot < direct_.size()) [[likely]] {
            const BlockCost *b = direct_[slot];
            if (b != nullptr && b->size == size) [[likely]] {
                return *b;
            }
            const BlockCost &d = decode(addr, size);
            direct_[slot] = &d;
            return d;
        }
        auto it = cache_.find(addr);
        if (it != cache_.end() && it->second.size == size) [[likely]] {
            return it->second;
        }
        return decode(addr, size);
    }
    /// Addresses of the image's YIELD, WFI or floating-point instructions
    /// among `functions` (start, size in bytes): the engine hooks them.
    enum class Hint { kYield, kWfi, kFp };
    [[nodiscard]] std::vector<std::uint32_t> hints(
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> &functions, Hint kind) const;
    /// The flash wait states and ART settings (FLASH_ACR) the fetches pay.
    void set_flash_acr(std::uint32_t acr) { art_.set_acr(acr); }
    /// Wait cycles of fetching the block at `addr` through the ART
    /// accelerator now (0 outside flash).
    std::uint32_t fetch_wait(std::uint32_t addr, std::uint32_t size) {
        return addr - base_ < flash_.size() || addr < flash_.size() ? art_.fetch(addr, size) : 0;
    }
    void reset_art() { art_.reset(); }
    /// The image's spin-wait hints (sorted): a block holding one is a spin block.
    void set_spin_hints(std::vector<std::uint32_t> hints) {
        spin_hints_ = std::move(hints);
        cache_.clear();
        std::fill(direct_.begin(), direct_.end(), nullptr);
    }

  private:
    const BlockCost &decode(std::uint32_t addr, std::uint32_t size);
    std::span<const std::uint8_t> flash_;
    std::uint32_t base_;
    cm4::Decoder decoder_;  ///< the Cortex-M4 TRM's costs
    cm4::Art art_;
    std::size_t cs_ = 0;  // capstone handle, for the memory operands
    std::unordered_map<std::uint32_t, BlockCost> cache_;  ///< node-based: entries stay put
    std::vector<const BlockCost *> direct_;               ///< flash blocks by halfword
    std::vector<std::uint32_t> spin_hints_;
};

}  // namespace sim::arm
