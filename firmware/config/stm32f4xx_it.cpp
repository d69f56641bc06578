// Fault and system exception handlers. A fault stops the system where it is;
// the benign system exceptions return at once. Every other vector goes to the
// start-up code's default handler.
#include "stm32f4xx_it.h"

#include "cortex_m4.h"

namespace {

[[noreturn]] void stop_here() {
    for (;;) {
        __NOP();
    }
}

}  // namespace

extern "C" {

void NMI_Handler(void) {}

void HardFault_Handler(void) {
    stop_here();
}

void MemManage_Handler(void) {
    stop_here();
}

void BusFault_Handler(void) {
    stop_here();
}

void UsageFault_Handler(void) {
    stop_here();
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

}  // extern "C"
