// The test side of the host bus for a driver linked straight into a test: no
// registers (the driver never touches one; any access aborts), and the core
// intrinsics the driver uses. A NOP costs a little virtual time and is an
// interrupt point; PRIMASK is kept here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "sim/kernel.h"
#include "wexra_host_bus.h"

namespace si4438_test {

class HostCore {
  public:
    explicit HostCore(sim::Kernel &kernel, sim::Time nop_cost = 10 * sim::kNs) : kernel_(kernel) {
        nop_cost_ = nop_cost;
        bus_.ctx = this;
        bus_.read = [](void *, std::uint32_t addr, unsigned) -> std::uint32_t {
            std::fprintf(stderr, "driver read a register at 0x%08x\n", addr);
            std::abort();
        };
        bus_.write = [](void *, std::uint32_t addr, std::uint32_t, unsigned) {
            std::fprintf(stderr, "driver wrote a register at 0x%08x\n", addr);
            std::abort();
        };
        bus_.core = [](void *ctx, int op, std::uint32_t arg) -> std::uint32_t {
            return static_cast<HostCore *>(ctx)->core(op, arg);
        };
        wexra_host_attach(&bus_);
    }
    ~HostCore() { wexra_host_attach(nullptr); }
    HostCore(const HostCore &) = delete;
    HostCore &operator=(const HostCore &) = delete;

    std::uint32_t primask = 0;
    std::uint64_t nops = 0;
    /// Called at every interrupt point of the core (each NOP).
    std::function<void()> on_interrupt_point;

  private:
    std::uint32_t core(int op, std::uint32_t arg) {
        switch (op) {
            case WEXRA_CORE_NOP:
            case WEXRA_CORE_YIELD:  // a hint: here as long as a NOP
                ++nops;
                kernel_.advance_by(nop_cost_);
                if (on_interrupt_point) {
                    on_interrupt_point();
                }
                return 0;
            case WEXRA_CORE_GET_PRIMASK:
                return primask;
            case WEXRA_CORE_SET_PRIMASK:
                primask = arg & 1U;
                return 0;
            case WEXRA_CORE_DISABLE_IRQ:
                primask = 1;
                return 0;
            case WEXRA_CORE_ENABLE_IRQ:
                primask = 0;
                return 0;
            default:
                return 0;
        }
    }

    sim::Kernel &kernel_;
    sim::Time nop_cost_;
    wexra_host_bus bus_{};
};

}  // namespace si4438_test
