// The 1 us time base: TIM2 counts down from 1 at 2 MHz (100 MHz / 50), so it
// updates every microsecond and its interrupt advances `nus` and `tick_us`,
// which nothing resets. The delays wait until the count has moved on by
// their length from where it stood when they began.
#include "timer.h"

#include "cortex_m4.h"
#include "stm32f4xx.h"
#include "stm32f4xx_nvic.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_tim.h"

volatile std::uint16_t nus = 0;
volatile std::uint32_t tick_us = 0;

namespace {

constexpr std::uint16_t kPrescaler = 49;  // 100 MHz timer clock / 50 = 2 MHz
constexpr std::uint32_t kPeriod = 1;      // 1 -> 0 -> reload: two counts per update
constexpr std::uint32_t kTimerClockHz = 100000000U;
static_assert(kTimerClockHz / (kPrescaler + 1U) / (kPeriod + 1U) == 1000000U, "one tick per us");

}  // namespace

void timer_init(void) {
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);

    TIM_TimeBaseInitTypeDef tim{};  // TIM_RepetitionCounter stays unset: TIM2 has none
    tim.TIM_Prescaler = kPrescaler;
    tim.TIM_CounterMode = TIM_CounterMode_Down;
    tim.TIM_Period = kPeriod;
    tim.TIM_ClockDivision = TIM_CKD_DIV1;
    TIM_TimeBaseInit(TIM2, &tim);

    NVIC_InitTypeDef nvic{};
    nvic.NVIC_IRQChannel = TIM2_IRQn;
    nvic.NVIC_IRQChannelPreemptionPriority = 2;
    nvic.NVIC_IRQChannelSubPriority = 2;
    nvic.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&nvic);

    TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);
    TIM_Cmd(TIM2, ENABLE);
}

extern "C" void TIM2_IRQHandler(void) {
    const bool update = TIM_GetITStatus(TIM2, TIM_IT_Update) == SET;
    // The flag is cleared first and read back: the clear travels to TIM2
    // through the APB bridge, and a clear still on its way when the handler
    // returns leaves the request standing, so the handler would run a second
    // time for nothing. The read of the same register completes only once the
    // write has landed.
    TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
    (void)TIM2->SR.read();
    if (update) {
        nus = static_cast<std::uint16_t>(nus + 1U);
        tick_us = tick_us + 1U;
    }
}

void delay_us(std::uint16_t us) {
    // The elapsed count, not an exact value: a handler that pre-empts the
    // loop for longer than a tick makes the count move on by two or more
    // between two reads, and a wait for one exact value would then miss it
    // and run on for a whole turn of the counter. The 32-bit count wraps
    // only after 71 minutes, so the difference is right across its wrap.
    const std::uint32_t start = tick_us;
    while (tick_us - start < us) {
        // Only the tick's interrupt changes the count: the spin-wait hint
        // lets the host's virtual core go straight to the next event.
        __YIELD();
    }
}

void delay_ms(std::uint16_t ms) {
    for (std::uint16_t i = 0; i < ms; ++i) {
        delay_us(1000);
    }
}
