/// Propagation and link budget: path loss, the receiver's sensitivity and
/// bit errors, airtime, whether a receiver's setting demodulates a frame,
/// and the seeded random numbers the air draws per link. Pure functions of
/// their arguments.
#pragma once

#include <cstdint>
#include <string>

#include "sim/air_frame.h"
#include "sim/kernel.h"

namespace sim::link_budget {

inline constexpr double kRateTolerance = 0.01;
inline constexpr double kCarrierMarginHz = 10e3;
/// Frames this far below sensitivity are never detected (the BER there is
/// over 10 %).
inline constexpr double kDetectMarginDb = 6.0;
/// The channel filter's rejection of a signal on the next channel.
inline constexpr double kAdjacentRejectionDb = 50.0;
/// Below this the noise's bit errors are not drawn (a frame of 600 bits then
/// fails once in 10^9).
inline constexpr double kNegligibleBer = 1e-12;
/// An FSK receiver follows a sender whose deviation is within this share of
/// its own.
inline constexpr double kDeviationTolerance = 0.3;

/// The receiver's sensitivity: the level at which one bit in a thousand is
/// wrong (the data sheet's criterion).
[[nodiscard]] double sensitivity_dbm(double bit_rate);
/// Bit error rate of a signal at `rx_dbm` against a receiver of sensitivity
/// `sensitivity_dbm`, with `interference_mw` of other signals in its channel
/// filter (adjacent channels) on top of its own noise: non-coherent FSK,
/// 0.5 exp(-x / 2), with x the signal to noise and interference ratio scaled
/// so that the BER is 1e-3 at sensitivity.
[[nodiscard]] double bit_error_rate(double rx_dbm, double sensitivity_dbm,
                                    double interference_mw = 0);
/// Free-space loss 20 log10(4 pi d f / c), never below 0 dB.
[[nodiscard]] double free_space_loss_db(double distance_m, double carrier_hz);
/// What a frame loses on the link: its path loss, or free space over its distance.
[[nodiscard]] double path_loss_db(const LinkParams &l, double carrier_hz);
/// (preamble + sync + bytes) bits / bit rate.
[[nodiscard]] Time airtime_of(const AirFrame &f);
/// Carriers closer than this (given both deviations) are the same channel.
[[nodiscard]] double carrier_tolerance_hz(double dev_a, double dev_b);
/// What a carrier offset costs a receiver tuned to `s` (dB off the signal
/// for its bit errors), or +infinity when it cannot demodulate the frame at
/// all. Without a channel filter given: 0 within carrier_tolerance_hz, else
/// infinity. With one: a carrier outside the filter's passband is lost; the
/// AFC pulls the receiver up to afc_range_hz onto it; an FSK frame whose
/// residual offset reaches the deviation is lost (both tones on one side of
/// the slicer), and below that the eye narrows by 20 log10(dev / (dev -
/// residual)); the part of the signal (deviation + bit rate / 2 each side)
/// beyond the filter's edge costs up to 20 dB more, in proportion.
[[nodiscard]] double offset_penalty_db(const AirFrame &f, const RxSetting &s);
/// Whether a receiver tuned to `s` can demodulate a frame sent as `f`
/// (carrier, rate, modulation, deviation, line coding, sync word); the
/// preamble and the link budget are judged apart.
[[nodiscard]] bool demodulates(const AirFrame &f, const RxSetting &s);
/// The packet fields are whitened or Manchester-coded otherwise than the
/// receiver undoes them: it finds the sync word but reads scrambled bytes.
[[nodiscard]] bool field_coding_differs(const AirFrame &f, const RxSetting &s);

[[nodiscard]] double dbm_to_mw(double dbm);

/// splitmix64: the next number of the sequence `s`.
std::uint64_t splitmix(std::uint64_t &s);
/// FNV-1a of a name (a link's seed from its two ends).
[[nodiscard]] std::uint64_t fnv1a(const std::string &s);
/// A uniform number in [0, 1) from the sequence `s`.
double uniform(std::uint64_t &s);

}  // namespace sim::link_budget
