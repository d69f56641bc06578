// The host vector lookup binds the firmware's handlers by name, from the same
// vector list as the target's table; the rest go to the default handler.
#include <gtest/gtest.h>

#include "int.h"
#include "stm32f4xx.h"
#include "stm32f4xx_it.h"
#include "timer.h"
#include "uart.h"
#include "wexra_host_bus.h"

namespace {

TEST(HostVectors, HandlersTheFirmwareDefinesAreFoundByExceptionNumber) {
    EXPECT_EQ(wexra_host_vector(16 + TIM2_IRQn), &TIM2_IRQHandler);
    EXPECT_EQ(wexra_host_vector(16 + USART1_IRQn), &USART1_IRQHandler);
    EXPECT_EQ(wexra_host_vector(16 + EXTI4_IRQn), &EXTI4_IRQHandler);
    EXPECT_EQ(wexra_host_vector(16 + EXTI9_5_IRQn), &EXTI9_5_IRQHandler);
    EXPECT_EQ(wexra_host_vector(2), &NMI_Handler);
    EXPECT_EQ(wexra_host_vector(3), &HardFault_Handler);
    EXPECT_EQ(wexra_host_vector(14), &PendSV_Handler);
}

TEST(HostVectors, ReservedPositionsAndNumbersPastThePartAreNull) {
    // Reset (the board starts the image at main), reserved positions (7-10,
    // 13, IRQ 19-22, 39, ...) and numbers past the part.
    for (const unsigned n : {0U, 1U, 7U, 10U, 13U, 16U + 19U, 16U + 39U, 16U + 86U, 200U}) {
        EXPECT_EQ(wexra_host_vector(n), nullptr) << "exception " << n;
    }
}

// As the target's weak aliases of Default_Handler: SysTick and every
// peripheral vector without a handler reach the board's default handler,
// which records the stray exception and resets.
TEST(HostVectors, UnservedVectorsGoToTheDefaultHandler) {
    for (const unsigned n : {15U, 16U + 36U, 16U + 85U}) {
        EXPECT_EQ(wexra_host_vector(n), &wexra_default_handler) << "exception " << n;
    }
}

}  // namespace
