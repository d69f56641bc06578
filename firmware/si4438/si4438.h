/// Si4438 sub-GHz transceiver driver: the instance record, the four host
/// binding tables through which it reaches the board, and its public entry
/// points. The radio interface reaches everything else through the driver's
/// function table.
#pragma once

#include <cstdint>

#include "radio.h"
#include "si4438_cmd.h"
#include "si4438_radio_differ.h"

/// Transport results.
#define OK 0
#define ERROR (-1)

/// The chip's FIFOs are 64 bytes: a length byte and at most 63 payload bytes
/// go out; a receive never takes more than this many bytes.
#define SI4438_MAX_PACKET_LENGTH 64

/// Results of the chip layer (list loader, data rate, power setter).
enum : std::uint8_t {
    SI446X_SUCCESS = 0,
    SI446X_NO_PATCH = 1,
    SI446X_CTS_TIMEOUT = 2,
    SI446X_PATCH_FAIL = 3,
    SI446X_COMMAND_ERROR = 4,
    SI4438_PARAM_ERROR = 5,
};

/// SPI byte transfer; neither member touches the chip select.
typedef struct si4438_spi_funcs {
    void (*pfn_spi_write_byte)(std::uint8_t byte);
    std::uint8_t (*pfn_spi_read_byte)(void);
} si4438_spi_funcs_t;

/// Module pins. `pfn_irq_pin_get` returns exactly 0 (nIRQ low) or 1 (high).
typedef struct si4438_gpio_funcs {
    int (*pfn_gpio_init)(void);                   ///< never called by the driver; may be null
    void (*pfn_sel_pin_set)(std::uint8_t level);  ///< NSEL: 0 selected, 1 deselected
    void (*pfn_sdn_pin_set)(std::uint8_t level);  ///< SDN: 1 shut down, 0 running
    std::uint8_t (*pfn_irq_pin_get)(void);
} si4438_gpio_funcs_t;

/// Busy-wait delays; never called inside the critical section.
typedef struct si4438_delay_funcs {
    void (*pfn_delay_ms)(std::uint16_t ms);
    void (*pfn_delay_us)(std::uint16_t us);
} si4438_delay_funcs_t;

/// Critical section that keeps every interrupt handler using the driver out;
/// pairs nest through the key.
typedef struct si4438_lora_cpu_lock_funcs {
    std::uint32_t (*pfn_cpu_lock)(void);
    void (*pfn_cpu_unlock)(std::uint32_t key);
} si4438_lora_cpu_lock_funcs_t;

/// Given to the constructor and stored; never read.
typedef struct radio_si4438_info {
    std::uint8_t val;
} radio_si4438_info_t;

/// One Si4438 device. `isa` comes first: the radio handle is the record's
/// address. The fields after `p_info` are the driver's own bookkeeping of the
/// main flow against the interrupt-side receive; nothing outside the driver
/// touches them.
typedef struct radio_si4438 {
    radio_dev_t isa;
    const si4438_spi_funcs_t *p_spi_funcs;
    const si4438_gpio_funcs_t *p_gpio_funcs;
    const si4438_delay_funcs_t *p_delay_funcs;
    const si4438_lora_cpu_lock_funcs_t *p_cpu_lock_funcs;
    std::uint8_t cmd_pro[16];
    radio_state_t state;
    si4438_cmd_reply_union_t si4438_reply;
    const radio_si4438_info_t *p_info;

    /// Nesting depth of main-flow operations in progress; while it is not 0
    /// the interrupt-side receive refuses without chip traffic.
    volatile std::uint8_t drv_busy;
    /// A receive was refused while an operation that began in a receiving
    /// state ran: a packet event may be waiting unannounced.
    volatile std::uint8_t drv_rx_missed;
    /// A pending packet event arrived while the driver was receiving: it is
    /// the receive's, never to be discarded.
    volatile std::uint8_t drv_rx_owed;
    /// `state` when the outermost main-flow operation in progress began.
    volatile radio_state_t drv_entry_state;
    /// A CTS wait ran out and the chip has shown no CTS since: every wait is
    /// then a short probe (SI4438_CTS_PROBE_ATTEMPTS) until it answers again.
    volatile std::uint8_t drv_cts_lost;
    /// A command of the operation (or receive) in progress was not taken:
    /// it sends no further command.
    volatile std::uint8_t drv_cmd_lost;
    /// The chip failed to take a command since the receiver was last set
    /// up: the recovery (RADIO_RX_RECOVER) brings it back to receive once it
    /// answers again.
    volatile std::uint8_t drv_rx_recover;
    /// Packet events the receive found (good or damaged packets), counting
    /// on and wrapping: a send that stepped aside to listen tells from it
    /// whether it heard a packet meanwhile.
    volatile std::uint8_t drv_rx_heard;
    /// Listen before talk: the back-off's random state (xorshift, never 0)
    /// and how long the chip must listen before CURR_RSSI tells the channel
    /// (its averaging time at the selected data rate).
    std::uint32_t lbt_rand;
    std::uint16_t lbt_settle_us;
    /// MODEM_RSSI_COMP as the loaded lists left it: the channel check's
    /// threshold in raw CURR_RSSI units follows from it.
    std::uint8_t lbt_rssi_comp;
    /// Bound of the wait for the end of a transmission, from the selected
    /// data rate and preamble length (si4438_tx_timeout_us).
    std::uint32_t drv_tx_timeout_us;
    std::uint32_t drv_bit_rate;
    std::uint16_t drv_preamble;
    /// The settings the caller gave after the start-up configuration, to be
    /// loaded again into a chip that reset itself (a power glitch leaves it
    /// in its power-on state): the data-rate index, the PA level (0xFF: none
    /// given), FREQ_CONTROL as last written (when drv_freq_set), the sync
    /// word's SYNC_CONFIG and bytes as last written (drv_sync_len bytes of
    /// sync word; 0: none given).
    std::uint8_t drv_rate;
    std::uint8_t drv_pa_level;
    std::uint8_t drv_freq_set;
    std::uint8_t drv_freq[8];
    std::uint8_t drv_sync_len;
    std::uint8_t drv_sync[5];
    /// Chip resets the receiver's check found and mended, wrapping.
    std::uint8_t drv_chip_resets;
    /// Counts every fill of the TX FIFO: a send that steps aside (listening)
    /// tells from it whether an immediate frame (RADIO_TX_NOW) went out of
    /// the FIFO meanwhile, and puts its own packet back.
    volatile std::uint8_t drv_tx_fill;
} radio_si4438_dev_t;

/// Listen before talk, inside the send: the channel counts as busy while
/// CURR_RSSI reads at least SI4438_LBT_THRESH_DBM (or a packet event is
/// pending). Before its first check a send listens for a random number of
/// slots, 0 to SI4438_LBT_SLOTS - 1, so that two boards that want to send at
/// the same moment check at different ones (a slot is longer than the time
/// from the check to the first bit on the air, 0.183 ms, so the later one
/// hears the earlier); while the channel is busy it
/// steps aside (receiving meanwhile) for a random back-off of
/// SI4438_LBT_BACKOFF_MIN_US to SI4438_LBT_BACKOFF_MAX_US and checks again;
/// once SI4438_LBT_MAX_WAIT_US have gone by in listening and back-offs it
/// sends anyway.
#define SI4438_LBT_THRESH_DBM (-95)
#define SI4438_LBT_SLOTS 8U
#define SI4438_LBT_SLOT_US 400U
#define SI4438_LBT_BACKOFF_MIN_US 2000U
#define SI4438_LBT_BACKOFF_MAX_US 6000U
#define SI4438_LBT_MAX_WAIT_US 30000U

/// Seeds the listen-before-talk back-off of this device (the board binding
/// gives each board its own, from the MCU's unique ID).
void radio_si4438_lbt_seed(radio_si4438_dev_t *p_si4438, std::uint32_t seed);

/// The driver's configuration record.
typedef struct __si4438_config {
    std::uint8_t *cfg_array;  ///< start-up configuration list
    std::uint8_t channel_num;
    std::uint8_t packet_len;
    std::uint8_t state_after_power_up;
    std::uint16_t delay_cnt_after_reset;  ///< kept for the record; the power-up waits in time
    std::uint8_t custom_payload[64];
} __si4438_config_t;

/// The start-up configuration list (364 bytes, ended by a zero length).
extern std::uint8_t Radio_Configuration_Data_Array[364];

/// Build a radio device on `p_si4438`: bind the tables, power the chip up and
/// load its start-up configuration (retried, at most SI4438_INIT_MAX_PASSES
/// passes), select 500 kbit/s and arm the receiver. Null when the record, the
/// SPI or the pin binding is null, or when the chip never took its
/// configuration (the chip is then left held in shutdown).
radio_handle_t radio_si4438_init(radio_si4438_dev_t *p_si4438,
                                 const si4438_spi_funcs_t *p_spi_funcs,
                                 const si4438_gpio_funcs_t *p_gpio_funcs,
                                 const si4438_delay_funcs_t *p_delay_funcs,
                                 const si4438_lora_cpu_lock_funcs_t *p_cpu_lock_funcs,
                                 const radio_si4438_info_t *p_info);

/// Power-up and configuration passes the constructor makes before it gives up.
#define SI4438_INIT_MAX_PASSES 10

/// Longest wait for the end of a transmission, in microseconds: the airtime
/// of the longest packet (`preamble_bytes` of preamble, a sync word of up to
/// 4 bytes, the length byte, 63 payload bytes, 2 CRC bytes) at `bit_rate`,
/// half as long again, plus 5 ms for the tune, the ramp and the status reads.
/// 600 bit/s with 255 bytes of preamble: 4.33 s of air, 6.50 s of wait.
std::uint32_t si4438_tx_timeout_us(std::uint32_t bit_rate, std::uint16_t preamble_bytes);

/// Select data-rate index 0 (600 bit/s) to 8 (500 kbit/s); 4 for an index
/// above 8, after the 9,600 bit/s set has been loaded.
std::uint8_t __si4438_rate_set(radio_si4438_dev_t *p_this, std::uint8_t rate);

/// Read (and clear, where a mask bit is 0) the pending interrupts into
/// `si4438_reply.GET_INT_STATUS`. OK, or ERROR (the reply zeroed) when the
/// chip never showed CTS.
int __si4438_get_int_status(radio_si4438_dev_t *p_this, std::uint8_t ph_clr_pend,
                            std::uint8_t modem_clr_pend, std::uint8_t chip_clr_pend);

/// Read the pending interrupts, then CHANGE_STATE to `next_state1`.
void __si4438_change_state(radio_si4438_dev_t *p_this, std::uint8_t next_state1);

/// SDN low: let the chip run.
void __si4438_shutdown_deassert(radio_si4438_dev_t *p_this);
