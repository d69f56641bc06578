// A stand-in firmware image for the board infrastructure's own tests: as small
// as a firmware can be, yet it shows what the tests need to see. Its statics
// prove that every board starts from reset, its register writes prove that the
// image reaches its own board's bus, and its endless NOP loop is where the
// simulator parks and stops it.
#include <cstdint>

#include "cortex_m4.h"
#include "wexra_host_bus.h"
#include "wexra_reg.h"

namespace {

struct Gpio {
    wexra::Reg<std::uint32_t> MODER;
    wexra::Reg<std::uint32_t> OTYPER;
    wexra::Reg<std::uint32_t> OSPEEDR;
    wexra::Reg<std::uint32_t> PUPDR;
    wexra::Reg<std::uint32_t> IDR;
    wexra::Reg<std::uint32_t> ODR;
};

// Initialised data and bss: a reloaded image shows 7 and 0 again.
std::uint32_t g_seed = 7;
std::uint32_t g_starts;

}  // namespace

extern "C" {

int main() {
    ++g_starts;
    Gpio *const gpioa = wexra::periph<Gpio>(0x40020000U);
    // The first write reports what reset left: 7 * 16 + number of starts.
    gpioa->ODR = g_seed * 16U + g_starts;
    std::uint32_t n = 0;
    for (;;) {
        __NOP();
        if ((++n & 0xFFU) == 0) {
            gpioa->ODR = n;  // a sign of life every 256 loops
        }
        if (gpioa->IDR.read() == 0xDEADU) {
            return 3;  // the test asks the firmware to end
        }
    }
}

wexra_handler_t wexra_host_vector(unsigned /*exception_number*/) {
    return nullptr;
}

}  // extern "C"
