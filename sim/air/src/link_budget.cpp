#include "sim/link_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim::link_budget {

namespace {

constexpr double kSpeedOfLight = 299'792'458.0;
constexpr double kPi = 3.14159265358979323846;
// Signal to noise (as Eb/N0) at sensitivity: 0.5 exp(-x / 2) = 1e-3 gives
// x = -2 ln(0.002).
constexpr double kSnrAtSensitivity = 12.429216196844383;

}  // namespace

std::uint64_t splitmix(std::uint64_t &s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t fnv1a(const std::string &s) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3ull;
    }
    return h;
}

double uniform(std::uint64_t &s) {
    return static_cast<double>(splitmix(s) >> 11) * 0x1.0p-53;
}

double dbm_to_mw(double dbm) {
    return std::pow(10.0, dbm / 10.0);
}

double sensitivity_dbm(double bit_rate) {
    if (bit_rate <= 0) {
        return std::numeric_limits<double>::infinity();
    }
    return -110.0 + 10.0 * std::log10(bit_rate / 9600.0);
}

double bit_error_rate(double rx_dbm, double sensitivity_dbm, double interference_mw) {
    // The receiver's own noise, in the units where the signal at
    // sensitivity is kSnrAtSensitivity times it.
    const double noise_mw = dbm_to_mw(sensitivity_dbm) / kSnrAtSensitivity;
    const double x = dbm_to_mw(rx_dbm) / (noise_mw + std::max(0.0, interference_mw));
    return 0.5 * std::exp(-x / 2.0);
}

double free_space_loss_db(double distance_m, double carrier_hz) {
    if (distance_m <= 0 || carrier_hz <= 0) {
        return 0;
    }
    return std::max(0.0, 20.0 * std::log10(4.0 * kPi * distance_m * carrier_hz / kSpeedOfLight));
}

double path_loss_db(const LinkParams &l, double carrier_hz) {
    return l.path_loss_db >= 0 ? l.path_loss_db : free_space_loss_db(l.distance_m, carrier_hz);
}

Time airtime_of(const AirFrame &f) {
    if (f.bit_rate <= 0) {
        return kNever;
    }
    const double bits = f.preamble_bits + 8.0 * (f.sync.size() + f.bytes.size());
    return static_cast<Time>(std::llround(bits * 1e9 / f.bit_rate));
}

double carrier_tolerance_hz(double dev_a, double dev_b) {
    return std::max(dev_a, dev_b) + kCarrierMarginHz;
}

double offset_penalty_db(const AirFrame &f, const RxSetting &s) {
    const double offset = std::abs(f.carrier_hz - s.carrier_hz);
    constexpr double kLost = std::numeric_limits<double>::infinity();
    if (s.channel_filter_hz <= 0) {
        return offset <= carrier_tolerance_hz(f.deviation_hz, s.deviation_hz) ? 0.0 : kLost;
    }
    const double half = s.channel_filter_hz / 2.0;
    if (offset >= half) {
        return kLost;  // the carrier outside the passband: nothing to lock on
    }
    const double residual = std::max(0.0, offset - s.afc_range_hz);
    double penalty = 0;
    if (f.modulation != AirFrame::kModOok) {
        if (residual >= s.deviation_hz) {
            return kLost;
        }
        penalty += 20.0 * std::log10(s.deviation_hz / (s.deviation_hz - residual));
    }
    const double spread = f.deviation_hz + f.bit_rate / 2.0;
    const double beyond = residual + spread - half;
    if (beyond > 0 && spread > 0) {
        penalty += 20.0 * std::min(1.0, beyond / spread);
    }
    return penalty;
}

bool demodulates(const AirFrame &f, const RxSetting &s) {
    if (std::isinf(offset_penalty_db(f, s)) || s.bit_rate <= 0 ||
        std::abs(f.bit_rate - s.bit_rate) > kRateTolerance * s.bit_rate || f.sync != s.sync) {
        return false;
    }
    // An OOK receiver sees no data in a constant-envelope FSK signal, an FSK
    // receiver none in on-off keying, and 2FSK and 2GFSK differ in their
    // filtering; the receiver is set for one of them.
    if (f.modulation != s.modulation) {
        return false;
    }
    if (f.modulation != AirFrame::kModOok &&
        std::abs(f.deviation_hz - s.deviation_hz) > kDeviationTolerance * s.deviation_hz) {
        return false;
    }
    // The modem's Manchester coding covers preamble and sync word too: a
    // receiver coded otherwise never finds them. (The packet fields' own
    // coding and the whitening cover the fields only: see field_coding_differs.)
    return (f.manchester & 1U) == (s.manchester & 1U);
}

bool field_coding_differs(const AirFrame &f, const RxSetting &s) {
    return (f.manchester >> 1U) != (s.manchester >> 1U) || f.whitening != s.whitening;
}

}  // namespace sim::link_budget
