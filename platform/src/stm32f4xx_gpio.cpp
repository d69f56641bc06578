// General-purpose I/O: pin configuration, alternate functions, set/reset, input.
#include "stm32f4xx_gpio.h"

namespace {

// Replace the `width`-bit field of pin `pin` in `reg` with `value`.
void set_field(Reg32 &reg, unsigned pin, unsigned width, std::uint32_t value) {
    const unsigned shift = pin * width;
    // For pin 5 with width 2, the shift is 10 and the mask 0xC00, so value 1 lands as 0x400.
    const std::uint32_t mask = ((1U << width) - 1U) << shift;
    // The new word is stored once, so the field never passes through zero. The final mask keeps an
    // oversized value out of neighbouring pins.
    reg = (reg.read() & ~mask) | ((value << shift) & mask);
}

}  // namespace

void GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_InitStruct) {
    for (unsigned pin = 0; pin < 16U; ++pin) {
        if ((GPIO_InitStruct->GPIO_Pin & (1U << pin)) == 0U) {
            continue;
        }
        set_field(GPIOx->MODER, pin, 2, GPIO_InitStruct->GPIO_Mode);
        // Input and analog pins keep their earlier speed and output type.
        if (GPIO_InitStruct->GPIO_Mode == GPIO_Mode_OUT ||
            GPIO_InitStruct->GPIO_Mode == GPIO_Mode_AF) {
            set_field(GPIOx->OSPEEDR, pin, 2, GPIO_InitStruct->GPIO_Speed);
            set_field(GPIOx->OTYPER, pin, 1, GPIO_InitStruct->GPIO_OType);
        }
        set_field(GPIOx->PUPDR, pin, 2, GPIO_InitStruct->GPIO_PuPd);
    }
}

void GPIO_PinAFConfig(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_PinSource, std::uint8_t GPIO_AF) {
    const unsigned pin = GPIO_PinSource & 0x0FU;
    // Each AFR word holds eight 4-bit fields: pin 10 uses AFR[1], field 2, at shift 8.
    set_field(GPIOx->AFR[pin >> 3], pin & 0x07U, 4, GPIO_AF & 0x0FU);
}

void GPIO_WriteBit(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin, BitAction BitVal) {
    // One store to the set/reset register: other pins of the port are never touched.
    GPIOx->BSRR = BitVal != Bit_RESET ? std::uint32_t{GPIO_Pin} : std::uint32_t{GPIO_Pin} << 16;
}

void GPIO_SetBits(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin) {
    // Zero bits in BSRR have no effect, so no read of the port is needed.
    GPIOx->BSRR = GPIO_Pin;
}

void GPIO_ResetBits(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin) {
    // The upper half clears pins: 0x0008 becomes 0x00080000. Widening first keeps pin 15's shift
    // out of a signed int's sign bit.
    GPIOx->BSRR = std::uint32_t{GPIO_Pin} << 16;
}

std::uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin) {
    // With several pins in the mask, one high pin is enough to return 1.
    return (GPIOx->IDR & GPIO_Pin) != 0U ? Bit_SET : Bit_RESET;
}

std::uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, std::uint16_t GPIO_Pin) {
    return (GPIOx->ODR & GPIO_Pin) != 0U ? Bit_SET : Bit_RESET;
}

std::uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx) {
    return static_cast<std::uint16_t>(GPIOx->IDR & 0xFFFFU);
}
