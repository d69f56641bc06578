// Interrupt controller: priority grouping and channel set-up.
#include "stm32f4xx_nvic.h"

namespace {

// Pre-emption bits among the implemented ones for a PRIGROUP value: the
// priority byte splits after bit PRIGROUP, so of the top 4 bits (7-4),
// 7 - PRIGROUP are group bits; groupings 0-3 leave all 4 for pre-emption.
constexpr unsigned preempt_bits(std::uint32_t prigroup) {
    const unsigned bits = 7U - (prigroup & 0x07U);
    return bits > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : bits;
}

// The implemented top bits of a priority byte: pre-emption above sub-priority.
constexpr std::uint8_t encode(std::uint32_t prigroup, std::uint8_t preempt, std::uint8_t sub) {
    const unsigned pb = preempt_bits(prigroup);
    const unsigned sb = __NVIC_PRIO_BITS - pb;
    const unsigned value = ((preempt & ((1U << pb) - 1U)) << sb) | (sub & ((1U << sb) - 1U));
    return static_cast<std::uint8_t>(value << (8U - __NVIC_PRIO_BITS));
}
static_assert(encode(5, 2, 2) == 0xA0 && encode(5, 1, 2) == 0x60 && encode(5, 1, 0) == 0x40);
static_assert(encode(7, 3, 9) == 0x90 && encode(3, 15, 3) == 0xF0);

}  // namespace

void NVIC_PriorityGroupConfig(std::uint32_t NVIC_PriorityGroup) {
    SCB->AIRCR = SCB_AIRCR_VECTKEY | (NVIC_PriorityGroup & SCB_AIRCR_PRIGROUP_Msk);
}

void NVIC_Init(const NVIC_InitTypeDef *NVIC_InitStruct) {
    const unsigned ch = NVIC_InitStruct->NVIC_IRQChannel;
    const std::uint32_t bit = 1U << (ch & 0x1FU);
    if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
        NVIC->ICER[ch >> 5] = bit;
        return;
    }
    const std::uint32_t prigroup = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
    NVIC->IP[ch] = encode(prigroup, NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority,
                          NVIC_InitStruct->NVIC_IRQChannelSubPriority);
    NVIC->ISER[ch >> 5] = bit;
}
