/// The board's one Si4438 instance: binds the board functions into the driver and constructs it.
#pragma once

#include "radio.h"

radio_handle_t radio_wexra_inst_init(void);
