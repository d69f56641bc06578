// The radio instance binding on a virtual MCU with the chip model wired as on
// the board: the factory fills the four binding tables with the board's
// functions and constructs the one instance, whose handle is the record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "int.h"
#include "si4438.h"
#include "si4438_radio_cfg.h"
#include "sim/kernel.h"
#include "sim/mcu.h"
#include "sim/si4438.h"
#include "spi.h"
#include "stm32f4xx_nvic.h"
#include "system_stm32f4xx.h"
#include "timer.h"
#include "wexra_gpio.h"
#include "wexra_host_bus.h"

namespace {

class Binding : public ::testing::Test {
  protected:
    Binding() {
        wexra_host_attach(mcu.bus());
        mcu.set_vector_lookup(wexra_host_vector);
        mcu.spi2().attach(&chip);
        mcu.gpio('A').on_output(6, [this](bool high) { chip.set_nsel(high); });
        mcu.gpio('A').on_output(7, [this](bool high) { chip.set_sdn(high); });
        chip.on_nirq([this](bool high) { mcu.gpio('C').drive(4, high); });
        mcu.gpio('C').drive(4, chip.nirq_high());
        // What main does before the factory.
        SystemInit();
        NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);
        spi_init();
        timer_init();
        wexra_pin_init();
    }
    ~Binding() override { wexra_host_attach(nullptr); }

    sim::Kernel kernel;
    sim::Mcu mcu{kernel};
    sim::Si4438 chip{kernel};
};

TEST_F(Binding, FactoryBindsTheBoardFunctionsAndBuildsTheOneInstance) {
    radio_handle_t handle = radio_wexra_inst_init();
    ASSERT_NE(handle, nullptr);
    // The handle is the record: isa comes first and p_drv points back at it.
    auto *dev = static_cast<radio_si4438_dev_t *>(handle->p_drv);
    EXPECT_EQ(static_cast<void *>(dev), static_cast<void *>(handle));
    EXPECT_NE(handle->p_funcs, nullptr);
    EXPECT_EQ(dev->p_info, nullptr);

    struct Member {
        const char *name;
        const void *bound;
        const void *expected;
    };
    const std::vector<Member> members = {
        {"pfn_spi_read_byte", reinterpret_cast<const void *>(dev->p_spi_funcs->pfn_spi_read_byte),
         reinterpret_cast<const void *>(&spi_recv_byte)},
        {"pfn_spi_write_byte", reinterpret_cast<const void *>(dev->p_spi_funcs->pfn_spi_write_byte),
         reinterpret_cast<const void *>(&spi_send_byte)},
        {"pfn_irq_pin_get", reinterpret_cast<const void *>(dev->p_gpio_funcs->pfn_irq_pin_get),
         reinterpret_cast<const void *>(&wexra_irq_pin_get)},
        {"pfn_sdn_pin_set", reinterpret_cast<const void *>(dev->p_gpio_funcs->pfn_sdn_pin_set),
         reinterpret_cast<const void *>(&wexra_sdn_pin_set)},
        {"pfn_sel_pin_set", reinterpret_cast<const void *>(dev->p_gpio_funcs->pfn_sel_pin_set),
         reinterpret_cast<const void *>(&wexra_sel_pin_set)},
        {"pfn_gpio_init", reinterpret_cast<const void *>(dev->p_gpio_funcs->pfn_gpio_init),
         nullptr},
        {"pfn_delay_ms", reinterpret_cast<const void *>(dev->p_delay_funcs->pfn_delay_ms),
         reinterpret_cast<const void *>(&delay_ms)},
        {"pfn_delay_us", reinterpret_cast<const void *>(dev->p_delay_funcs->pfn_delay_us),
         reinterpret_cast<const void *>(&delay_us)},
        {"pfn_cpu_lock", reinterpret_cast<const void *>(dev->p_cpu_lock_funcs->pfn_cpu_lock),
         reinterpret_cast<const void *>(&radio_cpu_lock)},
        {"pfn_cpu_unlock", reinterpret_cast<const void *>(dev->p_cpu_lock_funcs->pfn_cpu_unlock),
         reinterpret_cast<const void *>(&radio_cpu_unlock)},
    };
    for (const auto &m : members) {
        EXPECT_EQ(m.bound, m.expected) << m.name;
    }

    // Construction went through: the chip took its configuration and, once
    // its synthesizer has tuned, listens.
    mcu.run_for(1 * sim::kMs);
    EXPECT_TRUE(chip.powered_up());
    EXPECT_EQ(chip.state(), sim::ChipState::Rx);
    EXPECT_EQ(dev->state, IDLE_ST);

    // Called again: the same tables refilled, the same record rebuilt.
    const auto *spi = dev->p_spi_funcs;
    EXPECT_EQ(radio_wexra_inst_init(), handle);
    EXPECT_EQ(dev->p_spi_funcs, spi);
    mcu.run_for(1 * sim::kMs);
    EXPECT_EQ(chip.state(), sim::ChipState::Rx);
}

TEST_F(Binding, ChipThatNeverAnswersGivesNoHandle) {
    chip.fault_never_cts(true);
    EXPECT_EQ(radio_wexra_inst_init(), nullptr);
    EXPECT_FALSE(chip.powered_up());
}

}  // namespace
