#include "sim/si4438/rf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace sim::si4438 {

namespace {

/// The driver's power points (PA_PWR_LVL -> dBm); the model interpolates.
constexpr std::array<std::pair<double, double>, 8> kPaCurve{{{1, -18.95},
                                                             {2, -12.3},
                                                             {4, -6.03},
                                                             {7, -2.917},
                                                             {13, 4.54},
                                                             {23, 9.63},
                                                             {42, 14.65},
                                                             {127, 20.0}}};

}  // namespace

double synth_unit_hz(const PropertyStore &p, double xo_hz) {
    // The synthesizer's unit: prescaler (2 in high-performance mode, else 4)
    // times the crystal over the output divider, per 2^19 of fraction.
    const std::uint8_t band = p.get(kModem, 0x51);
    static constexpr std::array<double, 8> kOutdiv{4, 6, 8, 12, 16, 24, 24, 24};
    const double presc = (band & 0x08) ? 2.0 : 4.0;
    return presc * xo_hz / kOutdiv[band & 0x07];
}

double carrier_hz(const PropertyStore &p, double xo_hz, std::uint8_t channel) {
    const double unit = synth_unit_hz(p, xo_hz);
    const double inte = p.get(kFreqControl, 0x00);
    const double frac = static_cast<double>(p.get24(kFreqControl, 0x01) & 0x0FFFFF) / 524288.0;
    const double step = static_cast<double>(p.get16(kFreqControl, 0x04)) / 524288.0;
    return (inte + frac + step * channel) * unit;
}

double tx_bit_rate(const PropertyStore &p, double xo_hz) {
    const double rate = p.get24(kModem, 0x03);
    const std::uint32_t nco = p.get32(kModem, 0x06);
    static constexpr std::array<double, 4> kOsr{10, 40, 20, 10};
    const double nco_clk = nco & 0x03FFFFFF;
    if (nco_clk == 0) {
        return 0;
    }
    return rate / kOsr[(nco >> 26) & 0x03] * xo_hz / nco_clk;
}

double rx_bit_rate(const PropertyStore &p, double xo_hz) {
    // The bit clock recovery runs at BCR_NCO_OFFSET / 2^22 of the modem's
    // sample rate, the crystal over 8 x the decimation: 2^(NDEC2 + NDEC1 +
    // NDEC0) from MODEM_DECIMATION_CFG1, times 2 and 3 for the two stages
    // MODEM_DECIMATION_CFG0 does not bypass (bits 4 and 5). The nine rate
    // tables of the firmware give back their rates by this rule.
    const double nco = p.get24(kModem, 0x24) & 0x3FFFFF;
    const std::uint8_t cfg1 = p.get(kModem, 0x1E);
    const std::uint8_t cfg0 = p.get(kModem, 0x1F);
    const int ndec = ((cfg1 >> 6) & 0x03) + ((cfg1 >> 4) & 0x03) + ((cfg1 >> 1) & 0x07);
    double dec = 8.0 * std::ldexp(1.0, ndec);
    if ((cfg0 & 0x10) == 0) {
        dec *= 2.0;
    }
    if ((cfg0 & 0x20) == 0) {
        dec *= 3.0;
    }
    return nco * xo_hz / (4194304.0 * dec);
}

double deviation_hz(const PropertyStore &p, double xo_hz) {
    return static_cast<double>(p.get24(kModem, 0x0A) & 0x1FFFF) * synth_unit_hz(p, xo_hz) /
           524288.0;
}

double tx_power_dbm(const PropertyStore &p) {
    const double lvl = p.get(kPa, 0x01) & 0x7F;
    if (lvl < kPaCurve.front().first) {
        return -40.0;  // PA level 0: only leakage
    }
    for (std::size_t i = 1; i < kPaCurve.size(); ++i) {
        const auto &[x1, y1] = kPaCurve[i];
        if (lvl <= x1) {
            const auto &[x0, y0] = kPaCurve[i - 1];
            return y0 + (y1 - y0) * (lvl - x0) / (x1 - x0);
        }
    }
    return kPaCurve.back().second;
}

unsigned modulation(const PropertyStore &p) {
    return p.get(kModem, 0x00) & 0x07U;
}

bool cw_mode(const PropertyStore &p) {
    const std::uint8_t m = p.get(kModem, 0x00);
    return (m & 0x07) == 0 || ((m >> 3) & 0x03) != 0;
}

Layout layout(const PropertyStore &p, bool rx) {
    Layout l;
    const bool split = (p.get(kPkt, 0x06) & 0x80) != 0;
    const std::uint8_t base = (rx && split) ? 0x21 : 0x0D;
    for (unsigned i = 0; i < 5; ++i) {
        const auto f = static_cast<std::uint8_t>(base + 4 * i);
        l.fields[i].length = p.get16(kPkt, f) & 0x1FFF;
        l.fields[i].config = p.get(kPkt, static_cast<std::uint8_t>(f + 2));
        l.fields[i].crc = p.get(kPkt, static_cast<std::uint8_t>(f + 3));
    }
    const std::uint8_t len = p.get(kPkt, 0x08);
    l.variable_field = len & 0x07;
    if (l.variable_field > 5) {
        l.variable_field = 0;
    }
    l.length_in_fifo = (len & 0x08) != 0;
    l.length_size = (len & 0x10) ? 2 : 1;
    l.length_big_endian = (len & 0x20) != 0;
    l.length_source = p.get(kPkt, 0x09) & 0x07;
    // The length adjust is a signed byte.
    l.length_adjust =
        static_cast<std::int8_t>(p.get(kPkt, 0x0A));  // NOLINT(bugprone-signed-char-misuse)
    return l;
}

Crc crc(const PropertyStore &p) {
    return {p.get(kPkt, 0x00), p.get(kPkt, 0x06)};
}

unsigned manchester(const PropertyStore &p, bool rx) {
    // MODEM_MAP_CONTROL bit 7 codes the whole frame; PKT_FIELD_n_CONFIG bit 0
    // one field.
    unsigned m = (p.get(kModem, 0x01) & 0x80) != 0 ? 1U : 0U;
    const Layout l = layout(p, rx);
    for (unsigned i = 0; i < l.fields.size(); ++i) {
        if ((l.fields[i].length != 0 || l.variable_field == i + 1) &&
            (l.fields[i].config & 0x01) != 0) {
            m |= 2U << i;
        }
    }
    return m;
}

std::uint64_t whitening(const PropertyStore &p, bool rx) {
    // PKT_FIELD_n_CONFIG bit 1 whitens a field with PKT_WHT_POLY, PKT_WHT_SEED
    // and PKT_WHT_BIT_NUM.
    std::uint64_t fields = 0;
    const Layout l = layout(p, rx);
    for (unsigned i = 0; i < l.fields.size(); ++i) {
        if ((l.fields[i].length != 0 || l.variable_field == i + 1) &&
            (l.fields[i].config & 0x02) != 0) {
            fields |= 1U << i;
        }
    }
    if (fields == 0) {
        return 0;
    }
    return fields | (std::uint64_t{p.get16(kPkt, 0x01)} << 8U) |
           (std::uint64_t{p.get16(kPkt, 0x03)} << 24U) | (std::uint64_t{p.get(kPkt, 0x05)} << 40U);
}

std::vector<std::uint8_t> sync_word(const PropertyStore &p) {
    const unsigned len = (p.get(kSync, 0x00) & 0x03) + 1;
    std::vector<std::uint8_t> s;
    for (unsigned i = 0; i < len; ++i) {
        s.push_back(p.get(kSync, static_cast<std::uint8_t>(1 + i)));
    }
    return s;
}

double channel_filter_hz(const PropertyStore &p, double xo_hz) {
    return 1.1 * (rx_bit_rate(p, xo_hz) + 2.0 * deviation_hz(p, xo_hz));
}

double afc_range_hz(const PropertyStore &p, double xo_hz) {
    return (p.get(kModem, 0x2E) & 0x80) != 0 ? deviation_hz(p, xo_hz) / 2.0 : 0.0;
}

std::uint8_t rssi_raw(const PropertyStore &p, double dbm) {
    // Raw = 2 * (dBm + MODEM_RSSI_COMP + 70): with the default compensation
    // 0x40, 0 is -134 dBm and 255 is -6.5 dBm.
    const double raw = 2.0 * (dbm + p.get(kModem, 0x4E) + 70.0);
    return static_cast<std::uint8_t>(std::clamp(std::lround(raw), 0L, 255L));
}

}  // namespace sim::si4438
