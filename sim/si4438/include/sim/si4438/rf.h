/// The modem and RF settings as the chip derives them from its properties:
/// carrier, transmit and receive bit rates, deviation, output power,
/// modulation and line coding, sync word, and the RSSI scale. Internal to
/// the chip model; every function reads only the property store and the
/// crystal frequency POWER_UP gave.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/si4438/packet.h"
#include "sim/si4438/properties.h"

namespace sim::si4438 {

/// The synthesizer's unit (per 2^19 of fraction): prescaler times the
/// crystal over the output divider (MODEM_CLKGEN_BAND).
[[nodiscard]] double synth_unit_hz(const PropertyStore &p, double xo_hz);
/// FC_INTE + FC_FRAC / 2^19 + channel x CHANNEL_STEP / 2^19, in synthesizer units.
[[nodiscard]] double carrier_hz(const PropertyStore &p, double xo_hz, std::uint8_t channel);
/// MODEM_DATA_RATE over the oversampling of MODEM_TX_NCO_MODE.
[[nodiscard]] double tx_bit_rate(const PropertyStore &p, double xo_hz);
/// The rate the bit-clock recovery follows (BCR_NCO_OFFSET and the decimation).
[[nodiscard]] double rx_bit_rate(const PropertyStore &p, double xo_hz);
[[nodiscard]] double deviation_hz(const PropertyStore &p, double xo_hz);
/// PA_PWR_LVL through the driver's power points, interpolated.
[[nodiscard]] double tx_power_dbm(const PropertyStore &p);
/// MODEM_MOD_TYPE bits 2:0.
[[nodiscard]] unsigned modulation(const PropertyStore &p);
/// An unmodulated carrier (CW, or a source other than the packet handler).
[[nodiscard]] bool cw_mode(const PropertyStore &p);
/// The packet fields of transmit or receive (PKT_FIELD_n_* or, with the
/// field split, PKT_RX_FIELD_n_*), the length field and its adjust.
[[nodiscard]] Layout layout(const PropertyStore &p, bool rx);
/// The CRC engine PKT_CRC_CONFIG and PKT_CONFIG1 select.
[[nodiscard]] Crc crc(const PropertyStore &p);
/// Manchester coding (bit 0 the modem's, bits 1..5 the fields') as
/// AirFrame::manchester.
[[nodiscard]] unsigned manchester(const PropertyStore &p, bool rx);
/// Whitened fields with polynomial, seed and bit number, as AirFrame::whitening.
[[nodiscard]] std::uint64_t whitening(const PropertyStore &p, bool rx);
/// SYNC_CONFIG's length, bytes from SYNC_BITS.
[[nodiscard]] std::vector<std::uint8_t> sync_word(const PropertyStore &p);
/// The receiver's channel filter bandwidth (full width). The MODEM_CHFLT_*
/// coefficients are not interpreted (no public document gives their
/// response): the model takes the narrowest filter that passes Carson's
/// bandwidth of the receiver's own setting, (receive rate + 2 x deviation),
/// with 10 % to spare.
[[nodiscard]] double channel_filter_hz(const PropertyStore &p, double xo_hz);
/// How far the AFC pulls the receiver onto an offset carrier: half the
/// deviation when MODEM_AFC_GAIN's ENAFC (0x202E bit 7) is set, else 0 (the
/// MODEM_AFC_LIMITER's units are not documented).
[[nodiscard]] double afc_range_hz(const PropertyStore &p, double xo_hz);
/// Raw RSSI for a level: 2 x (dBm + MODEM_RSSI_COMP + 70), clamped to 0..255.
[[nodiscard]] std::uint8_t rssi_raw(const PropertyStore &p, double dbm);

}  // namespace sim::si4438
