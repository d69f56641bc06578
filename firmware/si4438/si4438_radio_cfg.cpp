// The board's one Si4438: the board functions bound into the driver's four
// binding tables, and the driver constructed on the board's static record.
#include "si4438_radio_cfg.h"

#include "int.h"
#include "si4438.h"
#include "stm32f4xx.h"
#include "spi.h"
#include "timer.h"
#include "wexra_gpio.h"

namespace {

// Zero until the factory fills them; they must outlive the handle, since the
// driver keeps pointers to them.
si4438_spi_funcs_t __g_spi_funcs;
si4438_gpio_funcs_t __g_gpio_funcs;
si4438_delay_funcs_t __g_delay_funcs;
si4438_lora_cpu_lock_funcs_t __g_cpu_lock_funcs;
radio_si4438_dev_t __g_si4438;

}  // namespace

radio_handle_t radio_wexra_inst_init(void) {
    __g_spi_funcs.pfn_spi_read_byte = spi_recv_byte;
    __g_spi_funcs.pfn_spi_write_byte = spi_send_byte;

    // pfn_gpio_init stays null: main set the module pins up with wexra_pin_init
    // before this runs, and the driver never calls it.
    __g_gpio_funcs.pfn_irq_pin_get = wexra_irq_pin_get;
    __g_gpio_funcs.pfn_sdn_pin_set = wexra_sdn_pin_set;
    __g_gpio_funcs.pfn_sel_pin_set = wexra_sel_pin_set;

    __g_delay_funcs.pfn_delay_ms = delay_ms;
    __g_delay_funcs.pfn_delay_us = delay_us;

    // Only the driver's users are kept out of a chip frame: the radio line
    // and everything below it. The UART receiver stays free to empty USART1
    // within a character time while the radio line reads a full FIFO.
    __g_cpu_lock_funcs.pfn_cpu_lock = radio_cpu_lock;
    __g_cpu_lock_funcs.pfn_cpu_unlock = radio_cpu_unlock;

    // Each board backs off by its own random sequence: seeded from the MCU's
    // 96-bit unique ID, so that two boards that found the channel busy
    // together do not check it again together.
    const std::uint32_t uid =
        UID->U_ID[0] ^ (UID->U_ID[1] * 0x9E3779B1U) ^ (UID->U_ID[2] * 0x85EBCA77U);
    radio_si4438_lbt_seed(&__g_si4438, uid);
    return radio_si4438_init(&__g_si4438, &__g_spi_funcs, &__g_gpio_funcs, &__g_delay_funcs,
                             &__g_cpu_lock_funcs, nullptr);
}
