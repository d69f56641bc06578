// The firmware's entry: bring the board up in the order the later steps rely
// on, announce ourselves, build the radio and hand it to the bridge.
#include <stdio.h>  // not <cstdio>: it would undo the host printf renaming

#include "cortex_m4.h"
#include "demo_wexra_int.h"
#include "si4438_radio_cfg.h"
#include "int.h"
#include "spi.h"
#include "stm32f4xx_it.h"
#include "stm32f4xx_nvic.h"
#include "timer.h"
#include "uart.h"
#include "wexra_gpio.h"

extern "C" int main(void) {
    // Two bits of pre-emption, two of sub-priority: the board's interrupt
    // priorities are read under this grouping.
    NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);
    spi_init();
    timer_init();  // delays work from here on; the radio construction needs them
    wexra_pin_init();
    uart_init();
    // The banner goes out before the radio is touched, so a chip that never
    // comes up still shows that the board started.
    printf(" Start to work!\r\n");
    // A fault before this boot left its record: one line, then it is gone.
    board_fault_report();
    radio_handle_t handle = radio_wexra_inst_init();
    if (handle != nullptr) {
        // From here on a bridge that stops making progress is reset by the
        // watchdog, which the bridge loop kicks.
        board_watchdog_start();
        demo_wexra_int_entry(handle);
    }
    // No radio: idle for ever. The NOP keeps the loop a real one (and lets
    // virtual time pass on the host); the kick keeps a watchdog that runs
    // from reset (the option bytes' hardware watchdog) from resetting an
    // idle board over and over.
    for (;;) {
        board_watchdog_kick();
        __NOP();
    }
}
