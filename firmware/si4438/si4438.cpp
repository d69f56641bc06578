// Si4438 driver: command transport, chip commands, configuration lists,
// power-up, packets and modes, RF parameters, wake-up timer and the radio
// device built from them.
//
// Main flow against the radio interrupt. The receive operation runs from the
// radio interrupt (the bridge's hook on a falling edge of nIRQ) and shares
// `cmd_pro` and `si4438_reply` with everything else. These rules keep the two
// flows apart without losing or corrupting a packet:
//  1. Busy gate: every table operation except the receive (and the
//     constructor and the data-rate selection) counts itself in `drv_busy`
//     for its whole duration. While it is not 0 the receive refuses at once,
//     with no chip traffic, and, if the operation began in a receiving state,
//     notes in `drv_rx_missed` that an announcement went unanswered.
//  2. Only the receive consumes packet events: the main flow's status reads
//     keep PACKET_RX and CRC_ERROR pending (a 1 bit of a clear mask keeps the
//     flag), so a packet that completes in the middle of a main-flow sequence
//     stays announced in the chip; the transmit wait looks for PACKET_SENT in
//     the status instead of trusting the line alone.
//  3. Re-announce: when a main-flow operation ends in a state that accepts a
//     receive while a packet event is owed to it (seen pending by a status
//     read of an operation that began in a receiving state, or a missed
//     announcement), it switches the packet-handler interrupt off and on
//     again. The last frame, sent after the busy mark is cleared, makes nIRQ
//     fall afresh, so the receive runs then.
//  4. The chip is never sent into RX over a packet still waiting in its FIFO
//     (the next packet would be appended to it): an owed one is left for the
//     receive, one caught while the driver was not receiving is discarded.
#include "si4438.h"

#include <cmath>
#include <cstring>

#include "cortex_m4.h"
#include "si4438_config.h"
#include "si4438_rate_tables.h"

// ---------------------------------------------------------------------------
// Start-up configuration

std::uint8_t Radio_Configuration_Data_Array[364] = RADIO_CONFIGURATION_DATA_ARRAY;
static_assert(sizeof(Radio_Configuration_Data_Array) == 364, "32 entries and the closing 0");

static const __si4438_config_t __g_si4438_cfg = RADIO_CONFIGURATION_DATA;

// ---------------------------------------------------------------------------
// Constants of the driver

/// Clear masks of the main flow's status reads: keep the packet events for
/// the receive, clear everything else.
static constexpr std::uint8_t SI4438_PH_KEEP_PACKET_EVENTS = PH_PACKET_RX_PEND | PH_CRC_ERROR_PEND;

/// Polling step of the transmit wait, and what one status read in it is
/// counted as (less than it takes at 781.25 kHz: at least 16 byte times).
static constexpr std::uint16_t SI4438_TX_POLL_US = 10;
static constexpr std::uint32_t SI4438_TX_STATUS_READ_US = 150;

/// MODEM_RSSI_COMP after reset and in the start-up configuration.
static constexpr std::uint8_t SI4438_RSSI_COMP_DEFAULT = 0x40;

/// CURR_RSSI is 2 x (dBm + MODEM_RSSI_COMP + 70): the channel check's
/// threshold in raw units depends on the compensation the rate lists set
/// (the 600 bit/s list sets 0x3A, the others leave 0x40).
static constexpr std::uint8_t __si4438_lbt_thresh_raw(std::uint8_t rssi_comp) {
    const int raw = 2 * (SI4438_LBT_THRESH_DBM + rssi_comp + 70);
    return static_cast<std::uint8_t>(raw < 0 ? 0 : (raw > 255 ? 255 : raw));
}
static_assert(__si4438_lbt_thresh_raw(SI4438_RSSI_COMP_DEFAULT) == 78);

/// MODEM_RSSI_COMP as a configuration list leaves it: the value of the last
/// SET_PROPERTY of the list that covers it, else `comp` unchanged.
static std::uint8_t __si4438_list_rssi_comp(const std::uint8_t *p_list, std::uint8_t comp) {
    while (*p_list != 0) {
        const std::uint8_t len = *p_list;
        const std::uint8_t *c = p_list + 1;
        if (len >= 5 && c[0] == CMD_SET_PROPERTY && c[1] == MODEM && c[2] + 4U <= len &&
            c[3] <= MODEM_RSSI_COMP && MODEM_RSSI_COMP < c[3] + c[2]) {
            comp = c[4 + MODEM_RSSI_COMP - c[3]];
        }
        p_list += len + 1U;
    }
    return comp;
}

static_assert(__si4438_lbt_thresh_raw(0x3A) == 66);

/// The channel check reads the modem's status through fast response
/// register A (FRR_A_READ: no CTS, nothing cleared, one byte after the
/// command byte): FRR_CTL_A_MODE INT_MODEM_STATUS, whose RSSI bit is set
/// while CURR_RSSI is above MODEM_RSSI_THRESH.
static constexpr std::uint8_t CMD_FRR_A_READ = 0x50;
static constexpr std::uint8_t FRR_CTL_A_MODE = 0x00;
static constexpr std::uint8_t FRR_MODE_INT_MODEM_STATUS = 0x05;
static constexpr std::uint8_t MODEM_RSSI_THRESH = 0x4A;
static constexpr std::uint8_t MODEM_STATUS_RSSI = 0x08;
static_assert(SI4438_LBT_BACKOFF_MIN_US < SI4438_LBT_BACKOFF_MAX_US &&
              SI4438_LBT_BACKOFF_MAX_US <= UINT16_MAX &&
              SI4438_LBT_SLOT_US * SI4438_LBT_SLOTS <= UINT16_MAX);

/// Bit rates of data-rate indices 0 to 8: the RSSI averages over 4 bit
/// periods (MODEM_RSSI_CONTROL as configured), so the chip must have listened
/// that long, and a little more, before CURR_RSSI tells the channel.
static const std::uint32_t __g_rate_bps[9] = {600,   1200,   2400,   4800,  9600,
                                              40000, 100000, 200000, 500000};
std::uint32_t si4438_tx_timeout_us(std::uint32_t bit_rate, std::uint16_t preamble_bytes) {
    constexpr std::uint32_t kSync = 4, kLength = 1, kPayload = 63, kCrc = 2;
    constexpr std::uint32_t kFixedUs = 5000;
    if (bit_rate == 0) {
        return UINT32_MAX;
    }
    // At most 8 * (255 + 70) = 2,600 bits: bits * 10^6 fits 32 bits.
    const std::uint32_t bits = 8U * (preamble_bytes + kSync + kLength + kPayload + kCrc);
    const std::uint32_t air_us = (bits * 1000000U + bit_rate - 1U) / bit_rate;
    return air_us + air_us / 2U + kFixedUs;
}

static std::uint16_t __si4438_rssi_settle_us(std::uint8_t rate) {
    return static_cast<std::uint16_t>(4U * 1000000U / __g_rate_bps[rate] + 10U);
}

/// CTS attempts of one wait, about 0.2 s at the board's SPI clock; once a
/// wait has run out, a wait is only a probe of a few attempts (about 0.2 ms,
/// longer than any command the driver uses keeps CTS low) until the chip
/// shows CTS again, so that nothing waits out the whole bound on a chip that
/// is known not to answer.
static constexpr std::uint16_t SI4438_CTS_ATTEMPTS = 10000;
static constexpr std::uint16_t SI4438_CTS_PROBE_ATTEMPTS = 8;

/// Packet settings re-sent after every transmission: the PKT_LEN entry of
/// the start-up configuration, which also brings PKT_FIELD_2_LENGTH back to
/// the receive maximum of 63 after the transmit set it to the payload size.
static const std::uint8_t pkt_set[] = {0x10, RF_PKT_LEN_12, 0x00};
static_assert(sizeof(pkt_set) == 18, "one 16-byte command, its length and the end byte");

/// Power command template: PA_MODE, the power level (replaced per call) and
/// the two PA properties that follow it.
static const std::uint8_t Pro2Cmd[8] = {
    CMD_SET_PROPERTY, PA_GROUP, 0x04, PA_MODE, 0x08, 0x7F, 0x00, 0x3D};

/// Per power level 0 to 7: 127 minus the power-level byte, and the power it
/// gives in dBm.
static const std::uint8_t pa_level[8] = {0x7E, 0x7D, 0x7B, 0x78, 0x72, 0x68, 0x55, 0x00};
static const float pa_val[8] = {-18.95f, -12.3f, -6.03f, -2.917f, 4.54f, 9.63f, 14.65f, 20.0f};
static_assert(sizeof(pa_level) == 8 && sizeof(pa_val) == 8 * sizeof(float));

// Data-rate lists: si4438_rate_tables.h.

static const std::uint8_t *const __g_rate_tables[9] = {
    rate_600_config, rate_1200_config, rate_2400_config, rate_4800_config, rate_9600_config,
    rate_40k_config, rate_100k_config, rate_200k_config, rate_500k_config,
};

// ---------------------------------------------------------------------------
// Command transport

static int __send_byte(radio_si4438_dev_t *p_this, std::uint8_t byte) {
    if (p_this == nullptr) {
        return ERROR;
    }
    p_this->p_spi_funcs->pfn_spi_write_byte(byte);
    return OK;
}

static std::uint8_t __recv_byte(radio_si4438_dev_t *p_this) {
    return p_this->p_spi_funcs->pfn_spi_read_byte();
}

static int __send_buf(radio_si4438_dev_t *p_this, const std::uint8_t *buf, std::uint8_t size) {
    if (p_this == nullptr) {
        return ERROR;
    }
    for (std::uint8_t i = 0; i < size; i++) {
        __send_byte(p_this, buf[i]);
    }
    return OK;
}

static int __recv_buf(radio_si4438_dev_t *p_this, std::uint8_t *buf, std::uint8_t size) {
    if (p_this == nullptr) {
        return ERROR;
    }
    for (std::uint8_t i = 0; i < size; i++) {
        buf[i] = __recv_byte(p_this);
    }
    return OK;
}

static void __si4438_sel_l(radio_si4438_dev_t *p_this) {
    p_this->p_gpio_funcs->pfn_sel_pin_set(0);
}

static void __si4438_sel_h(radio_si4438_dev_t *p_this) {
    p_this->p_gpio_funcs->pfn_sel_pin_set(1);
}

static std::uint8_t __si4438_read_irq_pin(radio_si4438_dev_t *p_this) {
    return p_this->p_gpio_funcs->pfn_irq_pin_get();
}

static void __delay_us(radio_si4438_dev_t *p_this, std::uint16_t us) {
    p_this->p_delay_funcs->pfn_delay_us(us);
}

/// Opens a frame: no interrupt handler runs while the chip is selected.
static std::uint32_t __si4438_frame_open(radio_si4438_dev_t *p_this) {
    const std::uint32_t key = p_this->p_cpu_lock_funcs->pfn_cpu_lock();
    __si4438_sel_l(p_this);
    return key;
}

static void __si4438_frame_close(radio_si4438_dev_t *p_this, std::uint32_t key) {
    __si4438_sel_h(p_this);
    p_this->p_cpu_lock_funcs->pfn_cpu_unlock(key);
}

/// One frame carrying `size` bytes, no CTS wait.
static void __si4438_frame_out(radio_si4438_dev_t *p_this, const std::uint8_t *buf,
                               std::uint8_t size) {
    const std::uint32_t key = __si4438_frame_open(p_this);
    __send_buf(p_this, buf, size);
    __si4438_frame_close(p_this, key);
}

static int __si4438_get_resp(radio_si4438_dev_t *p_this, std::uint8_t *buf, std::uint8_t size) {
    // A sequence stops at its first command the chip did not take: what
    // follows would build on a state the chip never reached (and a reply
    // read now would be an earlier command's).
    if (p_this->drv_cmd_lost != 0) {
        return ERROR;
    }
    // Attempts follow one another with no pause; the lock is given back
    // between them, so interrupts run between two attempts, never inside one.
    const std::uint16_t bound =
        p_this->drv_cts_lost != 0 ? SI4438_CTS_PROBE_ATTEMPTS : SI4438_CTS_ATTEMPTS;
    for (std::uint16_t attempts = bound; attempts != 0; attempts--) {
        const std::uint32_t key = __si4438_frame_open(p_this);
        __send_byte(p_this, CMD_READ_CMD_BUFF);
        if (__recv_byte(p_this) == SI4438_CTS_READY) {
            if (size != 0) {
                __recv_buf(p_this, buf, size);
            }
            __si4438_frame_close(p_this, key);
            p_this->drv_cts_lost = 0;
            return OK;
        }
        __si4438_frame_close(p_this, key);
    }
    // The chip may be anywhere in what it was told: once it answers again,
    // the recovery sets the receiver up afresh.
    p_this->drv_cts_lost = 1;
    p_this->drv_cmd_lost = 1;
    p_this->drv_rx_recover = 1;
    return ERROR;
}

static std::uint8_t __si4438_poll_cts(radio_si4438_dev_t *p_this) {
    return static_cast<std::uint8_t>(__si4438_get_resp(p_this, nullptr, 0));
}

static int __si4438_send_cmd(radio_si4438_dev_t *p_this, const std::uint8_t *p_cmd,
                             std::uint8_t size) {
    // The wait is for the chip to finish the previous command.
    if (__si4438_poll_cts(p_this) != 0) {
        return ERROR;
    }
    __si4438_frame_out(p_this, p_cmd, size);
    return OK;
}

static std::uint8_t __si4438_send_cmd_get_resp(radio_si4438_dev_t *p_this,
                                               const std::uint8_t *p_cmd, std::uint8_t cmd_size,
                                               std::uint8_t *p_resp, std::uint8_t resp_size) {
    __si4438_send_cmd(p_this, p_cmd, cmd_size);
    return static_cast<std::uint8_t>(__si4438_get_resp(p_this, p_resp, resp_size));
}

static int __si4438_read_data(radio_si4438_dev_t *p_this, std::uint8_t cmd, std::uint8_t poll_cts,
                              std::uint8_t *buf, std::uint8_t size) {
    if (poll_cts != 0 && __si4438_poll_cts(p_this) != 0) {
        return ERROR;
    }
    const std::uint32_t key = __si4438_frame_open(p_this);
    __send_byte(p_this, cmd);
    __recv_buf(p_this, buf, size);
    __si4438_frame_close(p_this, key);
    return OK;
}

static int __si4438_write_data(radio_si4438_dev_t *p_this, std::uint8_t cmd, std::uint8_t poll_cts,
                               const std::uint8_t *buf, std::uint8_t size) {
    if (poll_cts != 0 && __si4438_poll_cts(p_this) != 0) {
        return ERROR;
    }
    // The count byte is data to the chip: in the TX FIFO it is the length field.
    const std::uint32_t key = __si4438_frame_open(p_this);
    __send_byte(p_this, cmd);
    __send_byte(p_this, size);
    __send_buf(p_this, buf, size);
    __si4438_frame_close(p_this, key);
    return OK;
}

// ---------------------------------------------------------------------------
// Chip commands

static std::uint16_t __si4438_be16(const std::uint8_t *b) {
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

int __si4438_get_int_status(radio_si4438_dev_t *p_this, std::uint8_t ph_clr_pend,
                            std::uint8_t modem_clr_pend, std::uint8_t chip_clr_pend) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_GET_INT_STATUS;
    c[1] = ph_clr_pend;
    c[2] = modem_clr_pend;
    c[3] = chip_clr_pend;
    if (__si4438_send_cmd_get_resp(p_this, c, 4, c, 8) != 0) {
        // No answer: the reply is not the chip's; nothing was read.
        std::memset(&p_this->si4438_reply.GET_INT_STATUS, 0,
                    sizeof p_this->si4438_reply.GET_INT_STATUS);
        return ERROR;
    }
    auto &r = p_this->si4438_reply.GET_INT_STATUS;
    r.INT_PEND = c[0];
    r.INT_STATUS = c[1];
    r.PH_PEND = c[2];
    r.PH_STATUS = c[3];
    r.MODEM_PEND = c[4];
    r.MODEM_STATUS = c[5];
    r.CHIP_PEND = c[6];
    r.CHIP_STATUS = c[7];
    return OK;
}

static bool __si4438_state_accepts_recv(radio_state_t state) {
    return state == RX_RUNING_ST || state == AUTO_WAKE_SLEEP_ST || state == SLEEP_ST;
}

/// Status read that clears every pending interrupt except the packet events;
/// true when one of those is pending.
static bool __si4438_status_keep(radio_si4438_dev_t *p_this) {
    __si4438_get_int_status(p_this, SI4438_PH_KEEP_PACKET_EVENTS, 0, 0);
    return (p_this->si4438_reply.GET_INT_STATUS.PH_PEND & SI4438_PH_KEEP_PACKET_EVENTS) != 0;
}

/// The main flow's status read. A packet event it shows is owed to the
/// receive when the operation began in a state that accepts one; with no
/// packet event pending nothing is owed. A missed announcement before this
/// read shows in its reply, so that note is dropped first; a refusal after
/// it notes it again.
static bool __si4438_status_read(radio_si4438_dev_t *p_this) {
    p_this->drv_rx_missed = 0;
    const bool pending = __si4438_status_keep(p_this);
    if (!pending) {
        p_this->drv_rx_owed = 0;
    } else if (__si4438_state_accepts_recv(p_this->drv_entry_state)) {
        p_this->drv_rx_owed = 1;
    }
    return pending;
}

static void __si4438_fifo_info(radio_si4438_dev_t *p_this, std::uint8_t fifo);

/// CHANGE_STATE itself, with no look at what waits in the chip.
static void __si4438_state_cmd(radio_si4438_dev_t *p_this, std::uint8_t next_state1) {
    p_this->cmd_pro[0] = CMD_CHANGE_STATE;
    p_this->cmd_pro[1] = next_state1;
    __si4438_send_cmd(p_this, p_this->cmd_pro, 2);
}

void __si4438_change_state(radio_si4438_dev_t *p_this, std::uint8_t next_state1) {
    const bool pending = __si4438_status_read(p_this);
    if (next_state1 == SI4438_STATE_RX && pending) {
        if (p_this->drv_rx_owed != 0) {
            // A packet (or a damaged one) waits in the RX FIFO: entering RX
            // would append the next one to it. The receive takes it first.
            return;
        }
        // Caught while the driver was not receiving: nobody takes it.
        __si4438_fifo_info(p_this, FIFO_RX);
        __si4438_get_int_status(p_this, 0, 0, 0);
    }
    __si4438_state_cmd(p_this, next_state1);
}

static void __si4438_get_modem_status(radio_si4438_dev_t *p_this, std::uint8_t modem_clr_pend) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_GET_MODEM_STATUS;
    c[1] = modem_clr_pend;
    __si4438_send_cmd_get_resp(p_this, c, 2, c, 8);
    auto &r = p_this->si4438_reply.GET_MODEM_STATUS;
    r.MODEM_PEND = c[0];
    r.MODEM_STATUS = c[1];
    r.CURR_RSSI = c[2];
    r.LATCH_RSSI = c[3];
    r.ANT1_RSSI = c[4];
    r.ANT2_RSSI = c[5];
    r.AFC_FREQ_OFFSET = __si4438_be16(&c[6]);
}

static void __si4438_fifo_info(radio_si4438_dev_t *p_this, std::uint8_t fifo) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_FIFO_INFO;
    c[1] = fifo;
    __si4438_send_cmd_get_resp(p_this, c, 2, c, 2);
    p_this->si4438_reply.FIFO_INFO.RX_FIFO_COUNT = c[0];
    p_this->si4438_reply.FIFO_INFO.TX_FIFO_SPACE = c[1];
}

static void __si4438_get_adc_reading(radio_si4438_dev_t *p_this, std::uint8_t ADC_EN,
                                     std::uint8_t ADC_CFG) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_GET_ADC_READING;
    c[1] = ADC_EN;
    c[2] = ADC_CFG;
    __si4438_send_cmd_get_resp(p_this, c, 3, c, 6);
    auto &r = p_this->si4438_reply.GET_ADC_READING;
    r.GPIO_ADC = __si4438_be16(&c[0]);
    r.BATTERY_ADC = __si4438_be16(&c[2]);
    r.TEMP_ADC = __si4438_be16(&c[4]);
}

static void __si4438_gpio_pin_cfg(radio_si4438_dev_t *p_this, std::uint8_t gpio0,
                                  std::uint8_t gpio1, std::uint8_t gpio2, std::uint8_t gpio3,
                                  std::uint8_t nirq, std::uint8_t sdo, std::uint8_t gen_cfg) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_GPIO_PIN_CFG;
    c[1] = gpio0;
    c[2] = gpio1;
    c[3] = gpio2;
    c[4] = gpio3;
    c[5] = nirq;
    c[6] = sdo;
    c[7] = gen_cfg;
    __si4438_send_cmd_get_resp(p_this, c, 8, c, 7);
    auto &r = p_this->si4438_reply.GPIO_PIN_CFG;
    for (int i = 0; i < 4; i++) {
        r.GPIO[i] = c[i];
    }
    r.NIRQ = c[4];
    r.SDO = c[5];
    r.GEN_CONFIG = c[6];
}

static void __si4438_get_property(radio_si4438_dev_t *p_this, std::uint8_t group,
                                  std::uint8_t num_props, std::uint8_t start_prop) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_GET_PROPERTY;
    c[1] = group;
    c[2] = num_props;
    c[3] = start_prop;
    __si4438_send_cmd_get_resp(p_this, c, 4, c, num_props);
    // Beyond the reply DATA holds what cmd_pro held: for fewer than four
    // properties, bytes of the command itself.
    std::memcpy(p_this->si4438_reply.GET_PROPERTY.DATA, c, sizeof(p_this->cmd_pro));
}

static void __si4438_set_property(radio_si4438_dev_t *p_this, std::uint8_t group,
                                  std::uint8_t num_props, std::uint8_t start_prop,
                                  const std::uint8_t *p_props) {
    if (num_props > sizeof(p_this->cmd_pro) - 4) {
        return;  // would not fit the command buffer
    }
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_SET_PROPERTY;
    c[1] = group;
    c[2] = num_props;
    c[3] = start_prop;
    std::memcpy(&c[4], p_props, num_props);
    __si4438_send_cmd(p_this, c, static_cast<std::uint8_t>(num_props + 4));
}

/// START_TX without the CTS poll before it, for when the last frame has
/// just read CTS ready (the channel check's reply).
static void __si4438_start_tx(radio_si4438_dev_t *p_this, std::uint8_t channel,
                              std::uint8_t condition, std::uint16_t tx_len) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_START_TX;
    c[1] = channel;
    c[2] = condition;
    c[3] = static_cast<std::uint8_t>(tx_len >> 8);
    c[4] = static_cast<std::uint8_t>(tx_len & 0xFF);
    c[5] = 0;  // TX_DELAY
    c[6] = 0;  // NUM_REPEAT
    __si4438_frame_out(p_this, c, 7);
}

static void __si4438_start_rx(radio_si4438_dev_t *p_this, std::uint8_t channel,
                              std::uint8_t condition, std::uint16_t rx_len,
                              std::uint8_t next_state1, std::uint8_t next_state2,
                              std::uint8_t next_state3) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_START_RX;
    c[1] = channel;
    c[2] = condition;
    c[3] = static_cast<std::uint8_t>(rx_len >> 8);
    c[4] = static_cast<std::uint8_t>(rx_len & 0xFF);
    c[5] = next_state1;
    c[6] = next_state2;
    c[7] = next_state3;
    __si4438_send_cmd(p_this, c, 8);
}

/// PKT_FIELD_2_LENGTH: the payload's length for the next transmission. Set
/// while the chip listens: receive reads its own field settings
/// (PKT_RX_FIELD_n, PKT_CONFIG1 field split), whose maximum stays 63.
static void __si4438_tx_field_length_set(radio_si4438_dev_t *p_this, std::uint8_t size) {
    const std::uint8_t len[2] = {0x00, size};
    __si4438_set_property(p_this, PKT_GROUP, 2, PKT_FIELD_2_LENGTH, len);
}

static void __si4438_write_tx_fifo(radio_si4438_dev_t *p_this, const std::uint8_t *buf,
                                   std::uint8_t size) {
    __si4438_write_data(p_this, CMD_WRITE_TX_FIFO, 0, buf, size);
}

static void __si4438_read_rx_fifo(radio_si4438_dev_t *p_this, std::uint8_t *buf,
                                  std::uint8_t size) {
    __si4438_read_data(p_this, CMD_READ_RX_FIFO, 0, buf, size);
}

/// GET_CHIP_STATUS clearing CMD_ERROR only (every other chip event kept):
/// OK, SI446X_COMMAND_ERROR when CMD_ERROR was latched (the chip refused a
/// command since the last look), SI446X_CTS_TIMEOUT when the chip did not
/// answer. CMD_ERROR latches whether or not it is enabled on nIRQ, and the
/// configuration enables only the packet handler's events there, so nIRQ
/// alone never tells of a refused command.
static std::uint8_t __si4438_cmd_error_take(radio_si4438_dev_t *p_this) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_GET_CHIP_STATUS;
    c[1] = static_cast<std::uint8_t>(~CMD_ERROR_PEND);
    if (__si4438_send_cmd_get_resp(p_this, c, 2, c, 4) != 0) {
        return SI446X_CTS_TIMEOUT;
    }
    auto &r = p_this->si4438_reply.GET_CHIP_STATUS;
    r.CHIP_PEND = c[0];
    r.CHIP_STATUS = c[1];
    r.CMD_ERR_STATUS = c[2];
    r.CMD_ERR_CMD_ID = c[3];
    return (r.CHIP_PEND & CMD_ERROR_PEND) != 0 ? SI446X_COMMAND_ERROR : SI446X_SUCCESS;
}

static std::uint8_t __si4438_config_init(radio_si4438_dev_t *p_this,
                                         const std::uint8_t *p_prop_cmd) {
    if (p_prop_cmd == nullptr) {
        return SI4438_PARAM_ERROR;
    }
    if (*p_prop_cmd == 0) {
        return SI446X_SUCCESS;
    }
    // A refusal from before the list is not the list's. A list that powers
    // the chip up starts on a chip fresh out of reset, which takes nothing
    // but POWER_UP (a status read would itself be refused).
    if (p_prop_cmd[1] != CMD_POWER_UP && __si4438_cmd_error_take(p_this) == SI446X_CTS_TIMEOUT) {
        return SI446X_CTS_TIMEOUT;
    }
    while (*p_prop_cmd != 0) {
        const std::uint8_t len = *p_prop_cmd++;
        if (len > sizeof(p_this->cmd_pro)) {
            return SI446X_COMMAND_ERROR;
        }
        std::memcpy(p_this->cmd_pro, p_prop_cmd, len);
        p_prop_cmd += len;
        if (__si4438_send_cmd_get_resp(p_this, p_this->cmd_pro, len, nullptr, 0) != 0) {
            return SI446X_CTS_TIMEOUT;
        }
        // A refused command shows as CMD_ERROR with nIRQ low right after it.
        if (__si4438_read_irq_pin(p_this) == 0) {
            __si4438_status_read(p_this);
            if ((p_this->si4438_reply.GET_INT_STATUS.CHIP_PEND & CMD_ERROR_PEND) != 0) {
                return SI446X_COMMAND_ERROR;
            }
        }
    }
    // Whether the chip refused any entry.
    return __si4438_cmd_error_take(p_this);
}

// ---------------------------------------------------------------------------
// Main flow against the interrupt-side receive

static void __si4438_busy_enter(radio_si4438_dev_t *p_this) {
    if (p_this->drv_busy == 0) {
        p_this->drv_entry_state = p_this->state;
        p_this->drv_cmd_lost = 0;  // a sequence of its own
    }
    p_this->drv_busy = static_cast<std::uint8_t>(p_this->drv_busy + 1);
}

/// Ends a main-flow operation. The outermost one, when it leaves a state that
/// accepts a receive while a packet event may be waiting unannounced, makes
/// the chip announce it again: packet-handler interrupts off (nIRQ rises),
/// then on again as the very last frame, after the busy mark is cleared, so
/// the falling edge reaches a receive that will serve it. With nothing
/// pending the line stays high and no receive runs. A chip that stopped
/// answering is not told anything more (the second frame could not be
/// sent): the recovery turns the interrupts on again and the owed event is
/// announced by the recovery's own end.
static void __si4438_busy_leave(radio_si4438_dev_t *p_this, bool may_announce = true) {
    if (p_this->drv_busy > 1) {
        p_this->drv_busy = static_cast<std::uint8_t>(p_this->drv_busy - 1);
        return;
    }
    // An operation that leaves the chip listening ends with a CTS wait: a
    // last command the chip ignored (it stopped answering just before it)
    // shows now, not only at the next operation's first wait, which may
    // never come to a board that only listens.
    if (may_announce && p_this->state == RX_RUNING_ST) {
        __si4438_poll_cts(p_this);
    }
    if (!may_announce || p_this->drv_cmd_lost != 0 || !__si4438_state_accepts_recv(p_this->state) ||
        (p_this->drv_rx_missed == 0 && p_this->drv_rx_owed == 0)) {
        p_this->drv_busy = 0;
        return;
    }
    static const std::uint8_t ph_int_on[] = {CMD_SET_PROPERTY, INT_CTL_GROUP, 1, INT_CTL_ENABLE,
                                             INT_CTL_PH_INT_STATUS_EN};
    const std::uint8_t off = 0;
    __si4438_set_property(p_this, INT_CTL_GROUP, 1, INT_CTL_ENABLE, &off);
    if (__si4438_poll_cts(p_this) != 0) {
        p_this->drv_busy = 0;
        return;
    }
    p_this->drv_rx_missed = 0;
    p_this->drv_rx_owed = 0;
    // No wait follows this frame; the receive it sets off confirms it by
    // arming the receiver. Should the chip have ignored it, the recovery
    // turns the interrupts on and announces the packet again.
    p_this->drv_rx_recover = 1;
    p_this->drv_busy = 0;
    // PH is off, so nIRQ is high and no edge can arrive before this frame.
    __si4438_frame_out(p_this, ph_int_on, sizeof(ph_int_on));
}

// ---------------------------------------------------------------------------
// Power-up and reset

static void __si4438_shutdown_assert(radio_si4438_dev_t *p_this) {
    p_this->p_gpio_funcs->pfn_sdn_pin_set(1);
}

void __si4438_shutdown_deassert(radio_si4438_dev_t *p_this) {
    p_this->p_gpio_funcs->pfn_sdn_pin_set(0);
}

/// SDN high for at least 10 us resets the chip (a shorter pulse is not sure
/// to); the delay binding waits at least its count less one microsecond.
static constexpr std::uint16_t SI4438_SDN_PULSE_US = 20;
/// After SDN falls the chip needs 14 ms to come out of reset before it takes
/// POWER_UP (a CTS poll then could read the floating line as ready).
static constexpr std::uint16_t SI4438_SDN_RELEASE_MS = 15;

static void __si4438_reset_pulse(radio_si4438_dev_t *p_this) {
    __si4438_shutdown_assert(p_this);
    __delay_us(p_this, SI4438_SDN_PULSE_US);
    __si4438_shutdown_deassert(p_this);
}

static int __si4438_reset(void *p_drv) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    // No command goes out, but the chip is gone meanwhile: keep the receive out.
    __si4438_busy_enter(p_this);
    __si4438_reset_pulse(p_this);
    __si4438_busy_leave(p_this, false);
    return RADIO_RET_OK;
}

static void __si4438_hw_power_up(radio_si4438_dev_t *p_this) {
    __si4438_reset_pulse(p_this);
    // A chip out of reset starts afresh: its waits are whole again.
    p_this->drv_cts_lost = 0;
    p_this->drv_cmd_lost = 0;
    p_this->drv_rx_recover = 0;
    // A timed wait, not a count of passes: the chip's time out of reset.
    p_this->p_delay_funcs->pfn_delay_ms(SI4438_SDN_RELEASE_MS);
}

// ---------------------------------------------------------------------------
// Packets and modes

/// START_RX with the packet layout (RX_LEN 0 unless given). After a good
/// packet the chip waits in READY with it in its FIFO (the valid-packet next
/// state): the receive takes it and arms the receiver again, so the next
/// packet is never appended to it and no FIFO reset ever falls on a packet
/// being received. After an invalid packet it listens on by itself (the
/// invalid-packet next state RX): a frame whose length byte is above 63 (a
/// foreign frame, a bit error, the garbage where two frames collided) stores
/// nothing and announces nothing, so a chip sent to READY by it would hear
/// nothing more until the caller's check of the receiver, tens of
/// milliseconds on. A CRC error takes the same next state: its bytes stay in
/// the FIFO and CRC_ERROR holds nIRQ low until the receive, which takes the
/// chip out of receive before it empties the FIFO; a packet that ends behind
/// them meanwhile shares the FIFO with them and is dropped with them.
static void __si4438_rx_arm(radio_si4438_dev_t *p_this, std::uint8_t channel,
                            std::uint8_t packetLenght) {
    __si4438_start_rx(p_this, channel, 0, packetLenght, SI4438_STATE_NO_CHANGE, SI4438_STATE_READY,
                      SI4438_STATE_RX);
}

static void __si4438_rx_set(radio_si4438_dev_t *p_this, std::uint8_t channel,
                            std::uint8_t packetLenght) {
    __si4438_change_state(p_this, SI4438_STATE_RX);
    __si4438_get_int_status(p_this, 0, 0, 0);
    p_this->drv_rx_owed = 0;
    __si4438_fifo_info(p_this, FIFO_RX);
    __si4438_rx_arm(p_this, channel, packetLenght);
}

/// Next value of the back-off's random sequence (xorshift32).
static std::uint32_t __si4438_lbt_rand(radio_si4438_dev_t *p_this) {
    std::uint32_t x = p_this->lbt_rand;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p_this->lbt_rand = x;
    return x;
}

void radio_si4438_lbt_seed(radio_si4438_dev_t *p_si4438, std::uint32_t seed) {
    // Mixed, so that IDs that differ in a few bits give unrelated sequences.
    seed ^= seed >> 16;
    seed *= 0x7FEB352DU;
    seed ^= seed >> 15;
    seed *= 0x846CA68BU;
    seed ^= seed >> 16;
    p_si4438->lbt_rand = seed != 0 ? seed : 0x2545F491U;
}

/// The channel check: the modem status through FRR A, whose RSSI bit says
/// whether CURR_RSSI is at least the threshold now. A fast response
/// register needs no CTS and clears nothing, so no packet event is touched,
/// and the frame is two bytes: the check is the last thing before START_TX,
/// and every byte after the reading adds to the time in which another
/// board's packet can start unheard. CTS is awaited first (a receive that
/// ran during a back-off may have left START_RX tuning), so START_TX is
/// taken at once after it. Busy also when nIRQ is low: a packet event waits
/// for the receive. `*p_cts` tells whether the chip showed CTS: a check the
/// chip did not answer tells nothing, and counts as busy.
static bool __si4438_channel_clear(radio_si4438_dev_t *p_this, bool *p_cts) {
    *p_cts = __si4438_poll_cts(p_this) == 0;
    if (!*p_cts) {
        return false;
    }
    // CTS shows the chip in receive (START_RX and CHANGE_STATE hold it low
    // through the tune): from there it listens for the RSSI's averaging
    // time, so that the reading is of the channel.
    __delay_us(p_this, p_this->lbt_settle_us);
    std::uint8_t status = 0;
    __si4438_read_data(p_this, CMD_FRR_A_READ, 0, &status, 1);
    return (status & MODEM_STATUS_RSSI) == 0 && __si4438_read_irq_pin(p_this) == 1;
}

/// The send steps aside for `us`, listening: the receive may run meanwhile
/// (a packet owed or refused before is announced again as the send steps
/// aside). The packet waits in the TX FIFO, which the receive never touches.
/// True when the driver is still receiving afterwards.
static bool __si4438_send_step_aside(radio_si4438_dev_t *p_this, std::uint32_t us) {
    p_this->state = RX_RUNING_ST;
    __si4438_busy_leave(p_this);
    __delay_us(p_this, static_cast<std::uint16_t>(us));
    __si4438_busy_enter(p_this);
    // A receive that ran meanwhile may have left the chip out of receive.
    const bool listening = p_this->state == RX_RUNING_ST;
    p_this->state = TX_RUNING_ST;
    return listening;
}

/// Loads a packet into the TX FIFO and the transmit field length, and notes
/// the fill (drv_tx_fill), returning its number.
static std::uint8_t __si4438_tx_fill(radio_si4438_dev_t *p_this, const std::uint8_t *buf,
                                     std::uint8_t size) {
    __si4438_fifo_info(p_this, FIFO_TX);
    __si4438_write_tx_fifo(p_this, buf, size);
    __si4438_tx_field_length_set(p_this, size);
    const auto fill = static_cast<std::uint8_t>(p_this->drv_tx_fill + 1);
    p_this->drv_tx_fill = fill;
    return fill;
}

/// After a step aside: an immediate frame sent meanwhile (RADIO_TX_NOW,
/// from the radio interrupt) took the TX FIFO; the send's own packet goes
/// back in before anything is started.
static void __si4438_tx_refill(radio_si4438_dev_t *p_this, const std::uint8_t *buf,
                               std::uint8_t size, std::uint8_t *p_fill) {
    if (p_this->drv_tx_fill != *p_fill) {
        *p_fill = __si4438_tx_fill(p_this, buf, size);
    }
}

/// RADIO_TX_NOW: from the radio interrupt straight after a receive (or from
/// the main flow between operations), so no delay is used: the waits are
/// the chip's CTS and the status reads of the end of the frame, bounded in
/// number. No listening first: the frame answers one just heard, whose
/// sender waits for it and whose other hearers hold their sends meanwhile.
static int __si4438_tx_now(radio_si4438_dev_t *p_this, const radio_tx_now_t *p_frame) {
    if (p_this->drv_busy != 0 || p_frame->size == 0 ||
        p_frame->size > SI4438_MAX_PACKET_LENGTH - 1 || p_this->state != RX_RUNING_ST) {
        return RADIO_RET_ERR;
    }
    __si4438_busy_enter(p_this);
    p_this->state = TX_RUNING_ST;
    __si4438_tx_fill(p_this, p_frame->p_buf, p_frame->size);
    int ret = RADIO_RET_ERR;
    // START_TX goes out without a wait of its own: the chip must show CTS
    // for it first, or it would ignore it.
    if (p_this->drv_cmd_lost == 0 && __si4438_poll_cts(p_this) == 0) {
        __si4438_start_tx(p_this, 0, static_cast<std::uint8_t>(SI4438_STATE_RX << 4), 0);
        ret = RADIO_RET_TX_TIMEOUT;
        // Each status read takes about SI4438_TX_STATUS_READ_US on the bus:
        // the bound covers the drv_tx_timeout_us of a full packet.
        const std::uint32_t reads = p_this->drv_tx_timeout_us / SI4438_TX_STATUS_READ_US + 2U;
        for (std::uint32_t i = 0; i < reads && p_this->drv_cmd_lost == 0; ++i) {
            __si4438_status_read(p_this);
            if ((p_this->si4438_reply.GET_INT_STATUS.PH_PEND & PH_PACKET_SENT_PEND) != 0) {
                ret = RADIO_RET_OK;
                break;
            }
        }
        if (ret != RADIO_RET_OK) {
            __si4438_change_state(p_this, SI4438_STATE_READY);
            __si4438_fifo_info(p_this, FIFO_TX);
            __si4438_change_state(p_this, SI4438_STATE_RX);
        }
    }
    // Back in receive by itself (TXCOMPLETE_STATE RX); the receive field
    // settings are its own, so nothing else is restored.
    p_this->state = RX_RUNING_ST;
    __si4438_busy_leave(p_this);
    return ret;
}

static int __si4438_data_send(void *p_drv, std::uint8_t *buf, std::uint8_t size) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    if (size > SI4438_MAX_PACKET_LENGTH - 1) {
        return RADIO_RET_CFG_OUT_OF_RANGE;
    }
    __si4438_busy_enter(p_this);
    // Listen before talk, from receive: a driver that was not receiving
    // starts now (a packet that ends meanwhile is then owed to the receive).
    bool listening = p_this->state == RX_RUNING_ST;
    if (!listening) {
        p_this->state = RX_RUNING_ST;
        p_this->drv_entry_state = RX_RUNING_ST;
    }
    p_this->state = TX_RUNING_ST;
    std::uint32_t lbt_waited_us = 0;
    bool check_cts = false;  // the last check saw CTS
    std::uint32_t listen_us = SI4438_LBT_SLOT_US * (__si4438_lbt_rand(p_this) % SI4438_LBT_SLOTS);
    if (!listening) {
        __si4438_change_state(p_this, SI4438_STATE_RX);
        listening = true;
    }
    // The packet goes into the TX FIFO while the chip listens, once: the
    // receive, which may run while the send steps aside, touches only the
    // RX FIFO. The packet handler sends each field at its
    // PKT_FIELD_n_LENGTH: field 1 is the length byte, field 2 the payload,
    // and the CRC follows field 2. Receive has its own field settings, so
    // field 2's length changes here, in receive.
    std::uint8_t fill = __si4438_tx_fill(p_this, buf, size);
    // A set-up the chip did not take whole is not sent (below). An
    // unanswered check later is only busy: the send backs off, and its next
    // checks are probes until the chip answers or the longest wait is over.
    const bool filled = p_this->drv_cmd_lost == 0;
    while (filled) {
        // Listen: the random slots before the first check. The send steps
        // aside for them as for a back-off, so that a packet that ends
        // meanwhile (or one refused during the set-up above) is read at
        // once, not held in the chip, deaf, until the check. A packet heard
        // while listening makes the channel busy, as it would have been at
        // the check had the packet waited in the chip: the send backs off.
        bool heard = false;
        if (listen_us != 0) {
            const std::uint8_t heard_before = p_this->drv_rx_heard;
            listening = __si4438_send_step_aside(p_this, listen_us);
            heard = p_this->drv_rx_heard != heard_before;
            __si4438_tx_refill(p_this, buf, size, &fill);
        }
        if (!listening) {
            __si4438_change_state(p_this, SI4438_STATE_RX);
        }
        check_cts = false;
        if (!heard && p_this->drv_rx_owed == 0 && __si4438_channel_clear(p_this, &check_cts)) {
            break;
        }
        lbt_waited_us += listen_us + p_this->lbt_settle_us;
        if (lbt_waited_us >= SI4438_LBT_MAX_WAIT_US) {
            break;  // a jammed channel: send anyway
        }
        // Busy: step aside, receiving meanwhile.
        const std::uint32_t backoff = SI4438_LBT_BACKOFF_MIN_US +
                                      __si4438_lbt_rand(p_this) % (SI4438_LBT_BACKOFF_MAX_US -
                                                                   SI4438_LBT_BACKOFF_MIN_US + 1U);
        listening = __si4438_send_step_aside(p_this, backoff);
        __si4438_tx_refill(p_this, buf, size, &fill);
        lbt_waited_us += backoff;
        listen_us = 0;
    }
    // TX_LEN 0 selects the field layout; a non-zero TX_LEN would send the
    // bytes as one plain field, without any CRC. Straight after the check
    // when it saw CTS (the chip takes the command at once); after none (a
    // packet owed on a jammed channel) or one the chip did not answer, only
    // once it shows CTS like before any command. When the
    // packet is out the chip goes back into receive by itself
    // (TXCOMPLETE_STATE RX), with the next states of the receiver's set-up:
    // deaf only for the tune, whatever the caller does next.
    if (filled && p_this->drv_cmd_lost == 0 && !check_cts) {
        __si4438_poll_cts(p_this);
    }
    // A command of the set-up the chip did not take (it stopped answering),
    // or no CTS before START_TX: what its TX FIFO and field length hold may
    // not be this packet, or the chip would ignore START_TX, so it is not
    // started, and the send fails.
    const bool set_up = filled && p_this->drv_cmd_lost == 0;
    if (set_up) {
        __si4438_start_tx(p_this, 0, static_cast<std::uint8_t>(SI4438_STATE_RX << 4), 0);
    }

    // Wait for PACKET_SENT. nIRQ low alone is not enough: a packet event kept
    // for the receive holds it low too. The wait is bounded in time, measured
    // by the delay binding outside the lock; a chip that no longer answers
    // ends it.
    bool sent = false;
    std::uint32_t waited_us = 0;
    while (set_up) {
        if (__si4438_read_irq_pin(p_this) != 1) {
            __si4438_status_read(p_this);
            if (p_this->drv_cmd_lost != 0) {
                break;
            }
            if ((p_this->si4438_reply.GET_INT_STATUS.PH_PEND & PH_PACKET_SENT_PEND) != 0) {
                sent = true;
                break;
            }
            waited_us += SI4438_TX_STATUS_READ_US;
        }
        if (waited_us >= p_this->drv_tx_timeout_us) {
            break;
        }
        __delay_us(p_this, SI4438_TX_POLL_US);
        waited_us += SI4438_TX_POLL_US;
    }

    int ret = RADIO_RET_OK;
    if (!set_up) {
        ret = RADIO_RET_ERR;
    } else if (!sent) {
        // The chip never reported the end of the packet: stop it.
        __si4438_change_state(p_this, SI4438_STATE_READY);
        __si4438_fifo_info(p_this, FIFO_TX);
        ret = RADIO_RET_TX_TIMEOUT;
    } else if (p_this->drv_rx_owed != 0) {
        // A packet ended after the channel check, before the transmission
        // (or was waiting when a jammed channel was taken anyway): it is in
        // the RX FIFO, and the chip, back in receive, would append the next
        // one to it. Out of receive until the receive has taken it; it arms
        // the receiver again.
        __si4438_state_cmd(p_this, SI4438_STATE_READY);
    }
    // Back to the receive maximum of the variable field (63) on every path.
    __si4438_config_init(p_this, pkt_set);
    // Sent: the chip listens (or waits in READY with a packet for the
    // receive, which arms it again), so a packet that ends from now on is
    // the receive's.
    p_this->state = sent ? RX_RUNING_ST : IDLE_ST;
    __si4438_busy_leave(p_this);
    return ret;
}

/// The packet the chip announced with PACKET_RX: delivered only when the
/// FIFO holds exactly its length (PACKET_INFO) of 1 to 63 bytes. No document
/// says whether PACKET_INFO's length and the FIFO count leave out the length
/// byte of a variable-length packet that is not to be stored (PKT_LEN's
/// IN_FIFO clear): should the chip store or count it, the FIFO holds one
/// byte more, and that first byte is the length; it is then dropped and the
/// rest delivered. A length of 0, any other count (bytes left from before,
/// or a count the chip misreports), one above a packet, or a first byte
/// that is not the length is refused: never more than a packet into the
/// caller's buffer, never bytes that are not this packet's.
static int __si4438_take_packet(radio_si4438_dev_t *p_this, std::uint8_t *buf, std::uint8_t *size) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_PACKET_INFO;
    if (__si4438_send_cmd_get_resp(p_this, c, 1, c, 2) != 0) {
        return RADIO_RET_NOT_RECV_PKT;
    }
    const std::uint16_t length = __si4438_be16(c);
    p_this->si4438_reply.PACKET_INFO.LENGTH = length;
    c[0] = CMD_FIFO_INFO;
    c[1] = 0;
    if (__si4438_send_cmd_get_resp(p_this, c, 2, c, 2) != 0) {
        return RADIO_RET_NOT_RECV_PKT;
    }
    p_this->si4438_reply.FIFO_INFO.RX_FIFO_COUNT = c[0];
    p_this->si4438_reply.FIFO_INFO.TX_FIFO_SPACE = c[1];
    const std::uint8_t count = c[0];
    if (length == 0 || length > SI4438_MAX_PACKET_LENGTH - 1 ||
        (count != length && count != length + 1)) {
        return RADIO_RET_NOT_RECV_PKT;
    }
    if (count == length + 1) {
        // The first byte into the caller's buffer, where the packet then
        // goes over it: no byte of stack for it in the interrupt's path.
        __si4438_read_rx_fifo(p_this, buf, 1);
        if (buf[0] != length) {
            return RADIO_RET_NOT_RECV_PKT;
        }
    }
    __si4438_read_rx_fifo(p_this, buf, static_cast<std::uint8_t>(length));
    *size = static_cast<std::uint8_t>(length);
    return RADIO_RET_OK;
}

static int __si4438_data_recv(void *p_drv, std::uint8_t *buf, std::uint8_t *size) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    if (p_this->drv_busy != 0) {
        // No chip traffic. The packet event stays pending in the chip; if the
        // operation in progress began in a receiving state, it has the event
        // announced again when it ends in one.
        if (__si4438_state_accepts_recv(p_this->drv_entry_state)) {
            p_this->drv_rx_missed = 1;
        }
        return RADIO_RET_ERR;
    }
    if (!__si4438_state_accepts_recv(p_this->state)) {
        return RADIO_RET_ERR;
    }
    // A sequence of its own. On a chip known to be silent its first wait is
    // a probe: the interrupt never waits out the whole bound for it.
    p_this->drv_cmd_lost = 0;
    __si4438_get_modem_status(p_this, 0);
    // Only the receive consumes the packet events, and only once the FIFO is
    // empty: until then they hold nIRQ low, so a receive the chip does not
    // see through (it stops answering: the sequence stops at that command)
    // is run again, from the start, by the bridge loop, which finds the line
    // low and pends it. Run again, it delivers nothing twice: a packet taken
    // has left the FIFO, whose count then differs from the packet's length.
    if (__si4438_get_int_status(p_this, SI4438_PH_KEEP_PACKET_EVENTS, 0, 0) != OK) {
        return RADIO_RET_ERR;
    }
    p_this->drv_rx_owed = 0;
    p_this->drv_rx_missed = 0;
    const std::uint8_t ph = p_this->si4438_reply.GET_INT_STATUS.PH_PEND;
    if ((ph & SI4438_PH_KEEP_PACKET_EVENTS) == 0) {
        // No packet ended: the chip is still listening (or was never told
        // to, or is to be set up again by the recovery); nothing to take,
        // nothing to touch.
        return RADIO_RET_NOT_RECV_PKT;
    }

    p_this->drv_rx_heard = static_cast<std::uint8_t>(p_this->drv_rx_heard + 1);
    int ret = RADIO_RET_RX_CRC_ERR;
    std::uint8_t *c = p_this->cmd_pro;
    if ((ph & PH_CRC_ERROR_PEND) == 0) {
        ret = __si4438_take_packet(p_this, buf, size);
    } else {
        // After a damaged packet the chip listens on (the invalid-packet
        // next state): out of receive first, so that the FIFO reset below
        // cannot fall on a packet being received (its tail would be left in
        // the FIFO, ahead of the next one). What arrived behind the damaged
        // bytes goes with them.
        __si4438_state_cmd(p_this, SI4438_STATE_READY);
    }
    // After a good packet the chip waits in READY, so nothing more arrives.
    // Empty the RX FIFO of whatever was not taken (a damaged packet stays in
    // it until reset), then let the packet events go, and arm the receiver
    // again at once, whatever the caller then does. Should the chip stop
    // answering after the events are gone, the recovery arms the receiver.
    __si4438_fifo_info(p_this, FIFO_RX);
    // No reply wanted: START_RX's wait for CTS follows it.
    c[0] = CMD_GET_INT_STATUS;
    c[1] = static_cast<std::uint8_t>(~SI4438_PH_KEEP_PACKET_EVENTS);
    c[2] = 0xFF;
    c[3] = 0xFF;
    __si4438_send_cmd(p_this, c, 4);
    if (p_this->state == RX_RUNING_ST) {
        __si4438_rx_arm(p_this, 0, 0);
        // Nothing waits after START_RX: this wait (the tune) shows that the
        // chip took it.
        if (__si4438_poll_cts(p_this) == 0) {
            p_this->drv_rx_recover = 0;  // listening, set up afresh
        }
    }
    return ret;
}

/// Brings the receiver back after the chip failed to take a command (it
/// stopped answering). Nothing is sent while nothing is owed; on a chip still
/// silent the first wait is a probe that fails at once, and the next call
/// tries again. The chip's state is read first: one found in READY hears
/// nothing after that, so the status read after it tells whether a packet
/// waits. A waiting packet is the receive's (announced again as this
/// operation ends); otherwise the interrupts are switched on (an
/// announcement the chip did not finish may have left them off) and a chip
/// found out of receive gets its RX FIFO emptied and the receiver armed.
static int __si4438_rx_recover(radio_si4438_dev_t *p_this) {
    // From the main flow between operations only (never inside one).
    if (p_this->drv_rx_recover == 0 || p_this->state != RX_RUNING_ST || p_this->drv_busy != 0) {
        return RADIO_RET_OK;
    }
    __si4438_busy_enter(p_this);
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_REQUEST_DEVICE_STATE;
    std::uint8_t chip_state = SI4438_STATE_NO_CHANGE;
    if (__si4438_send_cmd_get_resp(p_this, c, 1, c, 2) == 0) {
        p_this->si4438_reply.REQUEST_DEVICE_STATE.CURR_STATE = c[0];
        p_this->si4438_reply.REQUEST_DEVICE_STATE.CURRENT_CHANNEL = c[1];
        chip_state = static_cast<std::uint8_t>(c[0] & 0x0F);
    }
    if (!__si4438_status_read(p_this) && p_this->drv_cmd_lost == 0) {
        const std::uint8_t ph_on = INT_CTL_PH_INT_STATUS_EN;
        __si4438_set_property(p_this, INT_CTL_GROUP, 1, INT_CTL_ENABLE, &ph_on);
        // A chip sending (a continuous carrier the caller asked for) is
        // left alone too.
        if (chip_state != SI4438_STATE_RX && chip_state != SI4438_STATE_RX_TUNE &&
            chip_state != SI4438_STATE_TX) {
            __si4438_fifo_info(p_this, FIFO_RX);
            __si4438_rx_arm(p_this, 0, 0);
        }
    }
    if (p_this->drv_cmd_lost == 0) {
        p_this->drv_rx_recover = 0;
    }
    // Its closing wait confirms the last command; a packet found waiting is
    // announced to the receive (which confirms that in turn).
    __si4438_busy_leave(p_this);
    return p_this->drv_cmd_lost == 0 ? RADIO_RET_OK : RADIO_RET_ERR;
}

static int __si4438_mode_set(void *p_drv, std::uint8_t mode) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    std::uint8_t chip_state;
    switch (mode) {
        case SLEEP_MODE:
            chip_state = SI4438_STATE_SLEEP;
            break;
        case STANDBY_MODE:
            chip_state = SI4438_STATE_READY;
            break;
        case RX_MODE:
            chip_state = SI4438_STATE_RX;
            break;
        case CW_MODE:
            chip_state = SI4438_STATE_TX;
            break;
        case SHOUT_DOWN_MODE:
            chip_state = SI4438_STATE_NO_CHANGE;
            break;
        default:
            return RADIO_RET_MODULE_NOT_SUPPORT;
    }

    __si4438_busy_enter(p_this);
    if (mode == SHOUT_DOWN_MODE) {
        const std::uint8_t clk_off = 0x00;
        __si4438_set_property(p_this, GLOBAL_GROUP, 1, GLOBAL_CLK_CFG, &clk_off);
        __si4438_shutdown_assert(p_this);
        __delay_us(p_this, 10000);
        // The chip no longer answers: nothing to announce.
        __si4438_busy_leave(p_this, false);
        return RADIO_RET_MODULE_NOT_SUPPORT;
    }
    if (mode == SLEEP_MODE) {
        p_this->state = SLEEP_ST;
    } else if (mode == STANDBY_MODE) {
        p_this->state = IDLE_ST;
    } else if (mode == RX_MODE) {
        p_this->state = RX_RUNING_ST;
    } else {
        const std::uint8_t cw = 0x10;  // unmodulated carrier
        __si4438_set_property(p_this, MODEM, 1, MODEM_MOD_TYPE, &cw);
    }
    __si4438_change_state(p_this, chip_state);
    __si4438_busy_leave(p_this);
    return RADIO_RET_OK;
}

static int __si4438_state_get(void *p_drv, radio_state_t *p_state) {
    *p_state = static_cast<radio_si4438_dev_t *>(p_drv)->state;
    return RADIO_RET_OK;
}

static int __si4438_rssi_read(void *p_drv, std::int16_t *p_rssi) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    __si4438_busy_enter(p_this);
    __si4438_status_read(p_this);
    __si4438_get_modem_status(p_this, 0);
    *p_rssi = static_cast<std::int16_t>(p_this->si4438_reply.GET_MODEM_STATUS.CURR_RSSI);
    __si4438_busy_leave(p_this);
    return RADIO_RET_OK;
}

/// Whether the chip reset itself since it was configured (a power glitch on
/// the module brings it back in its power-on state, which the driver would
/// never see otherwise: it answers CTS, refuses every command and hears
/// nothing). The start-up configuration sets FRR_CTL_A_MODE to the modem
/// status; a chip back from a reset reads its default (0x01) there, or, not
/// powered up, refuses the read. A chip that does not answer at all is the
/// recovery's business, not a reset.
static bool __si4438_chip_was_reset(radio_si4438_dev_t *p_this) {
    std::uint8_t *c = p_this->cmd_pro;
    c[0] = CMD_GET_PROPERTY;
    c[1] = FRR_CTL_GROUP;
    c[2] = 1;
    c[3] = FRR_CTL_A_MODE;
    if (__si4438_send_cmd_get_resp(p_this, c, 4, c, 1) != 0) {
        return false;
    }
    return c[0] != FRR_MODE_INT_MODEM_STATUS;
}

static std::uint8_t __si4438_rate_load(radio_si4438_dev_t *p_this, std::uint8_t rate);

/// A chip that reset itself: the SDN pulse and the wait out of reset, the
/// start-up configuration, then the caller's settings as they were (data
/// rate, frequency, sync word, PA level, preamble length). A configuration the chip
/// does not take is left to the next check.
static void __si4438_reload(radio_si4438_dev_t *p_this) {
    p_this->drv_chip_resets = static_cast<std::uint8_t>(p_this->drv_chip_resets + 1);
    __si4438_hw_power_up(p_this);
    if (__si4438_config_init(p_this, __g_si4438_cfg.cfg_array) != SI446X_SUCCESS) {
        return;
    }
    __si4438_get_int_status(p_this, 0, 0, 0);
    __si4438_rate_load(p_this, p_this->drv_rate);
    if (p_this->drv_preamble != 8) {
        const auto len = static_cast<std::uint8_t>(p_this->drv_preamble);
        __si4438_set_property(p_this, PREAMBLE_GROUP, 1, PREAMBLE_TX_LENGTH, &len);
    }
    if (p_this->drv_freq_set != 0) {
        __si4438_set_property(p_this, FREQ_CONTROL_GROUP, FREQ_CONTROL_SIZE, FREQ_CONTROL_INTE,
                              p_this->drv_freq);
    }
    if (p_this->drv_sync_len != 0) {
        __si4438_set_property(p_this, SYNC_GROUP,
                              static_cast<std::uint8_t>(p_this->drv_sync_len + 1), SYNC_CONFIG,
                              p_this->drv_sync);
    }
    if (p_this->drv_pa_level <= 7) {
        std::memcpy(p_this->cmd_pro, Pro2Cmd, sizeof(Pro2Cmd));
        p_this->cmd_pro[5] = static_cast<std::uint8_t>(127 - pa_level[p_this->drv_pa_level]);
        __si4438_send_cmd_get_resp(p_this, p_this->cmd_pro, sizeof(Pro2Cmd), nullptr, 0);
    }
}

/// The receiver's check, for the caller's loop to make now and then: a chip
/// that left receive with nothing announced (no packet event, so nIRQ stays
/// high and no receive runs) would hear nothing more. An invalid packet no
/// longer does that (its next state is RX), but nothing else would bring
/// back a chip that did, for a reason the driver cannot see. The recovery's
/// steps find that out (the chip's state, then whether a packet waits) and
/// arm the receiver again, so the check is a recovery asked for whether or
/// not a command was lost.
static int __si4438_rx_check(radio_si4438_dev_t *p_this) {
    if (p_this->state != RX_RUNING_ST || p_this->drv_busy != 0) {
        return RADIO_RET_OK;  // not meant to be receiving, or inside an operation
    }
    __si4438_busy_enter(p_this);
    if (__si4438_chip_was_reset(p_this)) {
        __si4438_reload(p_this);
    }
    __si4438_busy_leave(p_this, false);
    p_this->drv_rx_recover = 1;
    return __si4438_rx_recover(p_this);
}

// ---------------------------------------------------------------------------
// RF parameters

static int __si4438_freq_set(void *p_drv, std::uint32_t freq) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    if (freq < 425000000UL || freq > 525000000UL) {
        return RADIO_RET_CFG_OUT_OF_RANGE;
    }
    // Units of 7.5 MHz: twice the 30 MHz crystal over the output divider 8.
    const double temp = static_cast<double>(freq) / 7500000.0;
    const auto inte = static_cast<std::uint8_t>(temp);
    const double frac = temp - inte;
    const auto fc_inte = static_cast<std::uint8_t>(inte - 1);
    // The fraction carries the 1 that the integer part gave away.
    const auto fc_frac = static_cast<std::uint32_t>((frac + 1.0) * 524288.0);
    const std::uint8_t property[FREQ_CONTROL_SIZE] = {
        fc_inte,
        static_cast<std::uint8_t>((fc_frac >> 16) & 0x0F),
        static_cast<std::uint8_t>((fc_frac >> 8) & 0xFF),
        static_cast<std::uint8_t>(fc_frac & 0xFF),
        0x88,  // channel step 0x8889
        0x89,
        0x20,  // window size
        0xFE,  // RX VCO count adjustment
    };
    __si4438_busy_enter(p_this);
    __si4438_set_property(p_this, FREQ_CONTROL_GROUP, FREQ_CONTROL_SIZE, FREQ_CONTROL_INTE,
                          property);
    std::memcpy(p_this->drv_freq, property, sizeof(p_this->drv_freq));
    p_this->drv_freq_set = 1;
    __si4438_busy_leave(p_this);
    return RADIO_RET_OK;
}

static int __si4438_pa_level_set(void *p_drv, std::uint8_t level, float *p_power) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    if (level > 7) {
        level = 7;
    }
    __si4438_busy_enter(p_this);
    int ret = SI446X_SUCCESS;
    // A refusal from before is not this command's.
    if (__si4438_cmd_error_take(p_this) == SI446X_CTS_TIMEOUT) {
        ret = SI446X_CTS_TIMEOUT;
    } else {
        std::memcpy(p_this->cmd_pro, Pro2Cmd, sizeof(Pro2Cmd));
        p_this->cmd_pro[5] = static_cast<std::uint8_t>(127 - pa_level[level]);
        if (__si4438_send_cmd_get_resp(p_this, p_this->cmd_pro, sizeof(Pro2Cmd), nullptr, 0) != 0) {
            ret = SI446X_CTS_TIMEOUT;
        } else if (__si4438_read_irq_pin(p_this) == 0) {
            __si4438_status_read(p_this);
            if ((p_this->si4438_reply.GET_INT_STATUS.CHIP_PEND & CMD_ERROR_PEND) != 0) {
                ret = SI446X_COMMAND_ERROR;
            }
        }
        if (ret == SI446X_SUCCESS) {
            ret = __si4438_cmd_error_take(p_this);
        }
    }
    if (ret == SI446X_SUCCESS) {
        p_this->drv_pa_level = level;
        if (p_power != nullptr) {
            *p_power = pa_val[level];
        }
    }
    __si4438_busy_leave(p_this);
    return ret;
}

/// The rate and preamble the transmit wait is bounded for.
static void __si4438_tx_timing_set(radio_si4438_dev_t *p_this, std::uint32_t bit_rate,
                                   std::uint16_t preamble) {
    p_this->drv_bit_rate = bit_rate;
    p_this->drv_preamble = preamble;
    p_this->drv_tx_timeout_us = si4438_tx_timeout_us(bit_rate, preamble);
}

/// The channel check's settings, after a rate list (every list sets the
/// threshold to 0xFF): RSSI above one less than the threshold's raw value,
/// i.e. at least SI4438_LBT_THRESH_DBM at the compensation the lists left,
/// shows in the modem status of FRR A.
static std::uint8_t __si4438_lbt_setup(radio_si4438_dev_t *p_this) {
    const std::uint8_t raw = __si4438_lbt_thresh_raw(p_this->lbt_rssi_comp);
    const auto thresh = static_cast<std::uint8_t>(raw == 0 ? 0 : raw - 1U);
    // As a list, so that a refused entry is reported as the lists' are. A
    // static one (only the main flow loads lists): the chip-reset reload
    // reaches here from the bridge loop's deepest frame, and the stack is
    // the tightest budget there.
    static std::uint8_t list[] = {
        5, CMD_SET_PROPERTY, MODEM,         1, MODEM_RSSI_THRESH, 0,
        5, CMD_SET_PROPERTY, FRR_CTL_GROUP, 1, FRR_CTL_A_MODE,    FRR_MODE_INT_MODEM_STATUS,
        0};
    list[5] = thresh;
    return __si4438_config_init(p_this, list);
}

static std::uint8_t __si4438_rate_load(radio_si4438_dev_t *p_this, std::uint8_t rate) {
    p_this->drv_rate = rate;
    // The 9,600 bps list first: whatever the previous rate changed goes back.
    const std::uint8_t base = __si4438_config_init(p_this, rate_9600_config);
    const std::uint8_t selected = rate > 8 ? 4 : rate;
    p_this->lbt_settle_us = __si4438_rssi_settle_us(selected);
    p_this->lbt_rssi_comp = __si4438_list_rssi_comp(rate_9600_config, p_this->lbt_rssi_comp);
    if (rate <= 8) {
        p_this->lbt_rssi_comp =
            __si4438_list_rssi_comp(__g_rate_tables[rate], p_this->lbt_rssi_comp);
    }
    __si4438_tx_timing_set(p_this, __g_rate_bps[selected], p_this->drv_preamble);
    if (rate > 8) {
        __si4438_lbt_setup(p_this);
        return SI446X_COMMAND_ERROR;
    }
    std::uint8_t ret = __si4438_config_init(p_this, __g_rate_tables[rate]);
    if (__g_rate_tables[rate] == rate_4800_config) {
        const std::uint8_t dec = __si4438_config_init(p_this, rate_4800_decimation);
        ret = ret != SI446X_SUCCESS ? ret : dec;
    }
    const std::uint8_t lbt = __si4438_lbt_setup(p_this);
    return base != SI446X_SUCCESS ? base : (ret != SI446X_SUCCESS ? ret : lbt);
}

std::uint8_t __si4438_rate_set(radio_si4438_dev_t *p_this, std::uint8_t rate) {
    __si4438_busy_enter(p_this);
    const std::uint8_t ret = __si4438_rate_load(p_this, rate);
    __si4438_busy_leave(p_this);
    return ret;
}

static int __si4438_preamble_size_set(void *p_drv, std::uint16_t size) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    if (size > 255) {
        return RADIO_RET_CFG_OUT_OF_RANGE;
    }
    const auto len = static_cast<std::uint8_t>(size);
    __si4438_busy_enter(p_this);
    __si4438_set_property(p_this, PREAMBLE_GROUP, 1, PREAMBLE_TX_LENGTH, &len);
    __si4438_tx_timing_set(p_this, p_this->drv_bit_rate, len);
    __si4438_busy_leave(p_this);
    return RADIO_RET_OK;
}

static int __si4438_preamble_size_get(void *p_drv, std::uint16_t *p_len) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    __si4438_busy_enter(p_this);
    __si4438_get_property(p_this, PREAMBLE_GROUP, 1, PREAMBLE_TX_LENGTH);
    *p_len = p_this->si4438_reply.GET_PROPERTY.DATA[0];
    __si4438_busy_leave(p_this);
    return RADIO_RET_OK;
}

static int __si4438_sync_id_get(void *p_drv, std::uint8_t *p_id, std::uint8_t *p_len) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    __si4438_busy_enter(p_this);
    __si4438_get_property(p_this, SYNC_GROUP, SYNC_SIZE, SYNC_CONFIG);
    const std::uint8_t *data = p_this->si4438_reply.GET_PROPERTY.DATA;
    const std::uint8_t len = static_cast<std::uint8_t>((data[0] & 0x03) + 1);
    for (std::uint8_t i = 0; i < len; i++) {
        p_id[i] = data[1 + i];
    }
    *p_len = len;
    __si4438_busy_leave(p_this);
    return RADIO_RET_OK;
}

static int __si4438_sync_id_set(void *p_drv, std::uint8_t *p_id, std::uint8_t len) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    // The length field holds 1 to 4 bytes; 0 cannot be expressed.
    if (len > 4 || len == 0) {
        return RADIO_RET_CFG_OUT_OF_RANGE;
    }
    __si4438_busy_enter(p_this);
    __si4438_get_property(p_this, SYNC_GROUP, 1, SYNC_CONFIG);
    std::uint8_t property[5];
    property[0] =
        static_cast<std::uint8_t>((p_this->si4438_reply.GET_PROPERTY.DATA[0] & ~0x03) | (len - 1));
    for (std::uint8_t i = 0; i < len; i++) {
        property[1 + i] = p_id[i];
    }
    __si4438_set_property(p_this, SYNC_GROUP, static_cast<std::uint8_t>(len + 1), SYNC_CONFIG,
                          property);
    std::memcpy(p_this->drv_sync, property, static_cast<std::size_t>(len) + 1);
    p_this->drv_sync_len = len;
    __si4438_busy_leave(p_this);
    return RADIO_RET_OK;
}

// ---------------------------------------------------------------------------
// Wake-up timer and control requests

// Out of line, as is the battery reading below: the control request's
// dispatcher then uses no floating-point register, so RADIO_TX_NOW, which the
// radio interrupt makes through it, and the bridge loop's requests of every
// pass run without the FPU (a handler that touches it has the core preserve
// the floating-point state it pre-empted).
__attribute__((noinline)) static int __si4438_wut_ldc_timer_set(
    radio_si4438_dev_t *p_this, const radio_mut_ldc_timer_t *p_timer) {
    const float wut_s = static_cast<float>(p_timer->wut_ms) / 1000.0f;
    const float ldc_s = static_cast<float>(p_timer->ldc_ms) / 1000.0f;
    // The smallest units that let the period fit 16 bits and the window 8.
    const float wut_step = wut_s / 65535.0f;
    const float ldc_step = ldc_s / 255.0f;
    const float step_cal = wut_step > ldc_step ? wut_step : ldc_step;
    const float temp = step_cal * 32768.0f / 4.0f;

    std::uint8_t wut_r = 0;
    std::uint32_t power = 1;
    while (static_cast<float>(power) < temp && wut_r <= 20) {
        wut_r++;
        power <<= 1;
    }
    if (wut_r == 0) {
        wut_r = 1;
    }
    if (wut_r > 20) {
        return RADIO_RET_CFG_OUT_OF_RANGE;
    }
    power = 1;
    for (std::uint8_t i = 1; i <= wut_r; i++) {
        power *= 2;
    }
    const float step = (4.0f * static_cast<float>(power)) / 32768.0f;
    const auto wut_m = static_cast<std::uint16_t>(
        static_cast<std::uint32_t>(std::ceil(static_cast<double>(wut_s / step))));
    const auto wut_ldc = static_cast<std::uint8_t>(
        static_cast<std::uint32_t>(std::ceil(static_cast<double>(ldc_s / step))));

    const std::uint8_t clk = 0x01;  // 32 kHz RC clock on
    __si4438_set_property(p_this, GLOBAL_GROUP, 1, GLOBAL_CLK_CFG, &clk);
    const std::uint8_t property[6] = {
        0x71,  // programmed with its enable bit clear: the timer stops until switched on
        static_cast<std::uint8_t>(wut_m >> 8),
        static_cast<std::uint8_t>(wut_m & 0xFF),
        static_cast<std::uint8_t>(0x60 | (wut_r & 0x1F)),
        wut_ldc,
        0x00,
    };
    __si4438_set_property(p_this, GLOBAL_GROUP, 6, GLOBAL_WUT_CONFIG, property);
    return RADIO_RET_OK;
}

static int __si4438_wut_ldc_timer_enable(radio_si4438_dev_t *p_this, const void *p_enable) {
    if (p_enable != nullptr) {
        // 32K_CLK, WUT, CAL_WUT, VALID_PREAMBLE with pull-ups; nIRQ and SDO kept.
        __si4438_gpio_pin_cfg(p_this, 0x45, 0x4E, 0x4D, 0x58, 0x67, 0x4B, 0x00);
        __si4438_get_property(p_this, GLOBAL_GROUP, 1, GLOBAL_WUT_CONFIG);
        const auto cfg =
            static_cast<std::uint8_t>(p_this->si4438_reply.GET_PROPERTY.DATA[0] | 0x02);
        __si4438_set_property(p_this, GLOBAL_GROUP, 1, GLOBAL_WUT_CONFIG, &cfg);
        p_this->state = AUTO_WAKE_SLEEP_ST;
    } else {
        __si4438_get_property(p_this, GLOBAL_GROUP, 1, GLOBAL_WUT_CONFIG);
        const auto cfg =
            static_cast<std::uint8_t>(p_this->si4438_reply.GET_PROPERTY.DATA[0] & ~0x02);
        __si4438_set_property(p_this, GLOBAL_GROUP, 1, GLOBAL_WUT_CONFIG, &cfg);
        if (p_this->state == AUTO_WAKE_SLEEP_ST) {
            p_this->state = IDLE_ST;
        }
    }
    return RADIO_RET_OK;
}

__attribute__((noinline)) static void __si4438_battery_get(radio_si4438_dev_t *p_this,
                                                           float *p_volts) {
    __si4438_get_adc_reading(p_this, ADC_EN_BATTERY, 0xA9);
    *p_volts =
        static_cast<float>(p_this->si4438_reply.GET_ADC_READING.BATTERY_ADC) * 3.0f / 1280.0f;
}

static int __si4438_ioctl(void *p_drv, int cmd, void *p_arg) {
    auto *p_this = static_cast<radio_si4438_dev_t *>(p_drv);
    if (p_this != nullptr && cmd == RADIO_RX_RECOVER) {
        return __si4438_rx_recover(p_this);
    }
    if (p_this != nullptr && cmd == RADIO_RX_CHECK) {
        return __si4438_rx_check(p_this);
    }
    if (p_this != nullptr && cmd == RADIO_TX_NOW && p_arg != nullptr) {
        return __si4438_tx_now(p_this, static_cast<const radio_tx_now_t *>(p_arg));
    }
    if (p_this == nullptr || (p_arg == nullptr && cmd != AUTO_WAKE_SLEEP_SET)) {
        return RADIO_RET_ERR;
    }
    if (cmd != AUTO_WAKE_SLEEP_SET && cmd != AUTO_WAKE_SLEEP_TIMER_SET &&
        cmd != BATTERY_VOLTAGE_GET) {
        return RADIO_RET_CMD_NOT_SUPPORT;  // SYMB_TIMEOUT_SET among them; nothing sent
    }
    __si4438_busy_enter(p_this);
    int ret = RADIO_RET_OK;
    if (cmd == AUTO_WAKE_SLEEP_SET) {
        ret = __si4438_wut_ldc_timer_enable(p_this, p_arg);
    } else if (cmd == AUTO_WAKE_SLEEP_TIMER_SET) {
        ret = __si4438_wut_ldc_timer_set(p_this, static_cast<radio_mut_ldc_timer_t *>(p_arg));
    } else {
        __si4438_battery_get(p_this, static_cast<float *>(p_arg));
    }
    __si4438_busy_leave(p_this);
    return ret;
}

// ---------------------------------------------------------------------------
// Construction and the function table

static const radio_drv_funcs __g_radio_a7139_drv_funcs = {
    __si4438_reset,
    __si4438_sync_id_set,
    __si4438_sync_id_get,
    __si4438_preamble_size_set,
    __si4438_preamble_size_get,
    __si4438_pa_level_set,
    __si4438_freq_set,
    __si4438_mode_set,
    __si4438_state_get,
    __si4438_rssi_read,
    __si4438_data_send,
    __si4438_data_recv,
    __si4438_ioctl,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

radio_handle_t radio_si4438_init(radio_si4438_dev_t *p_si4438,
                                 const si4438_spi_funcs_t *p_spi_funcs,
                                 const si4438_gpio_funcs_t *p_gpio_funcs,
                                 const si4438_delay_funcs_t *p_delay_funcs,
                                 const si4438_lora_cpu_lock_funcs_t *p_cpu_lock_funcs,
                                 const radio_si4438_info_t *p_info) {
    // The reset pulse and the waits around it need the delay binding.
    if (p_si4438 == nullptr || p_spi_funcs == nullptr || p_gpio_funcs == nullptr ||
        p_delay_funcs == nullptr) {
        return nullptr;
    }
    radio_si4438_dev_t *p = p_si4438;
    p->p_info = p_info;
    p->p_spi_funcs = p_spi_funcs;
    p->p_gpio_funcs = p_gpio_funcs;
    p->p_delay_funcs = p_delay_funcs;
    p->p_cpu_lock_funcs = p_cpu_lock_funcs;
    p->isa.p_funcs = &__g_radio_a7139_drv_funcs;
    p->isa.p_drv = p;
    p->state = IDLE_ST;
    p->drv_busy = 0;
    p->drv_rx_missed = 0;
    p->drv_rx_owed = 0;
    p->drv_entry_state = IDLE_ST;
    p->drv_cts_lost = 0;
    p->drv_cmd_lost = 0;
    p->drv_rx_recover = 0;
    p->drv_rx_heard = 0;
    p->drv_rate = 8;
    p->drv_pa_level = 0xFF;
    p->drv_freq_set = 0;
    p->drv_sync_len = 0;
    p->drv_chip_resets = 0;
    if (p->lbt_rand == 0) {
        p->lbt_rand = 0x2545F491U;  // until the binding seeds it
    }
    p->lbt_settle_us = __si4438_rssi_settle_us(4);
    p->lbt_rssi_comp = __si4438_list_rssi_comp(__g_si4438_cfg.cfg_array, SI4438_RSSI_COMP_DEFAULT);
    // The start-up configuration: 9,600 bit/s, 8 bytes of preamble.
    __si4438_tx_timing_set(p, 9600, 8);

    __si4438_busy_enter(p);
    __si4438_hw_power_up(p);
    unsigned passes = 1;
    while (__si4438_config_init(p, __g_si4438_cfg.cfg_array) != SI446X_SUCCESS) {
        if (passes >= SI4438_INIT_MAX_PASSES) {
            // No chip that takes its configuration: hold it in shutdown.
            __si4438_shutdown_assert(p);
            __si4438_busy_leave(p, false);
            return nullptr;
        }
        __delay_us(p, 0x7FFF);
        __si4438_hw_power_up(p);
        passes++;
    }
    __si4438_get_int_status(p, 0, 0, 0);
    __si4438_rate_load(p, 8);
    __si4438_rx_set(p, 0, 0);
    __si4438_busy_leave(p);
    return &p->isa;
}
