// System configuration: which port feeds each EXTI line.
#include "stm32f4xx_syscfg.h"

void SYSCFG_EXTILineConfig(std::uint8_t EXTI_PortSourceGPIOx, std::uint8_t EXTI_PinSourcex) {
    // Four lines per EXTICR register, four bits per line.
    const unsigned pin = EXTI_PinSourcex & 0x0FU;
    const unsigned shift = (pin & 0x03U) * 4U;
    Reg32 &cr = SYSCFG->EXTICR[pin >> 2];
    cr = (cr.read() & ~(0x0FU << shift)) | (std::uint32_t{EXTI_PortSourceGPIOx & 0x0FU} << shift);
}
