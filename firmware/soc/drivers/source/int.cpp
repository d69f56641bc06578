// The radio's interrupt line (nIRQ on PC4 -> EXTI line 4), the empty key and
// LED hooks of this board, the critical sections and the watchdog.
#include "int.h"

#include "cortex_m4.h"
#include "stm32f4xx.h"
#include "stm32f4xx_exti.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_nvic.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_syscfg.h"

namespace {

// The radio line's pre-emption priority, under the grouping main selects
// (two bits of pre-emption in bits 7:6 of a priority byte, two of
// sub-priority in bits 5:4). The UART receiver runs above it (0), the tick
// below it (2).
constexpr std::uint8_t kRadioPreemption = 1;
constexpr unsigned kPreemptionShift = 8U - 2U;
// BASEPRI that masks the radio line's level and every less urgent one: only
// group priorities are compared, so the sub-priority bits stay 0.
constexpr std::uint32_t kRadioLockLevel = static_cast<std::uint32_t>(kRadioPreemption)
                                          << kPreemptionShift;
static_assert(kRadioLockLevel == 0x40U);

// The watchdog's period: 4 << PR LSI periods per count, RLR + 1 counts.
constexpr std::uint32_t kIwdgPrescalerCode = IWDG_PR_DIV32;
constexpr std::uint32_t kIwdgReload = 735;
constexpr std::uint32_t kIwdgLsiPeriods = (4U << kIwdgPrescalerCode) * (kIwdgReload + 1U);
static_assert(kIwdgReload <= IWDG_RLR_MAX);
// Above half a second with the LSI at the 47 kHz of its fastest part.
static_assert(kIwdgLsiPeriods * 1000U / 47000U >= 500U, "0.5 s at 47 kHz");

// Written once by radio_int_init before the line is enabled, then only read.
pfnvoid_t __g_radio_recv_int_handle = nullptr;
radio_handle_t __gp_handle = nullptr;

}  // namespace

void radio_int_init(radio_handle_t handle, pfnvoid_t radio_int_cb) {
    __gp_handle = handle;
    __g_radio_recv_int_handle = radio_int_cb;

    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOC, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_SYSCFG, ENABLE);

    GPIO_InitTypeDef gpio{};
    gpio.GPIO_Pin = GPIO_Pin_4;
    gpio.GPIO_Mode = GPIO_Mode_IN;
    gpio.GPIO_Speed = GPIO_Low_Speed;
    gpio.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOC, &gpio);

    EXTI_InitTypeDef exti{};
    exti.EXTI_Line = EXTI_Line4;
    exti.EXTI_Mode = EXTI_Mode_Interrupt;
    exti.EXTI_Trigger = EXTI_Trigger_Falling;
    exti.EXTI_LineCmd = ENABLE;
    EXTI_Init(&exti);

    SYSCFG_EXTILineConfig(EXTI_PortSourceGPIOC, EXTI_PinSource4);

    // A line already low with no edge latched means the chip raised its
    // request before the line was watched (a packet heard between the
    // receiver being armed and now): its falling edge is gone, and with the
    // line held low no other will come. Pend the line so the hook runs for it
    // as for any edge, once the channel is enabled below.
    if (GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_4) == Bit_RESET &&
        EXTI_GetFlagStatus(EXTI_Line4) == RESET) {
        EXTI_GenerateSWInterrupt(EXTI_Line4);
    }

    NVIC_InitTypeDef nvic{};
    nvic.NVIC_IRQChannel = EXTI4_IRQn;
    nvic.NVIC_IRQChannelPreemptionPriority = kRadioPreemption;
    nvic.NVIC_IRQChannelSubPriority = 0;
    nvic.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&nvic);
}

extern "C" void EXTI4_IRQHandler(void) {
    if (EXTI_GetITStatus(EXTI_Line4) != SET) {
        return;
    }
    // Cleared before the hook: an edge that comes while it runs (a packet
    // that ended meanwhile) is a new request and runs the hook again. Read
    // back, so the clear has reached the EXTI before anything else happens
    // (a clear still in the bridge at the return would leave the line
    // pending and enter the handler again for nothing).
    EXTI_ClearITPendingBit(EXTI_Line4);
    (void)EXTI->PR.read();
    if (__g_radio_recv_int_handle != nullptr) {
        __g_radio_recv_int_handle();
    }
}

void radio_int_poll(void) {
    // The chip holds nIRQ low while a request waits. Low with nothing
    // latched means its falling edge was lost (or came before the line was
    // watched): pend the line, so the hook serves the request as for an edge.
    // Not from the handler itself: a request the hook must leave waiting (a
    // main-flow operation in progress) would have it run for ever.
    if (__g_radio_recv_int_handle == nullptr) {
        return;
    }
    // A high line holds no request, and one that comes after this read
    // brings its falling edge, which the EXTI latches: nothing to look at.
    if (GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_4) != Bit_RESET) {
        return;
    }
    // Low: both reads again with the radio line held off. A handler that ran
    // between them (the edge latched after the level read, then served and
    // cleared) would leave a low level and a clear flag behind, and a
    // receive would be pended for a request already served.
    const std::uint32_t key = radio_cpu_lock();
    if (GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_4) == Bit_RESET &&
        EXTI_GetFlagStatus(EXTI_Line4) == RESET) {
        EXTI_GenerateSWInterrupt(EXTI_Line4);
    }
    radio_cpu_unlock(key);
}

extern "C" void EXTI9_5_IRQHandler(void) {
    // As for line 4: each pending bit cleared and read back before its hook.
    if (EXTI_GetITStatus(EXTI_Line5) == SET) {
        EXTI_ClearITPendingBit(EXTI_Line5);
        (void)EXTI->PR.read();
        (void)radio_dio1_irq_func(__gp_handle);
    } else if (EXTI_GetITStatus(EXTI_Line7) == SET) {
        EXTI_ClearITPendingBit(EXTI_Line7);
        (void)EXTI->PR.read();
        (void)radio_dio2_irq_func(__gp_handle);
    }
}

void key2_int_init(pfnvoid_t key2_int_cb) {
    (void)key2_int_cb;  // no keys on this board
}

void key3_int_init(pfnvoid_t key3_int_cb) {
    (void)key3_int_cb;
}

void led_display(std::uint8_t val) {
    (void)val;  // no LED on this board
}

std::uint32_t cpu_lock(void) {
    const std::uint32_t key = __get_PRIMASK();
    __disable_irq();
    return key;
}

void cpu_unlock(std::uint32_t cpu_key) {
    __set_PRIMASK(cpu_key);
}

std::uint32_t radio_cpu_lock(void) {
    const std::uint32_t key = __get_BASEPRI();
    // Only ever raises the masking: taken inside a stronger section (or in a
    // handler above the radio's level) it changes nothing, and the key
    // gives back what was there.
    __set_BASEPRI_MAX(kRadioLockLevel);
    // The new level holds from the next instruction on: the chip frame that
    // follows is never split by a handler that uses the driver.
    __ISB();
    return key;
}

void radio_cpu_unlock(std::uint32_t cpu_key) {
    __set_BASEPRI(cpu_key);
}

void board_watchdog_start(void) {
    // Stopped while a debugger holds the core: a breakpoint is no hang.
    DBGMCU->APB1_FZ |= DBGMCU_APB1_FZ_DBG_IWDG_STOP;
    IWDG->KR = IWDG_KEY_START;  // the LSI goes on with it
    IWDG->KR = IWDG_KEY_ACCESS;
    IWDG->PR = kIwdgPrescalerCode;
    IWDG->RLR = kIwdgReload;
    // The new values cross into the LSI's clock domain (a few LSI periods);
    // a reload before they have would count with the old ones.
    while (IWDG->SR != 0U) {
    }
    IWDG->KR = IWDG_KEY_RELOAD;
}

void board_watchdog_kick(void) {
    IWDG->KR = IWDG_KEY_RELOAD;
}
