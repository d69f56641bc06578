/// What the Si4438 driver adds to the radio interface: its own mode, its
/// control requests and the wake-up timer setting.
#pragma once

#include <cstdint>

/// Mode of the driver's own: the chip held in shutdown (SDN high).
#define SHOUT_DOWN_MODE 0x04

/// Control requests (`cmd` of the ioctl slot).
#define AUTO_WAKE_SLEEP_SET 0x01        ///< argument: AUTO_WAKE_SLEEP_ON / _OFF itself
#define AUTO_WAKE_SLEEP_TIMER_SET 0x02  ///< argument: radio_mut_ldc_timer_t *
#define SYMB_TIMEOUT_SET 0x03           ///< defined, not served
#define BATTERY_VOLTAGE_GET 0x04        ///< argument: float * receiving volts

#define AUTO_WAKE_SLEEP_ON ((void *)0x01)
#define AUTO_WAKE_SLEEP_OFF ((void *)0x00)

/// Wake-up period and the receive window after each wake-up.
typedef struct radio_mut_ldc_timer {
    std::uint32_t wut_ms;  ///< time from one wake-up to the next, ms
    std::uint32_t ldc_ms;  ///< how long the chip listens after each wake-up, ms
} radio_mut_ldc_timer_t;
