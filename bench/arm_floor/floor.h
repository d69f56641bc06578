// A bare Unicorn Cortex-M4 taking one exception per virtual microsecond: the floor under any
// ARM engine built on it. No models: a thread loop, a TIM2-like handler, exception entry pushed
// from the block hook and exit taken at the exception-exit interrupt.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/cm4/timing.h"

namespace arm_floor {

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kFlashSize = 0x10000;
constexpr std::uint32_t kRam = 0x20000000;
constexpr std::uint32_t kRamSize = 0x10000;
constexpr std::uint32_t kStackTop = kRam + kRamSize;
constexpr std::uint32_t kPeriph = 0x40000000;  // TIM2
constexpr std::uint32_t kPeriphSize = 0x1000;

constexpr std::uint32_t kThread = kFlash + 0x00;
constexpr std::uint32_t kHandlerTim2 = kFlash + 0x20;
constexpr std::uint32_t kHandlerNone = kFlash + 0x40;
constexpr std::uint32_t kProbe = kFlash + 0x50;
constexpr std::uint32_t kProbeFp = kFlash + 0x56;
constexpr std::uint32_t kHandlerOnePage = kFlash + 0x60;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
constexpr std::uint32_t kTim2Exception = 16 + 28;
constexpr std::uint32_t kCyclesPerTick = 100;  // 1 us at 100 MHz
constexpr std::uint32_t kNus = kRam;           // the handler's counter

// Assembled with arm-none-eabi-as (-mcpu=cortex-m4 -mfpu=fpv4-sp-d16); halfwords as the
// disassembly prints them.
inline const std::vector<std::uint16_t> kImage = {
    // 0x00 thread: adds r4, #1 (x8); b.n thread
    0x3401, 0x3401, 0x3401, 0x3401, 0x3401, 0x3401, 0x3401, 0x3401, 0xe7f6, 0xbf00, 0xbf00, 0xbf00,
    0xbf00, 0xbf00, 0xbf00, 0xbf00,
    // 0x20 the TIM2 handler
    0xf04f, 0x4080,  // mov.w r0, #0x40000000
    0x6901,          // ldr r1, [r0, #16]   SR
    0x68c2,          // ldr r2, [r0, #12]   DIER
    0x4211,          // tst r1, r2
    0xf240, 0x0300,  // movw r3, #0
    0xf2c2, 0x0300,  // movt r3, #0x2000
    0x681a,          // ldr r2, [r3]        the microsecond count
    0x3201,          // adds r2, #1
    0x601a,          // str r2, [r3]
    0xf06f, 0x0101,  // mvn.w r1, #1
    0x6101,          // str r1, [r0, #16]   clear UIF
    0x4770,          // bx lr
    // 0x40 a handler without memory accesses: adds r5, #1; bx lr; padding
    0x3501, 0x4770, 0xbf00, 0xbf00, 0xbf00, 0xbf00, 0xbf00, 0xbf00,
    // 0x50 probe: adds r5, #1; adds r5, #1; bx lr; 0x56 vmov s0, r0; bx lr
    0x3501, 0x3501, 0x4770, 0xee00, 0x0a10, 0x4770, 0xbf00, 0xbf00,
    // 0x60 the TIM2 handler with its registers in RAM's first page, beside the count
    0xf04f, 0x5000,  // mov.w r0, #0x20000000
    0x6901, 0x68c2, 0x4211, 0xf240, 0x0300, 0xf2c2, 0x0300, 0x681a, 0x3201, 0x601a, 0xf06f, 0x0101,
    0x6101, 0x4770};

inline void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
    }
}

/// One Unicorn Cortex-M4 with the image in flash, RAM, and TIM2's page either as MMIO
/// callbacks or as plain RAM. RAII; not copyable.
class Core {
  public:
    enum class Tim2 { kMmio, kRam };

    explicit Core(Tim2 tim2 = Tim2::kMmio) {
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_),
              "uc_open");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
        check(uc_mem_map(uc_, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "flash");
        check(uc_mem_map(uc_, kRam, kRamSize, UC_PROT_ALL), "ram");
        if (tim2 == Tim2::kMmio) {
            check(uc_mmio_map(uc_, kPeriph, kPeriphSize, &Core::mmio_read, this, &Core::mmio_write,
                              this),
                  "mmio");
        } else {
            check(uc_mem_map(uc_, kPeriph, kPeriphSize, UC_PROT_READ | UC_PROT_WRITE), "tim2");
            const std::array<std::uint32_t, 2> dier_sr = {1, 1};
            check(uc_mem_write(uc_, kPeriph + 0x0C, dier_sr.data(), 8), "tim2 init");
        }
        std::vector<std::uint8_t> bytes;
        for (const std::uint16_t h : kImage) {
            bytes.push_back(static_cast<std::uint8_t>(h & 0xFFU));
            bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
        }
        check(uc_mem_write(uc_, kFlash, bytes.data(), bytes.size()), "image");
        write(UC_ARM_REG_SP, kStackTop);
    }
    ~Core() { uc_close(uc_); }
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    [[nodiscard]] uc_engine *uc() const { return uc_; }
    [[nodiscard]] std::uint32_t read(int reg) const {
        std::uint32_t v = 0;
        uc_reg_read(uc_, reg, &v);
        return v;
    }
    void write(int reg, std::uint32_t v) { check(uc_reg_write(uc_, reg, &v), "uc_reg_write"); }
    [[nodiscard]] std::uint32_t word(std::uint32_t addr) const {
        std::uint32_t v = 0;
        uc_mem_read(uc_, addr, &v, 4);
        return v;
    }

    std::uint64_t mmio_reads = 0, mmio_writes = 0;

  private:
    static std::uint64_t mmio_read(uc_engine *, std::uint64_t offset, unsigned, void *self) {
        ++static_cast<Core *>(self)->mmio_reads;
        return (offset == 0x0C || offset == 0x10) ? 1 : 0;  // DIER.UIE, SR.UIF
    }
    static void mmio_write(uc_engine *, std::uint64_t, unsigned, std::uint64_t, void *self) {
        ++static_cast<Core *>(self)->mmio_writes;
    }
    uc_engine *uc_ = nullptr;
};

/// The tick loop: a block hook counts each block's cycles (decoded once, as the engine does) and
/// enters the exception every kCyclesPerTick; the exception-exit interrupt pops the frame.
class Floor {
  public:
    Floor(Core::Tim2 tim2, std::uint32_t handler) : core_(tim2), handler_(handler) {
        uc_hook h = 0;
        check(uc_hook_add(core_.uc(), &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&on_block), this,
                          1, 0),
              "block hook");
        check(uc_hook_add(core_.uc(), &h, UC_HOOK_INTR, reinterpret_cast<void *>(&on_intr), this, 1,
                          0),
              "intr hook");
        pc_ = kThread | 1U;
    }

    /// Runs until `ticks` more exceptions have been taken.
    void run(std::uint64_t ticks) {
        stop_at_ = ticks_ + ticks;
        check(uc_emu_start(core_.uc(), pc_, 0, 0, 0), "uc_emu_start");
        if (error_ != nullptr) {
            throw std::runtime_error(error_);
        }
        pc_ = core_.read(UC_ARM_REG_PC) | 1U;
    }

    [[nodiscard]] std::uint64_t ticks() const { return ticks_; }
    [[nodiscard]] std::uint64_t cycles() const { return cycles_; }
    [[nodiscard]] std::uint64_t handler_cycles() const { return handler_cycles_; }
    [[nodiscard]] const Core &core() const { return core_; }

  private:
    std::uint32_t block_cost(std::uint64_t address, std::uint32_t size) {
        const auto it = costs_.find(static_cast<std::uint32_t>(address));
        if (it != costs_.end()) {
            return it->second;
        }
        std::vector<std::uint8_t> bytes(size);
        uc_mem_read(core_.uc(), address, bytes.data(), size);
        const sim::cm4::Block b = decoder_.decode(static_cast<std::uint32_t>(address), bytes);
        std::uint32_t c = b.cycles;
        if ((b.last().flags & (sim::cm4::kWritesPc | sim::cm4::kConditional)) ==
            sim::cm4::kWritesPc) {
            c += b.last().refill;
        }
        costs_.emplace(static_cast<std::uint32_t>(address), c);
        return c;
    }

    static void on_block(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *p) {
        auto &f = *static_cast<Floor *>(p);
        if (!f.in_handler_ && f.cycles_ >= f.next_tick_) {
            if (f.ticks_ == f.stop_at_) {
                uc_emu_stop(uc);
                return;
            }
            f.enter(static_cast<std::uint32_t>(address));
            return;  // the diverted block does not run; the handler's block is hooked next
        }
        const std::uint32_t c = f.block_cost(address, size);
        f.cycles_ += c;
        if (f.in_handler_) {
            f.handler_cycles_ += c;
        }
    }

    // The basic frame, LR = EXC_RETURN, IPSR through XPSR, PC = the handler.
    void enter(std::uint32_t return_address) {
        static const std::array<int, 7> kFrameRegs = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                                      UC_ARM_REG_R3,  UC_ARM_REG_R12, UC_ARM_REG_LR,
                                                      UC_ARM_REG_XPSR};
        std::array<std::uint32_t, 8> frame{};
        std::array<void *, 7> out{};
        for (std::size_t i = 0; i < 7; ++i) {
            out[i] = &frame[i < 6 ? i : 7];
        }
        uc_reg_read_batch(core_.uc(), const_cast<int *>(kFrameRegs.data()), out.data(), 7);
        frame[6] = return_address & ~1U;
        const std::uint32_t sp = core_.read(UC_ARM_REG_SP) - 32;
        uc_mem_write(core_.uc(), sp, frame.data(), sizeof frame);
        core_.write(UC_ARM_REG_SP, sp);
        core_.write(UC_ARM_REG_LR, kExcReturnThreadMsp);
        core_.write(UC_ARM_REG_XPSR, (frame[7] & ~0x1FFU) | 0x01000000U | kTim2Exception);
        core_.write(UC_ARM_REG_PC, handler_ | 1U);
        in_handler_ = true;
        ++ticks_;
        next_tick_ += kCyclesPerTick;
        cycles_ += sim::cm4::kExceptionEntryCycles;
        handler_cycles_ += sim::cm4::kExceptionEntryCycles;
    }

    static void on_intr(uc_engine *uc, std::uint32_t intno, void *p) {
        auto &f = *static_cast<Floor *>(p);
        if (intno != 8 || !f.in_handler_) {
            f.error_ = "unexpected interrupt";
            uc_emu_stop(uc);
            return;
        }
        f.leave();
    }

    void leave() {
        static const std::array<int, 8> kFrameRegs = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                                      UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
                                                      UC_ARM_REG_PC, UC_ARM_REG_XPSR};
        const std::uint32_t sp = core_.read(UC_ARM_REG_SP);
        std::array<std::uint32_t, 8> frame{};
        uc_mem_read(core_.uc(), sp, frame.data(), sizeof frame);
        frame[6] |= 1U;  // an even PC would leave the Thumb state
        frame[7] = (frame[7] & ~0x1FFU) | 0x01000000U;
        std::array<void *, 8> in{};
        for (std::size_t i = 0; i < 8; ++i) {
            in[i] = &frame[i];
        }
        uc_reg_write_batch(core_.uc(), const_cast<int *>(kFrameRegs.data()), in.data(), 8);
        core_.write(UC_ARM_REG_SP, sp + 32);
        in_handler_ = false;
        cycles_ += sim::cm4::kExceptionExitCycles;
        handler_cycles_ += sim::cm4::kExceptionExitCycles;
    }

    Core core_;
    std::uint32_t handler_;
    sim::cm4::Decoder decoder_;
    std::unordered_map<std::uint32_t, std::uint32_t> costs_;
    std::uint32_t pc_ = 0;
    std::uint64_t cycles_ = 0, handler_cycles_ = 0, next_tick_ = kCyclesPerTick, ticks_ = 0,
                  stop_at_ = 0;
    bool in_handler_ = false;
    const char *error_ = nullptr;
};

}  // namespace arm_floor
