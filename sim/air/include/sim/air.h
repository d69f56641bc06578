/// The simulated air between virtual radios: frames with their start time,
/// airtime, carrier, bit rate, deviation, sync word, power and bytes; per-link
/// path loss, loss probability and bit errors from a seeded PRNG; collisions
/// with a capture ratio; a frame log that tests and tools read.
///
/// Every node lives on its own kernel; several boards run in lockstep and
/// their clocks are comparable. A frame's fate at a receiver is decided at
/// frame end + kDecisionDelay on the receiver's kernel, so boards must never
/// run more than kDecisionDelay apart: by then every frame that started
/// before the frame's end is known to the air, whichever board sent it.
///
/// Link budget: received power = transmit power - path loss (free space at
/// the carrier from the link's distance, or the given path loss). The
/// sensitivity (bit error rate 1e-3) is -110 dBm at 9.6 kbit/s rising 10 dB
/// per decade of bit rate (sensitivity_dbm()); bit errors grow smoothly as the
/// signal nears and passes it (bit_error_rate()), a signal on the next channel
/// adds to the noise, and frames more than kDetectMarginDb below it are never
/// detected.
/// Overlapping frames on the same carrier at a receiver collide: a frame
/// survives only if it is at least kCaptureDb stronger than every frame that
/// overlaps it there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/air_frame.h"
#include "sim/interference.h"
#include "sim/kernel.h"
#include "sim/link_budget.h"
#include "sim/record.h"

namespace sim {

class Air;

/// A radio on the air (the Si4438 model is one). A node leaves the air it
/// joined when it is destroyed; an air that goes first lets its nodes go.
class AirNode {
  public:
    AirNode() = default;
    AirNode(const AirNode &) = delete;
    AirNode &operator=(const AirNode &) = delete;
    virtual ~AirNode();
    /// The medium this node has joined, if any.
    [[nodiscard]] Air *air() const { return joined_; }
    /// The kernel this node's board runs on.
    virtual Kernel &air_kernel() = 0;
    /// If the node listened without a break from `start` to `end` and still
    /// does, the setting it listened with.
    virtual std::optional<RxSetting> listening_through(Time start, Time end) const = 0;
    /// A frame reached the node's demodulator (possibly with bit errors);
    /// returns its fate there: "received", "crc_error" or "invalid".
    virtual std::string on_air_frame(const AirFrame &f, const std::vector<std::uint8_t> &bytes,
                                     double rssi_dbm) = 0;

  private:
    friend class Air;
    Air *joined_ = nullptr;
};

class Air {
  public:
    using FrameId = std::uint64_t;

    explicit Air(std::uint64_t seed = 1);
    ~Air();
    Air(const Air &) = delete;
    Air &operator=(const Air &) = delete;

    void set_default_link(LinkParams p);
    /// Both directions between a and b.
    void set_link(const std::string &a, const std::string &b, LinkParams p);
    [[nodiscard]] LinkParams link(const std::string &from, const std::string &to) const;

    /// When a frame's fate is decided at a receiver: this long after its end
    /// (kDecisionDelay unless set). Zero when every frame is known to the air
    /// a lockstep quantum before its first bit (radios that announce their
    /// frames at the start of the tune, see World): the receiver then takes
    /// the packet in at the frame's end, as the chip does.
    void set_decision_delay(Time d) { decision_delay_ = d; }
    [[nodiscard]] Time decision_delay() const { return decision_delay_; }

    void join(AirNode &node, std::string name);
    /// Pending decisions for the node are dropped.
    void leave(AirNode &node);

    /// A node starts an emission at f.start: its own kernel's now, or later
    /// (a radio announces its frame when its transmitter begins to tune, so
    /// that boards running up to a quantum ahead know of it from its first
    /// bit on). Returns the frame's id for end_transmission(); stopped before
    /// its start, the frame is withdrawn (aborted, no airtime).
    FrameId transmit(AirNode &from, AirFrame f);
    /// The transmitter stopped at `t`: the end of a CW emission, or a packet
    /// cut short (receivers then see it "aborted").
    void end_transmission(FrameId id, Time t);
    /// The transmitter's bytes changed before the frame's first bit (its
    /// FIFO was written while it tuned): the frame carries `bytes` and lasts
    /// `airtime`, and its fates are decided at its new end.
    void amend(FrameId id, std::vector<std::uint8_t> bytes, Time airtime);
    /// A frame as from a remote transmitter that is not a node. It starts at
    /// f.start, or at at.now() if that is later.
    FrameId inject(const AirFrame &f, Kernel &at);

    /// Strongest signal (dBm) on the air at `receiver` at time t on the
    /// channel of a receiver tuned to `carrier_hz` with `rx_deviation_hz`;
    /// -infinity if none.
    [[nodiscard]] double signal_dbm(const std::string &receiver, Time t, double carrier_hz,
                                    double rx_deviation_hz) const;

    /// Mean power (mW) a receiver tuned with `s` takes in at `receiver` over
    /// [from, to): emissions in its channel in full, those on the next
    /// channel less the channel filter's rejection, each for the share of
    /// the interval it is on the air. At from == to, the power at that instant.
    [[nodiscard]] double mean_power_mw(const std::string &receiver, const RxSetting &s, Time from,
                                       Time to) const;

    /// Boards in lockstep whose quanta may run side by side, on several
    /// threads (the world does this around each quantum). The air then
    /// behaves as if the nodes ran their quanta one after the other in the
    /// order they joined: from hold() on, every change a node makes (a frame
    /// it starts or ends, a frame injected on its kernel, a fate decided at
    /// it) waits in the node's own queue until done() says its quantum is
    /// over; the queues are carried out in join order, each as soon as every
    /// node before it is done. A node that reads the air (its received
    /// power, a frame's fate) first waits until the queues of the nodes
    /// before it are carried out, and sees none of the nodes after it. The
    /// decisions a frame needs at other nodes go on their kernels at
    /// commit(), which ends the quantum (every decision falls in a later
    /// quantum). So a run is the same, byte for byte, however its nodes were
    /// spread over threads, and the same as one thread running them in
    /// turn. A frame's id is provisional until its queue is carried out
    /// (end_transmission takes either). Log hooks run where a queue is
    /// carried out, one at a time. Outside hold() the air acts at once.
    /// `running`: the nodes whose quanta run now; any other node counts as
    /// done from the start.
    void hold(const std::vector<const AirNode *> &running);
    /// Node `n`'s quantum is over (called from the thread that ran it).
    void done(const AirNode &n);
    void commit();
    [[nodiscard]] bool held() const { return held_; }

    /// The frame record: the latest log_keep() frames, each under its index
    /// in the whole run (id - 1), decided or not; size() counts every frame.
    /// A reader that needs more follows the frames with a log listener.
    [[nodiscard]] const Record<AirLogEntry> &log() const { return log_; }
    /// Frames log() holds at most (default kLogKeep). Frames that leave it
    /// while the air still needs them (undecided, or able to overlap a frame
    /// still to be judged) are kept aside until it no longer does.
    void set_log_keep(std::size_t frames);
    static constexpr std::size_t kLogKeep = 1024;
    /// Called when a frame's fate is known at every receiver (the world's
    /// hook; replaces the one before).
    void on_log(std::function<void(const AirLogEntry &)> cb) { on_log_ = std::move(cb); }
    /// Further hooks called like on_log's, after it, in the order added (not
    /// to be added or removed from inside a hook).
    using ListenerId = std::uint64_t;
    ListenerId add_log_listener(std::function<void(const AirLogEntry &)> cb) {
        listeners_.emplace_back(++last_listener_, std::move(cb));
        return last_listener_;
    }
    void remove_log_listener(ListenerId id) {
        std::erase_if(listeners_, [id](const auto &l) { return l.first == id; });
    }

    /// The link budget's rules (sim/link_budget.h), as the air applies them.
    [[nodiscard]] static double sensitivity_dbm(double bit_rate) {
        return link_budget::sensitivity_dbm(bit_rate);
    }
    [[nodiscard]] static double bit_error_rate(double rx_dbm, double sensitivity_dbm,
                                               double interference_mw = 0) {
        return link_budget::bit_error_rate(rx_dbm, sensitivity_dbm, interference_mw);
    }
    /// Power (mW) of adjacent-channel emissions a receiver tuned with `s`
    /// takes in at `receiver` between `from` and `to` (its channel filter's
    /// rejection applied), the emission `except` left out.
    [[nodiscard]] double adjacent_interference_mw(const std::string &receiver, const RxSetting &s,
                                                  Time from, Time to, FrameId except = 0) const;
    [[nodiscard]] static double free_space_loss_db(double distance_m, double carrier_hz) {
        return link_budget::free_space_loss_db(distance_m, carrier_hz);
    }
    [[nodiscard]] static Time airtime_of(const AirFrame &f) { return link_budget::airtime_of(f); }
    [[nodiscard]] static double carrier_tolerance_hz(double dev_a, double dev_b) {
        return link_budget::carrier_tolerance_hz(dev_a, dev_b);
    }

    static constexpr Time kDecisionDelay = 100 * kUs;
    static constexpr double kCaptureDb = interference::kCaptureDb;
    static constexpr double kRateTolerance = link_budget::kRateTolerance;
    static constexpr double kCarrierMarginHz = link_budget::kCarrierMarginHz;
    static constexpr double kDetectMarginDb = link_budget::kDetectMarginDb;
    static constexpr double kAdjacentRejectionDb = link_budget::kAdjacentRejectionDb;
    static constexpr double kNegligibleBer = link_budget::kNegligibleBer;
    static constexpr double kDeviationTolerance = link_budget::kDeviationTolerance;
    [[nodiscard]] static bool demodulates(const AirFrame &f, const RxSetting &s) {
        return link_budget::demodulates(f, s);
    }
    [[nodiscard]] static bool field_coding_differs(const AirFrame &f, const RxSetting &s) {
        return link_budget::field_coding_differs(f, s);
    }

  private:
    /// A change a node made while the air was held.
    struct Change {
        enum class Kind { kTransmit, kInject, kEnd, kAmend, kDecided } kind;
        AirFrame frame;  ///< kTransmit, kInject
        FrameId id = 0;  ///< kTransmit, kInject: provisional; kEnd, kAmend: as the node holds it
        /// kEnd: when it stopped; kAmend: the new airtime; kTransmit: how
        /// far ahead of its start the frame was announced.
        Time t = 0;
        std::uint64_t key = 0;  ///< kDecided: the pending decision
        AirDelivery delivery;   ///< kDecided
    };
    struct Node {
        AirNode *node = nullptr;
        std::string name;
        Kernel *kernel = nullptr;
        std::uint64_t tag = 0;  ///< for provisional ids
        std::vector<Change> queue;
        std::uint64_t next_provisional = 0;
        /// Provisional ids of this node's frames still on the air, with their real ids.
        std::vector<std::pair<FrameId, FrameId>> provisional;
    };
    static constexpr FrameId kProvisional = FrameId{1} << 63;
    Node *node_of(const AirNode *n);
    Node *node_of(const Kernel *k);
    FrameId provisional_id(Node &n);
    void apply(Node *n, Change &c);
    /// Carries out the queues of the nodes done, in join order (lock held).
    void apply_done();
    /// While held: waits until the queues of the nodes that joined before
    /// `receiver` are carried out.
    void wait_turn(const std::string &receiver) const;
    void wait_turn(const AirNode *receiver) const;
    Node *owner_of(FrameId provisional);
    /// The frame `id` names (a provisional id resolved, dropped from its
    /// owner's list when `last_use`), or 0 when the record no longer holds it.
    FrameId known_frame(FrameId id, bool last_use);
    void end_now(FrameId id, Time t);
    void amend_now(FrameId id, std::vector<std::uint8_t> bytes, Time airtime);
    /// A decision to put on a node's kernel at commit().
    struct Due {
        std::size_t node;
        Time t;
        std::uint64_t key;
    };
    struct Pending {
        FrameId frame;
        AirNode *node;
        Kernel *kernel;
        Kernel::EventId event;
    };

    FrameId add_frame(AirFrame f, AirNode *from);
    /// The frame `id`, in the record or kept aside.
    AirLogEntry &entry(FrameId id);
    [[nodiscard]] const AirLogEntry &entry(FrameId id) const;
    /// Whether the air may still need frame `g` (see set_log_keep).
    [[nodiscard]] bool needed(const AirLogEntry &g) const;
    /// The oldest present of the nodes: while held, as it was at hold().
    [[nodiscard]] Time nodes_now() const;
    /// Frames leave the record beyond its window (aside if still needed);
    /// the frames kept aside and the stopped carriers that can no longer
    /// matter are let go. Only where no node reads the air.
    void forget_settled();
    void decide(std::uint64_t pending_key, const AirNode *receiver);
    AirDelivery evaluate(const AirLogEntry &e, const Node &rx);
    [[nodiscard]] double rx_power(const AirFrame &f, const std::string &receiver) const;
    [[nodiscard]] Time frame_end(const AirLogEntry &e) const;
    [[nodiscard]] std::set<FrameId> overlapping(Time from, Time to) const;
    std::uint64_t &rng_state(const std::string &from, const std::string &to);
    double uniform(std::uint64_t &state);
    void finish_if_done(FrameId id);

    std::uint64_t seed_;
    LinkParams default_link_;
    std::map<std::pair<std::string, std::string>, LinkParams> links_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> rng_;
    std::vector<Node> nodes_;
    std::uint64_t next_tag_ = 0;
    bool held_ = false;
    std::vector<char> finished_;           ///< per node, while held: its quantum is over
    std::atomic<std::size_t> applied_{0};  ///< nodes whose queues are carried out
    std::mutex apply_mutex_;
    std::vector<Due> due_;
    std::vector<Change> loose_;  ///< changes of no node while held
    /// Trimmed by forget_settled() to log_keep_, only where no node reads it.
    Record<AirLogEntry> log_{std::numeric_limits<std::size_t>::max()};
    std::size_t log_keep_ = kLogKeep;
    std::map<FrameId, AirLogEntry> aside_;  ///< out of log_, still needed
    /// Per frame not yet done: decisions not yet made (+1 while emitting).
    std::map<FrameId, unsigned> outstanding_;
    Time held_now_ = 0;  ///< nodes_now() at hold()
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_pending_ = 1;
    Time longest_airtime_ = 0;
    Time longest_lead_ = 0;
    Time decision_delay_ =
        kDecisionDelay;              ///< how far ahead of its start a frame was announced, at most
    std::vector<FrameId> carriers_;  ///< CW and open-ended emissions, open or stopped
    std::function<void(const AirLogEntry &)> on_log_;
    std::vector<std::pair<ListenerId, std::function<void(const AirLogEntry &)>>> listeners_;
    ListenerId last_listener_ = 0;
};

}  // namespace sim
