/// Traffic through virtual bridges, and what became of every byte of it.
///
/// A `Traffic` puts bursts on the boards' USART1 inputs, runs the world and
/// follows each burst from its sender's line over the air to every other
/// board's line. A byte that did not come out somewhere is lost, and every
/// loss gets a cause from the air log (the frame's fate at that receiver and
/// the frames that overlapped it) and from the chips' receive intervals:
///
///   - collision_blind: the frame met another one that started within the
///     blind window of it (neither sender could hear the other yet), or the
///     receiver itself started sending within that window;
///   - collision: it met a frame that started earlier or later than that
///     (a sender talked over a frame it should have heard);
///   - receiver_sending: the receiver was sending, having started outside the
///     blind window;
///   - jammed: it met an unmodulated carrier;
///   - deaf: the receiver was not in receive and not sending (reading a
///     packet out, or not re-armed), and no frame that began before this one
///     overlapped it (a receiver that followed such a frame is taken out of
///     receive by its end: that is a collision, in or out of the window);
///   - not_written: the receiver got it but never wrote it out;
///   - not_sent: no frame carried the bytes (dropped before the air, or lost
///     to the sender's UART);
///   - any other fate of the air log (crc_error, lost, too_weak, ...).
///
/// Frames of the reliable link (its own sync word) are read as the link lays
/// them out: a data frame's payload behind its header, every try of it (the
/// same sender, boot nonce and sequence number) carrying the first try's
/// bytes; acknowledgements, hellos and beacons carry none. A burst's bytes
/// are delivered at a receiver when any try of their frame came out there;
/// a try whose bytes had come out there before counts as duplicated, and
/// bytes that come out behind later bytes of the same sender as reordered.
///
/// Each frame is placed in its sender's input stream (the bursts one after
/// the other): at the first run after the frame before that holds its bytes
/// and had come in before it went, so two bursts the bridge joined into one
/// packet still count as delivered. Bytes that come out but are not such a
/// run, in place, count as altered. A burst of which some bytes came out at a
/// receiver and others not counts as partial there. The deaf time of every good packet (its end on
/// the air until the receiver is back in receive) and the blind window of
/// every transmission with a channel check before it (the last
/// GET_MODEM_STATUS command frame, or the end of the last FRR_A_READ's
/// command byte, until the frame's first bit) are measured
/// along the way (the link's answers, sent with no channel check, have
/// none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/board/world.h"
#include "sim/kernel.h"

namespace sim::traffic {

using Bytes = std::vector<std::uint8_t>;

/// Bytes given to one board's USART1, back to back, the first one starting no
/// earlier than `at`.
struct Burst {
    unsigned board = 0;
    Time at = 0;
    Bytes bytes;
};

/// Random traffic from every board: a burst of min_bytes..max_bytes random
/// bytes, `quiet` of silence after it, then a random pause (exponential, mean
/// `mean_pause`), again and again. Each board starts at a random moment of
/// its first pause.
struct RandomTraffic {
    unsigned bursts_per_board = 100;
    std::size_t min_bytes = 1;
    std::size_t max_bytes = 63;
    Time quiet = 40 * kMs;
    Time mean_pause = 200 * kMs;
    std::uint64_t seed = 1;
};

std::vector<Burst> random_traffic(unsigned boards, Time start, const RandomTraffic &o);

/// Random bytes (a burst's content), from `seed`.
Bytes random_bytes(std::size_t n, std::uint64_t seed);

/// One loss: `bytes` of burst `burst` that did not come out at `receiver`.
struct Loss {
    std::size_t burst = 0;
    unsigned receiver = 0;
    std::size_t bytes = 0;
    std::string cause;
    Time at = 0;  ///< start of the frame that carried them (0: none did)
    std::string detail;
};

struct Report {
    std::size_t bursts = 0;
    std::size_t expected_bytes = 0;  ///< every burst's bytes, once per receiver
    std::size_t delivered_bytes = 0;
    std::size_t lost_bytes = 0;
    std::size_t altered_bytes = 0;  ///< out on a UART, but not a burst's bytes in place
    /// out on a UART again: another try of a frame whose bytes came out there before
    std::size_t duplicated_bytes = 0;
    /// out on a UART after bytes of the same sender that came in later
    std::size_t reordered_bytes = 0;
    std::size_t partial_bursts = 0;  ///< (burst, receiver) pairs with only some bytes out
    std::size_t frames = 0;          ///< packets the bridges put on the air
    std::vector<Loss> losses;
    std::map<std::string, std::size_t> lost_by_cause;  ///< bytes per cause
    std::vector<Time> deaf;  ///< per good packet: its end on the air -> receiver in RX again
    std::size_t never_rx_again = 0;   ///< good packets after which the receiver never listened
    std::vector<Time> blind;          ///< per transmission with a channel check: check -> first bit
    std::uint64_t uart_overruns = 0;  ///< bytes the boards' USART1 lost to overrun

    [[nodiscard]] double loss_ratio() const;
    /// Several lines: totals, the losses by cause, deaf time and blind window.
    [[nodiscard]] std::string summary() const;
};

/// p-th percentile (0..100) of `v`, 0 if empty.
Time percentile(std::vector<Time> v, double p);

class Traffic {
  public:
    struct Options {
        /// Frames that start within this of each other are taken as a
        /// collision neither sender could avoid: the bridges' blind window
        /// at 500 kbit/s (channel check to first bit, 0.183 ms, the RSSI
        /// averaging 8 us more), rounded up.
        Time blind_window = 200 * kUs;
    };

    /// Watches `world` from now on (bytes and frames before are not counted):
    /// it follows every board's output and every frame as they come, so it
    /// needs none of the world's bounded records to reach back.
    explicit Traffic(board::World &world);
    Traffic(board::World &world, Options o);
    ~Traffic();
    Traffic(const Traffic &) = delete;
    Traffic &operator=(const Traffic &) = delete;

    /// Queues the bursts on the boards' inputs (in the order given per board).
    void add(const std::vector<Burst> &bursts);
    void add(const Burst &burst);
    /// Runs the world until `t`, keeping the receive intervals and channel
    /// checks the chips would otherwise forget.
    void run_until(Time t);
    void run_for(Time dt) { run_until(world_.now() + dt); }
    /// Time the last queued byte has gone.
    [[nodiscard]] Time last_input() const { return last_input_; }

    [[nodiscard]] Report report() const;
    [[nodiscard]] const std::vector<Burst> &bursts() const { return bursts_; }

  private:
    struct Sent {
        Burst burst;
        Time first = 0, last = 0;  ///< first and last byte's stop bit on the line
    };
    void harvest();

    board::World &world_;
    Options o_;
    std::vector<Burst> bursts_;
    std::vector<Sent> sent_;
    /// The frame log as this follower saw it: frames that could still
    /// overlap later ones when it began (not counted), then every frame since.
    [[nodiscard]] std::vector<AirLogEntry> frame_log(std::size_t &first_counted) const;

    std::size_t first_frame_ = 0;                 ///< id of the last frame before it began
    std::vector<AirLogEntry> before_;             ///< frames then still able to overlap
    std::map<Air::FrameId, AirLogEntry> frames_;  ///< frames since, once decided
    Air::ListenerId listener_ = 0;
    std::vector<Bytes> out_;  ///< per board: what it wrote out since
    std::vector<board::Board::HookId> out_hooks_;
    std::vector<std::uint64_t> lost0_;
    std::vector<std::map<Time, Time>> rx_;      ///< per board: receive intervals, start -> end
    std::vector<std::vector<Time>> checks_;     ///< per board: channel check times
    std::vector<std::vector<Time>> tx_starts_;  ///< per board: START_TX frame ends
    Time last_input_ = 0;
};

}  // namespace sim::traffic
