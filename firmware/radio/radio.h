/// Chip-independent radio device interface.
///
/// A radio device is reached through a handle; every operation dispatches
/// through the driver's constant table of 18 functions with the driver's own
/// instance as first argument. The application and the board's interrupt
/// handlers use only this interface; a driver supplies the table and instance.
#pragma once

#include <cstdint>

/// Result codes of the interface and of the drivers' table operations.
#define RADIO_RET_OK 0
#define RADIO_RET_ERR (-1)
#define RADIO_RET_CMD_NOT_SUPPORT (-2)
#define RADIO_RET_PARAM_INVALID (-3)
#define RADIO_RET_CFG_OUT_OF_RANGE (-4)
#define RADIO_RET_FREQ_NOT_SUPPORT (-5)
#define RADIO_RET_MODULE_NOT_SUPPORT (-6)
#define RADIO_RET_NOT_RECV_PKT (-7)
#define RADIO_RET_NOT_IN_RX_MODE (-8)
#define RADIO_RET_TX_TIMEOUT (-9)
#define RADIO_RET_RX_TIMEOUT (-10)
#define RADIO_RET_RX_CRC_ERR (-11)

/// Control request of the ioctl slot (no argument): check that a device that
/// should be receiving is, and arm its receiver again if not. A few commands,
/// no wait beyond their replies: meant for a main loop to make now and then.
#define RADIO_RX_CHECK 0x41

/// Control request of the ioctl slot (argument: radio_tx_now_t *): send a
/// short frame at once, without listening first, and return once it is on
/// the air. For an answer due straight after a received packet (an
/// acknowledgement): callable from the radio interrupt, right after the
/// receive, since it waits on nothing but the chip. A packet that the main
/// flow's send holds in the chip meanwhile is put back by that send.
/// RADIO_RET_ERR when the device is inside another operation or the chip did
/// not take the frame, RADIO_RET_TX_TIMEOUT when it never reported it sent.
#define RADIO_TX_NOW 0x42

/// The frame of RADIO_TX_NOW.
typedef struct radio_tx_now {
    const std::uint8_t *p_buf;
    std::uint8_t size;
} radio_tx_now_t;

/// Modes of `radio_mode_set`; a driver may add its own above these.
#define SLEEP_MODE 0x00
#define STANDBY_MODE 0x01
#define RX_MODE 0x02
#define CW_MODE 0x03

/// Control request of the ioctl slot (no argument): bring the radio back to
/// receive where an earlier operation could not finish setting it up (the
/// chip stopped answering for a while). Nothing is sent when nothing is
/// owed, and a chip that still does not answer is only probed, never waited
/// for: meant to be called on every pass of a main loop.
#define RADIO_RX_RECOVER 0x40

/// What a driver records its device to be doing.
typedef enum : std::uint8_t {
    IDLE_ST = 0,             ///< neither receiving nor transmitting
    SLEEP_ST = 1,            ///< asleep
    RX_RUNING_ST = 2,        ///< receiver running
    TX_RUNING_ST = 3,        ///< transmission in progress
    AUTO_WAKE_SLEEP_ST = 4,  ///< automatic wake-up and sleep cycle running
} radio_state_t;

static_assert(sizeof(radio_state_t) == 1,
              "the driver state is one byte, written with plain stores");

/// The driver operation table, in this exact slot order.
struct radio_drv_funcs {
    int (*pfn_radio_reset)(void *p_drv);
    int (*pfn_radio_id_set)(void *p_drv, std::uint8_t *p_id, std::uint8_t len);
    int (*pfn_radio_id_get)(void *p_drv, std::uint8_t *p_id, std::uint8_t *p_len);
    int (*pfn_radio_preamble_length_set)(void *p_drv, std::uint16_t size);
    int (*pfn_radio_preamble_length_get)(void *p_drv, std::uint16_t *p_len);
    int (*pfn_radio_tx_power_set)(void *p_drv, std::uint8_t level, float *p_power);
    int (*pfn_radio_freq_set)(void *p_drv, std::uint32_t freq);
    int (*pfn_radio_mode_set)(void *p_drv, std::uint8_t mode);
    int (*pfn_radio_state_get)(void *p_drv, radio_state_t *p_state);
    int (*pfn_radio_cur_rssi_get)(void *p_drv, std::int16_t *p_rssi);
    int (*pfn_radio_data_send)(void *p_drv, std::uint8_t *buf, std::uint8_t size);
    int (*pfn_radio_data_recv)(void *p_drv, std::uint8_t *buf, std::uint8_t *p_size);
    int (*pfn_radio_ioctl)(void *p_drv, int cmd, void *p_arg);
    void (*pfn_radio_dio0_irq_func)(void *p_drv);
    void (*pfn_radio_dio1_irq_func)(void *p_drv);
    void (*pfn_radio_dio2_irq_func)(void *p_drv);
    void (*pfn_radio_dio3_irq_func)(void *p_drv);
    void (*pfn_radio_dio5_irq_func)(void *p_drv);
};

static_assert(sizeof(radio_drv_funcs) == 18 * sizeof(void (*)()), "18 slots, no padding");

/// The device the interface sees: the driver's table and its instance.
typedef struct radio_dev {
    const struct radio_drv_funcs *p_funcs;
    void *p_drv;
} radio_dev_t;

typedef radio_dev_t *radio_handle_t;

/// Wrappers: each checks only what it documents, then calls its slot with
/// `p_drv` and returns the slot's result unchanged.
int radio_tx_power_set(radio_handle_t handle, std::uint8_t level, float *p_power);
int radio_freq_set(radio_handle_t handle, std::uint32_t freq);
int radio_mode_set(radio_handle_t handle, std::uint8_t mode);
int radio_data_send(radio_handle_t handle, std::uint8_t *buf, std::uint8_t size);
int radio_data_recv(radio_handle_t handle, std::uint8_t *buf, std::uint8_t *p_size);
int radio_ioctl(radio_handle_t handle, int cmd, void *p_arg);
/// The identifier slot (the Si4438 driver: the sync word, 1 to 4 bytes).
/// A null handle or identifier, or a count of 0: RADIO_RET_PARAM_INVALID; an
/// empty slot: RADIO_RET_MODULE_NOT_SUPPORT.
int radio_id_set(radio_handle_t handle, std::uint8_t *p_id, std::uint8_t len);
int radio_dio1_irq_func(radio_handle_t handle);
int radio_dio2_irq_func(radio_handle_t handle);
