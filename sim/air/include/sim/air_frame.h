/// The air's frame record: what goes on the air (a frame with its RF
/// parameters and bytes), what became of it at each receiver, what a
/// receiver listens with, and the radio path between two nodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/kernel.h"

namespace sim {

/// The radio path from one node to another.
struct LinkParams {
    double distance_m = 1.0;
    double path_loss_db = -1;  ///< < 0: free-space loss at the carrier over distance_m
    double loss = 0.0;         ///< probability that a frame is lost outright
    double ber = 0.0;          ///< probability that a bit after the sync word is flipped
};

/// One emission on the air.
struct AirFrame {
    std::string sender;
    Time start = 0;
    Time airtime = 0;  ///< inject(): 0 means "compute from preamble, sync and bytes"
    double carrier_hz = 0, bit_rate = 0, deviation_hz = 0, power_dbm = 0;
    std::vector<std::uint8_t> sync;
    std::vector<std::uint8_t> bytes;  ///< length field + payload + CRC as sent, after the sync word
    unsigned preamble_bits = 64;
    bool cw = false;  ///< an unmodulated carrier: no packet, it only occupies the channel
    /// Modulation as MODEM_MOD_TYPE bits 2:0 name it: 1 OOK, 2 2FSK, 3 2GFSK,
    /// 4 4FSK, 5 4GFSK.
    unsigned modulation = kMod2Gfsk;
    /// Manchester coding: bit 0 the modem's (MODEM_MAP_CONTROL), bits 1..5
    /// the packet fields' (PKT_FIELD_n_CONFIG); 0 = none.
    unsigned manchester = 0;
    /// Data whitening: 0 = none, else the fields whitened with the
    /// polynomial and seed, as a key that sender and receiver must share.
    std::uint64_t whitening = 0;

    static constexpr unsigned kModOok = 1, kMod2Fsk = 2, kMod2Gfsk = 3;
};

/// What became of a frame at one receiver. Fates: "received", "crc_error",
/// "invalid" (the receiver's packet handler rejected it), "collision",
/// "lost", "too_weak", "not_listening", "mismatch" (carrier, rate or sync
/// word), "no_preamble", "aborted" (the sender stopped mid-frame).
struct AirDelivery {
    std::string receiver;
    std::string fate;
    double rssi_dbm = 0;
    unsigned bit_errors = 0;          ///< bits flipped on the way (BER or collision)
    std::vector<std::uint8_t> bytes;  ///< as they reached the receiver (empty if not delivered)
    Time decided_at = 0;
};

struct AirLogEntry {
    AirFrame frame;
    std::vector<AirDelivery> deliveries;  ///< one per receiver, in the order decided
    std::uint64_t id = 0;                 ///< 1, 2, ... in the order frames went on the air
    bool aborted = false;                 ///< the sender stopped before the frame's end
};

/// One line for a log entry: start time, sender, RF parameters, the bytes
/// in hex and each receiver's fate, e.g.
/// "1.234567 s a 433.000000 MHz 500000 bit/s 20.0 dBm 6 B [03 AA BB CC 12 34]
///  -> b received -5.2 dBm".
std::string describe(const AirLogEntry &e);

/// What a receiver was tuned to while it listened.
struct RxSetting {
    double carrier_hz = 0, bit_rate = 0, deviation_hz = 0;
    std::vector<std::uint8_t> sync;
    unsigned preamble_threshold_bits = 0;
    unsigned modulation = AirFrame::kMod2Gfsk;  ///< as AirFrame::modulation
    unsigned manchester = 0;                    ///< as AirFrame::manchester
    std::uint64_t whitening = 0;                ///< as AirFrame::whitening
    /// The channel filter's full bandwidth; 0 = none given: a frame is on
    /// the receiver's channel within carrier_tolerance_hz and nothing else.
    double channel_filter_hz = 0;
    /// How far the AFC pulls the receiver onto a frame's carrier (0: no AFC).
    double afc_range_hz = 0;
};

/// Where an emission of `airtime` from `start` ends (kNever for one without an end).
[[nodiscard]] inline Time end_of_airtime(Time start, Time airtime) {
    return airtime >= kNever - start ? kNever : start + airtime;
}

}  // namespace sim
