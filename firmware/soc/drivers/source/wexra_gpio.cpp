// The transceiver module's control lines: NSEL on PA6, SDN on PA7, PA5 (held
// low), nIRQ on PC4. Outputs change only through single writes of the port's
// set/reset register, so no other pin of port A is ever disturbed.
#include "wexra_gpio.h"

#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"

namespace {

constexpr std::uint16_t kSelPin = GPIO_Pin_6;
constexpr std::uint16_t kSdnPin = GPIO_Pin_7;
constexpr std::uint16_t kSparePin = GPIO_Pin_5;
constexpr std::uint16_t kIrqPin = GPIO_Pin_4;

void set_line(std::uint16_t pin, std::uint8_t val) {
    if (val == 1) {
        GPIO_WriteBit(GPIOA, pin, Bit_SET);
    } else if (val == 0) {
        GPIO_WriteBit(GPIOA, pin, Bit_RESET);
    }
}

}  // namespace

int wexra_pin_init(void) {
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA, ENABLE);

    GPIO_InitTypeDef gpio{};
    gpio.GPIO_Pin = kSparePin | kSelPin | kSdnPin;
    gpio.GPIO_Mode = GPIO_Mode_OUT;
    gpio.GPIO_OType = GPIO_OType_PP;
    gpio.GPIO_PuPd = GPIO_PuPd_UP;
    gpio.GPIO_Speed = GPIO_Low_Speed;
    GPIO_Init(GPIOA, &gpio);

    // Deselected and held in shutdown until the driver powers the chip up.
    GPIO_WriteBit(GPIOA, kSelPin, Bit_SET);
    GPIO_WriteBit(GPIOA, kSdnPin, Bit_SET);
    GPIO_WriteBit(GPIOA, kSparePin, Bit_RESET);
    return 0;
}

void wexra_sel_pin_set(std::uint8_t val) {
    set_line(kSelPin, val);
}

void wexra_sdn_pin_set(std::uint8_t val) {
    set_line(kSdnPin, val);
}

std::uint8_t wexra_irq_pin_get(void) {
    return GPIO_ReadInputDataBit(GPIOC, kIrqPin) != Bit_RESET ? 1U : 0U;
}
