/// Si4438 command API: command identifiers, property groups, status bits and
/// the layouts of the chip's replies.
#pragma once

#include <cstdint>

/// Command identifiers.
#define CMD_POWER_UP 0x02
// Arguments are group, count, first property number, then the values. Setting MODEM_RSSI_COMP
// alone, for instance, sends 0x11, 0x20, 0x01, 0x4E and one value byte.
#define CMD_SET_PROPERTY 0x11
#define CMD_GET_PROPERTY 0x12
#define CMD_GPIO_PIN_CFG 0x13
#define CMD_GET_ADC_READING 0x14
#define CMD_FIFO_INFO 0x15
#define CMD_PACKET_INFO 0x16
#define CMD_GET_INT_STATUS 0x20
#define CMD_GET_MODEM_STATUS 0x22
#define CMD_GET_CHIP_STATUS 0x23
#define CMD_START_TX 0x31
#define CMD_START_RX 0x32
#define CMD_REQUEST_DEVICE_STATE 0x33
#define CMD_CHANGE_STATE 0x34
#define CMD_READ_CMD_BUFF 0x44
#define CMD_WRITE_TX_FIFO 0x66
#define CMD_READ_RX_FIFO 0x77

/// Chip states given to CHANGE_STATE and as START_RX next states.
#define SI4438_STATE_NO_CHANGE 0x00
#define SI4438_STATE_SLEEP 0x01
#define SI4438_STATE_READY 0x03
#define SI4438_STATE_RX_TUNE 0x06
#define SI4438_STATE_TX 0x07
#define SI4438_STATE_RX 0x08

/// The byte that READ_CMD_BUFF returns once the previous command is done.
#define SI4438_CTS_READY 0xFF

/// Property groups.
#define GLOBAL_GROUP 0x00
#define INT_CTL_GROUP 0x01
#define FRR_CTL_GROUP 0x02
#define PREAMBLE_GROUP 0x10
#define SYNC_GROUP 0x11
#define PKT_GROUP 0x12
// A property's full address is its group in the high byte and its number in the low byte: MODEM
// with MODEM_RSSI_COMP is 0x204E.
#define MODEM 0x20
#define MODEM_CHFLT_GROUP 0x21
#define PA_GROUP 0x22
#define SYNTH_GROUP 0x23
#define MATCH_GROUP 0x30
#define FREQ_CONTROL_GROUP 0x40

/// Properties the driver addresses one by one.
#define GLOBAL_CLK_CFG 0x01
#define GLOBAL_WUT_CONFIG 0x04
// Numbers count from 0 within each group, so several names here share the value 0x00. A number
// sent with the wrong group addresses a different property.
#define INT_CTL_ENABLE 0x00
#define PREAMBLE_TX_LENGTH 0x00
#define SYNC_CONFIG 0x00
#define PKT_LEN 0x08
#define PKT_FIELD_2_LENGTH 0x11
#define MODEM_MOD_TYPE 0x00
#define MODEM_RSSI_COMP 0x4E
#define PA_MODE 0x00
#define FREQ_CONTROL_INTE 0x00

/// Numbers of properties read or written at once.
#define FREQ_CONTROL_SIZE 8
// SYNC_CONFIG and the four sync word bytes behind it, the same size as the `drv_sync` record.
#define SYNC_SIZE 5

/// FIFO_INFO argument bits: reset that FIFO.
#define FIFO_TX 0x01
// The bits combine: 0x03 resets both FIFOs in one command, and an argument of 0 only reads the
// counts.
#define FIFO_RX 0x02

/// INT_CTL_ENABLE bits.
#define INT_CTL_PH_INT_STATUS_EN 0x01

/// PH_PEND / PH_STATUS bits.
#define PH_FILTER_MATCH_PEND 0x80
#define PH_FILTER_MISS_PEND 0x40
#define PH_PACKET_SENT_PEND 0x20
// The clear masks of GET_INT_STATUS are inverted, a 0 bit clears: 0xEF clears this event alone,
// 0xFF clears nothing and 0x00 clears the whole group.
#define PH_PACKET_RX_PEND 0x10
#define PH_CRC_ERROR_PEND 0x08
#define PH_ALT_CRC_ERROR_PEND 0x04
#define PH_TX_FIFO_ALMOST_EMPTY_PEND 0x02
#define PH_RX_FIFO_ALMOST_FULL_PEND 0x01

/// CHIP_PEND / CHIP_STATUS bits.
#define CHIP_FIFO_UNDERFLOW_OVERFLOW_PEND 0x20
#define CHIP_STATE_CHANGE_PEND 0x10
#define CMD_ERROR_PEND 0x08
#define CHIP_READY_PEND 0x04
#define CHIP_LOW_BATT_PEND 0x02
#define CHIP_WUT_PEND 0x01

/// GET_ADC_READING ADC_EN bits.
#define ADC_EN_BATTERY 0x08

/// Decoded replies; every member shares the same 16 bytes.
typedef union si4438_cmd_reply_union {
    std::uint8_t RAW[16];
    struct si446x_reply_GENERIC_map {
        std::uint8_t REPLY[16];
    } GENERIC;
    struct si446x_reply_PART_INFO_map {
        std::uint8_t CHIPREV;
        // Alignment puts this at offset 2, behind a padding byte, while the chip sends it directly
        // after CHIPREV, high byte first. The value has to be assembled from the bytes, 0x44 and
        // 0x38 giving 0x4438; a plain copy of the reply does not fit this struct.
        std::uint16_t PART;
        std::uint8_t PBUILD;
        std::uint16_t ID;
        std::uint8_t CUSTOMER;
        std::uint8_t ROMID;
    } PART_INFO;
    struct si446x_reply_FUNC_INFO_map {
        std::uint8_t REVEXT;
        std::uint8_t REVBRANCH;
        std::uint8_t REVINT;
        std::uint8_t FUNC;
    } FUNC_INFO;
    struct si446x_reply_GET_PROPERTY_map {
        std::uint8_t DATA[16];
    } GET_PROPERTY;
    struct si446x_reply_GPIO_PIN_CFG_map {
        std::uint8_t GPIO[4];
        std::uint8_t NIRQ;
        std::uint8_t SDO;
        std::uint8_t GEN_CONFIG;
    } GPIO_PIN_CFG;
    struct si446x_reply_FIFO_INFO_map {
        std::uint8_t RX_FIFO_COUNT;
        // Free bytes, not queued ones, so the number falls as a packet is loaded.
        std::uint8_t TX_FIFO_SPACE;
    } FIFO_INFO;
    struct si446x_reply_GET_INT_STATUS_map {
        std::uint8_t INT_PEND;
        std::uint8_t INT_STATUS;
        // PEND bytes latch an event until it is cleared, while STATUS bytes show the present
        // condition. A decision about a past event therefore belongs on the PEND byte.
        std::uint8_t PH_PEND;
        std::uint8_t PH_STATUS;
        std::uint8_t MODEM_PEND;
        std::uint8_t MODEM_STATUS;
        std::uint8_t CHIP_PEND;
        std::uint8_t CHIP_STATUS;
    } GET_INT_STATUS;
    struct si446x_reply_REQUEST_DEVICE_STATE_map {
        std::uint8_t CURR_STATE;
        std::uint8_t CURRENT_CHANNEL;
    } REQUEST_DEVICE_STATE;
    struct si446x_reply_READ_CMD_BUFF_map {
        std::uint8_t BYTE[16];
    } READ_CMD_BUFF;
    struct si446x_reply_FRR_A_READ_map {
        std::uint8_t FRR_A_VALUE;
        std::uint8_t FRR_B_VALUE;
        std::uint8_t FRR_C_VALUE;
        std::uint8_t FRR_D_VALUE;
    } FRR_A_READ;
    // A fast-response read starts at the named register and wraps round, so the same value sits at
    // a different offset in each of the four layouts: A comes first in FRR_A_READ but last here.
    struct si446x_reply_FRR_B_READ_map {
        std::uint8_t FRR_B_VALUE;
        std::uint8_t FRR_C_VALUE;
        std::uint8_t FRR_D_VALUE;
        std::uint8_t FRR_A_VALUE;
    } FRR_B_READ;
    struct si446x_reply_FRR_C_READ_map {
        std::uint8_t FRR_C_VALUE;
        std::uint8_t FRR_D_VALUE;
        std::uint8_t FRR_A_VALUE;
        std::uint8_t FRR_B_VALUE;
    } FRR_C_READ;
    struct si446x_reply_FRR_D_READ_map {
        std::uint8_t FRR_D_VALUE;
        std::uint8_t FRR_A_VALUE;
        std::uint8_t FRR_B_VALUE;
        std::uint8_t FRR_C_VALUE;
    } FRR_D_READ;
    struct si446x_reply_IRCAL_MANUAL_map {
        std::uint8_t IRCAL_AMP_REPLY;
        std::uint8_t IRCAL_PH_REPLY;
    } IRCAL_MANUAL;
    struct si446x_reply_PACKET_INFO_map {
        std::uint16_t LENGTH;
    } PACKET_INFO;
    struct si446x_reply_GET_MODEM_STATUS_map {
        std::uint8_t MODEM_PEND;
        std::uint8_t MODEM_STATUS;
        // Half-dB steps: dBm = value / 2 - MODEM_RSSI_COMP - 70. With a compensation of 64, a
        // threshold of -95 dBm is 2 * (-95 + 64 + 70) = 78 raw.
        std::uint8_t CURR_RSSI;
        std::uint8_t LATCH_RSSI;
        std::uint8_t ANT1_RSSI;
        std::uint8_t ANT2_RSSI;
        std::uint16_t AFC_FREQ_OFFSET;
    } GET_MODEM_STATUS;
    struct si446x_reply_READ_RX_FIFO_map {
        // A full FIFO of 64 bytes is larger than this 16-byte union, so packet data needs a buffer
        // of its own.
        std::uint8_t DATA[2];
    } READ_RX_FIFO;
    struct si446x_reply_GET_ADC_READING_map {
        std::uint16_t GPIO_ADC;
        // Volts are 3 * value / 1280, so 1408 means 3.3 V. The chip sends the high byte first,
        // which a little-endian core must swap.
        std::uint16_t BATTERY_ADC;
        std::uint16_t TEMP_ADC;
    } GET_ADC_READING;
    struct si446x_reply_GET_PH_STATUS_map {
        std::uint8_t PH_PEND;
        std::uint8_t PH_STATUS;
    } GET_PH_STATUS;
    struct si446x_reply_GET_CHIP_STATUS_map {
        std::uint8_t CHIP_PEND;
        std::uint8_t CHIP_STATUS;
        std::uint8_t CMD_ERR_STATUS;
        std::uint8_t CMD_ERR_CMD_ID;
    } GET_CHIP_STATUS;
} si4438_cmd_reply_union_t;

// Guards the total size only: a layout grown past 16 bytes stops the build, but padding inside a
// smaller one, as in PART_INFO, passes unnoticed.
static_assert(sizeof(si4438_cmd_reply_union_t) == 16, "a reply is at most 16 bytes");
