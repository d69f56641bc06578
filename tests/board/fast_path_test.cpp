// The image's inline interrupt points against the bus: the same code with and
// without the fast path meets every tick, every kernel event and the horizon
// at the same instants, takes the tick at the same points (also under PRIMASK
// and BASEPRI, when it waits and is let in), reads the same values (status
// polls of USART1 and SPI2 that end at an event, a pin that an event or the
// test itself drives between two reads) with the same access counts, while
// the fast path calls the bus far less. Spin-wait hints, inline after a turn
// that was not pure, start the next turn where the bus's do.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cortex_m4.h"
#include "int.h"
#include "sim/kernel.h"
#include "spi.h"
#include "stm32f4xx_gpio.h"
#include "uart.h"
#include "sim/mcu.h"
#include "stm32f4xx.h"
#include "stm32f4xx_nvic.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_tim.h"
#include "stm32f4xx_usart.h"
#include "system_stm32f4xx.h"
#include "timer.h"
#include "wexra_host_bus.h"

namespace board_test {
namespace {

using sim::kUs;
using sim::Time;

/// The MCU's bus, counting the calls that reach it.
struct CountingBus {
    const wexra_host_bus *inner = nullptr;
    std::uint64_t calls = 0;
    wexra_host_bus bus{this, &read, &write, &core};

    static CountingBus &of(void *ctx) { return *static_cast<CountingBus *>(ctx); }
    static std::uint32_t read(void *ctx, std::uint32_t a, unsigned n) {
        CountingBus &c = of(ctx);
        ++c.calls;
        return c.inner->read(c.inner->ctx, a, n);
    }
    static void write(void *ctx, std::uint32_t a, std::uint32_t v, unsigned n) {
        CountingBus &c = of(ctx);
        ++c.calls;
        c.inner->write(c.inner->ctx, a, v, n);
    }
    static std::uint32_t core(void *ctx, int op, std::uint32_t arg) {
        CountingBus &c = of(ctx);
        ++c.calls;
        return c.inner->core(c.inner->ctx, op, arg);
    }
};

struct Trace {
    std::vector<std::uint64_t> points;  // (time, tick count, value read) after each step
    std::vector<Time> events;           // when the test's kernel events and the horizon ran
    std::uint64_t bus_calls = 0;
    std::uint64_t sr_reads = 0;  // USART1 SR accesses
};

Trace run(bool fast) {
    sim::Kernel kernel;
    sim::Mcu mcu{kernel};
    CountingBus counting;
    counting.inner = mcu.bus();
    wexra_host_attach(&counting.bus);
    if (fast) {
        wexra_host_attach_fast(mcu.fast());
    }
    mcu.set_vector_lookup(wexra_host_vector);
    SystemInit();
    NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);
    timer_init();
    uart_init();
    spi_init();
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOC, ENABLE);
    GPIO_InitTypeDef in{};
    in.GPIO_Pin = GPIO_Pin_4;
    in.GPIO_Mode = GPIO_Mode_IN;
    GPIO_Init(GPIOC, &in);

    tick_us = 0;  // both counts from 0 in each run: the statics outlive it
    nus = 0;
    Trace tr;
    // Events at odd instants (some inside an intrinsic's cost) and a horizon.
    bool level = false;
    for (Time t = 3 * kUs + 7; t < 600 * kUs; t += 50 * kUs + 13) {
        kernel.at(kernel.now() + t, [&tr, &kernel, &mcu, &level] {
            tr.events.push_back(kernel.now());
            level = !level;
            mcu.gpio('C').drive(4, level);
        });
    }
    const Time start = kernel.now();
    mcu.set_horizon(start + 241 * kUs + 5, [&tr, &kernel] { tr.events.push_back(kernel.now()); });

    auto note = [&tr, &kernel](std::uint32_t v) {
        tr.points.push_back(kernel.now());
        tr.points.push_back(tick_us);
        tr.points.push_back(v);
    };
    int round = 0;
    while (kernel.now() < start + 800 * kUs) {
        // TXE and BSY/RXNE polls that end at the models' events.
        USART_SendData(USART1, static_cast<std::uint16_t>('a' + round % 26));
        while (USART_GetFlagStatus(USART1, USART_FLAG_TXE) != SET) {
        }
        note(GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_4));
        spi_send_byte(static_cast<std::uint8_t>(round));
        note(GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_4));
        // Driven the other way between two reads, with no event.
        mcu.gpio('C').drive(4, GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_4) == 0);
        note(GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_4));
        ++round;
        const std::uint32_t key = cpu_lock();
        note(key);
        __NOP();
        __NOP();
        cpu_unlock(key);  // a tick that came meanwhile is taken here
        note(__get_PRIMASK());
        const std::uint32_t rkey = radio_cpu_lock();  // holds the tick off
        for (int i = 0; i < 30; ++i) {
            __DSB();
        }
        note(__get_BASEPRI());
        __set_BASEPRI_MAX(0x10);
        note(__get_BASEPRI());
        radio_cpu_unlock(rkey);  // lets it in
        note(TIM2->DIER);
        __disable_irq();
        __ISB();
        __enable_irq();
        note(TIM2->SR);
        // A hint after a turn with a register read in it (inline: one NOP's
        // time), then the time base's wait, whose pure turns jump.
        __YIELD();
        note(__get_PRIMASK());
        delay_us(3);
        note(nus);
    }
    wexra_host_attach(nullptr);
    tr.bus_calls = counting.calls;
    tr.sr_reads = mcu.access_count(0x40011000U);
    return tr;
}

TEST(FastPath, SameInstantsInterruptsAndValuesAsTheBus) {
    const Trace slow = run(false);
    const Trace fast = run(true);
    ASSERT_FALSE(slow.points.empty());
    EXPECT_EQ(slow.events.size(), 13U);  // twelve events and the horizon
    EXPECT_EQ(slow.points.size(), fast.points.size());
    for (std::size_t i = 0; i < slow.points.size() && i < fast.points.size(); ++i) {
        if (slow.points[i] != fast.points[i]) {
            ADD_FAILURE() << "first difference at " << i << ": " << slow.points[i]
                          << " on the bus, " << fast.points[i] << " inline";
            break;
        }
    }
    EXPECT_EQ(slow.events, fast.events);
    EXPECT_EQ(slow.sr_reads, fast.sr_reads);
    EXPECT_GT(slow.sr_reads, 1000U);  // one poll per access cost through a byte's time
    // The ticks were taken inside the loop, and most intrinsics stayed inline.
    EXPECT_GT(fast.points[fast.points.size() - 2], slow.points[1] + 700);
    EXPECT_LT(fast.bus_calls * 2, slow.bus_calls);
}

}  // namespace
}  // namespace board_test
