/// A fresh virtual STM32F411 per test, with the firmware's register accesses
/// attached to it. The test thread is the CPU: it calls the board functions
/// directly, and `mcu.run_for` lets the CPU idle while interrupts are taken.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/kernel.h"
#include "sim/mcu.h"
#include "stm32f4xx_nvic.h"
#include "system_stm32f4xx.h"
#include "timer.h"
#include "wexra_host_bus.h"

namespace board_test {

using sim::kMs;
using sim::kNs;
using sim::kUs;
using sim::Time;

class VirtualMcu : public ::testing::Test {
  protected:
    VirtualMcu() {
        wexra_host_attach(mcu.bus());
        wexra_host_attach_fast(mcu.fast());  // as a board runs its image
        mcu.set_vector_lookup(wexra_host_vector);
    }
    ~VirtualMcu() override { wexra_host_attach(nullptr); }

    [[nodiscard]] Time now() const { return kernel.now(); }

    /// What main has done before the peripherals: clocks, grouping, the 1 us tick.
    void start_clock_and_tick() {
        SystemInit();
        NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);
        timer_init();
    }

    sim::Kernel kernel;
    sim::Mcu mcu{kernel};
};

/// Line time of one 8N1 byte at 115200 baud.
constexpr Time kByteTime = 10 * sim::kSec / 115200;

}  // namespace board_test
