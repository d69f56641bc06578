/// The UART-radio bridge.
#pragma once

#include "radio.h"

/// Set the radio up, register the hooks and run the bridge loop; never returns.
[[noreturn]] void demo_wexra_int_entry(radio_handle_t handle);
