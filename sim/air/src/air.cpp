#include "sim/air.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <utility>

#include "sim/spin.h"

namespace sim {

namespace {

constexpr double kSpeedOfLight = 299'792'458.0;
constexpr double kPi = 3.14159265358979323846;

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

Time saturating_end(Time start, Time airtime) {
    return airtime >= kNever - start ? kNever : start + airtime;
}

}  // namespace

AirNode::~AirNode() {
    if (joined_ != nullptr) {
        joined_->leave(*this);
    }
}

Air::Air(std::uint64_t seed) : seed_(seed) {}

AirLogEntry &Air::entry(FrameId id) {
    return const_cast<AirLogEntry &>(std::as_const(*this).entry(id));
}

const AirLogEntry &Air::entry(FrameId id) const {
    if (const AirLogEntry *e = id != 0 ? log_.find(id - 1) : nullptr) {
        return *e;
    }
    return aside_.at(id);
}

Time Air::nodes_now() const {
    if (held_) {
        return held_now_;
    }
    Time now = kNever;
    for (const Node &n : nodes_) {
        now = std::min(now, n.kernel->now());
    }
    return now;
}

bool Air::needed(const AirLogEntry &g) const {
    if (outstanding_.contains(g.id)) {
        return true;
    }
    const Time end = frame_end(g);
    if (end == kNever || nodes_.empty()) {
        return true;
    }
    // Every question the air is asked reaches back from a node's present by
    // at most a frame's airtime, its lead and the decision delay (the frames
    // that overlap one being judged, the RSSI's averaging window); boards in
    // lockstep are within a quantum of each other. A second more, to spare.
    return end + longest_airtime_ + longest_lead_ + 3 * kDecisionDelay + kSec >= nodes_now();
}

void Air::set_log_keep(std::size_t frames) {
    log_keep_ = std::max<std::size_t>(1, frames);
    if (!held_) {
        forget_settled();
    }
}

void Air::forget_settled() {
    while (log_.size() - log_.first() > log_keep_) {
        AirLogEntry e = log_.pop_front();
        const FrameId id = e.id;
        if (needed(e)) {
            aside_.emplace(id, std::move(e));
        } else {
            std::erase(carriers_, id);
        }
    }
    std::erase_if(carriers_, [this](FrameId id) {
        const bool held = id > log_.first() || aside_.contains(id);
        return !held || !needed(entry(id));
    });
    std::erase_if(aside_, [this](const auto &kv) { return !needed(kv.second); });
}

Air::~Air() {
    for (const auto &[key, p] : pending_) {
        p.kernel->cancel(p.event);
    }
    pending_.clear();
    for (const Node &n : nodes_) {
        n.node->joined_ = nullptr;
    }
}

void Air::set_default_link(LinkParams p) {
    default_link_ = p;
}

void Air::set_link(const std::string &a, const std::string &b, LinkParams p) {
    links_[{a, b}] = p;
    links_[{b, a}] = p;
}

LinkParams Air::link(const std::string &from, const std::string &to) const {
    const auto it = links_.find({from, to});
    return it == links_.end() ? default_link_ : it->second;
}

void Air::join(AirNode &node, std::string name) {
    if (node.joined_ != nullptr) {
        node.joined_->leave(node);
    }
    Node n;
    n.node = &node;
    n.name = std::move(name);
    n.kernel = &node.air_kernel();
    n.tag = next_tag_++;
    nodes_.push_back(std::move(n));
    node.joined_ = this;
}

Air::Node *Air::node_of(const AirNode *n) {
    for (Node &x : nodes_) {
        if (x.node == n) {
            return &x;
        }
    }
    return nullptr;
}

Air::Node *Air::node_of(const Kernel *k) {
    for (Node &x : nodes_) {
        if (x.kernel == k) {
            return &x;
        }
    }
    return nullptr;
}

Air::FrameId Air::provisional_id(Node &n) {
    constexpr FrameId kSeqMask = (FrameId{1} << 40) - 1;
    return kProvisional | (n.tag << 40) | (n.next_provisional++ & kSeqMask);
}

void Air::hold(const std::vector<const AirNode *> &running) {
    finished_.assign(nodes_.size(), 1);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (std::find(running.begin(), running.end(), nodes_[i].node) != running.end()) {
            finished_[i] = 0;
        }
    }
    applied_.store(0, std::memory_order_relaxed);
    held_now_ = nodes_now();
    held_ = true;
}

void Air::done(const AirNode &n) {
    if (!held_) {
        return;
    }
    const std::lock_guard<std::mutex> lock(apply_mutex_);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].node == &n) {
            finished_[i] = 1;
        }
    }
    apply_done();
}

void Air::apply_done() {
    std::size_t i = applied_.load(std::memory_order_relaxed);
    for (; i < nodes_.size() && finished_[i] != 0; ++i) {
        std::vector<Change> queue = std::move(nodes_[i].queue);
        nodes_[i].queue.clear();
        for (Change &c : queue) {
            apply(&nodes_[i], c);
        }
        applied_.store(i + 1, std::memory_order_release);
    }
    applied_.notify_all();
}

void Air::wait_turn(const std::string &receiver) const {
    if (!held_) {
        return;
    }
    for (const Node &n : nodes_) {
        if (n.name == receiver) {
            wait_turn(n.node);
            return;
        }
    }
}

void Air::wait_turn(const AirNode *receiver) const {
    if (!held_) {
        return;
    }
    std::size_t index = 0;
    while (index < nodes_.size() && nodes_[index].node != receiver) {
        ++index;
    }
    if (index == nodes_.size()) {
        return;
    }
    // The nodes before this one finish their quanta on other threads; their
    // changes are what a run one node after the other would show here.
    constexpr int kSpins = 2000;
    for (int i = 0; i < kSpins; ++i) {
        if (applied_.load(std::memory_order_acquire) >= index) {
            return;
        }
        relax();
    }
    for (std::size_t a = applied_.load(std::memory_order_acquire); a < index;
         a = applied_.load(std::memory_order_acquire)) {
        applied_.wait(a, std::memory_order_acquire);
    }
}

void Air::commit() {
    {
        const std::lock_guard<std::mutex> lock(apply_mutex_);
        std::fill(finished_.begin(), finished_.end(), 1);
        apply_done();
        std::vector<Change> loose = std::move(loose_);
        loose_.clear();
        for (Change &c : loose) {
            apply(nullptr, c);
        }
        held_ = false;
    }
    // Every decision falls after this quantum (a frame is announced at the
    // latest at its start and lasts longer than a quantum; a receiver takes
    // it in at its end, or a decision delay after), so it goes on its
    // kernel now, while no node runs.
    std::vector<Due> due = std::move(due_);
    due_.clear();
    for (const Due &d : due) {
        const auto it = pending_.find(d.key);
        if (it != pending_.end() && d.node < nodes_.size()) {
            // (A decision moved by an amended frame replaces the one before.)
            nodes_[d.node].kernel->cancel(it->second.event);
            const std::uint64_t key = d.key;
            const AirNode *rx = nodes_[d.node].node;
            it->second.event =
                nodes_[d.node].kernel->at(d.t, [this, key, rx]() { decide(key, rx); });
        }
    }
    forget_settled();
}

void Air::apply(Node *n, Change &c) {
    // A node keeps only the id of its latest frame; a few more, to spare.
    constexpr std::size_t kKeepProvisional = 8;
    switch (c.kind) {
        case Change::Kind::kAmend:
            amend_now(c.id, std::move(c.frame.bytes), c.t);
            break;
        case Change::Kind::kTransmit:
            longest_lead_ = std::max(longest_lead_, c.t);
            [[fallthrough]];
        case Change::Kind::kInject: {
            const FrameId real =
                add_frame(std::move(c.frame),
                          c.kind == Change::Kind::kTransmit && n != nullptr ? n->node : nullptr);
            if (n != nullptr) {
                if (n->provisional.size() >= kKeepProvisional) {
                    n->provisional.erase(n->provisional.begin());
                }
                n->provisional.emplace_back(c.id, real);
            }
            break;
        }
        case Change::Kind::kEnd:
            end_now(c.id, c.t);
            break;
        case Change::Kind::kDecided: {
            const auto it = pending_.find(c.key);
            if (it == pending_.end()) {
                break;
            }
            const FrameId id = it->second.frame;
            pending_.erase(it);
            entry(id).deliveries.push_back(std::move(c.delivery));
            --outstanding_.at(id);
            finish_if_done(id);
            break;
        }
    }
}

void Air::leave(AirNode &node) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.node == &node) {
            const FrameId id = it->second.frame;
            it->second.kernel->cancel(it->second.event);
            it = pending_.erase(it);
            if (const auto o = outstanding_.find(id); o != outstanding_.end()) {
                --o->second;
            }
            finish_if_done(id);
        } else {
            ++it;
        }
    }
    std::erase_if(nodes_, [&](const Node &n) { return n.node == &node; });
    if (node.joined_ == this) {
        node.joined_ = nullptr;
    }
}

double Air::sensitivity_dbm(double bit_rate) {
    if (bit_rate <= 0) {
        return std::numeric_limits<double>::infinity();
    }
    return -110.0 + 10.0 * std::log10(bit_rate / 9600.0);
}

namespace {
double dbm_to_mw(double dbm) {
    return std::pow(10.0, dbm / 10.0);
}
// Signal to noise (as Eb/N0) at sensitivity: 0.5 exp(-x / 2) = 1e-3 gives
// x = -2 ln(0.002).
constexpr double kSnrAtSensitivity = 12.429216196844383;
}  // namespace

double Air::bit_error_rate(double rx_dbm, double sensitivity_dbm, double interference_mw) {
    // The receiver's own noise, in the units where the signal at
    // sensitivity is kSnrAtSensitivity times it.
    const double noise_mw = dbm_to_mw(sensitivity_dbm) / kSnrAtSensitivity;
    const double x = dbm_to_mw(rx_dbm) / (noise_mw + std::max(0.0, interference_mw));
    return 0.5 * std::exp(-x / 2.0);
}

double Air::adjacent_interference_mw(const std::string &receiver, const RxSetting &s, Time from,
                                     Time to, FrameId except) const {
    // The next channel: beyond the receiver's own channel by up to its
    // bandwidth (Carson: bit rate + 2 x deviation).
    const double bandwidth = s.bit_rate + 2.0 * s.deviation_hz;
    double mw = 0;
    for (const FrameId id : overlapping(from, to)) {
        const AirLogEntry &g = entry(id);
        if (id == except || g.frame.sender == receiver) {
            continue;
        }
        const double offset = std::abs(g.frame.carrier_hz - s.carrier_hz);
        const double own = carrier_tolerance_hz(g.frame.deviation_hz, s.deviation_hz);
        if (offset <= own || offset > own + bandwidth) {
            continue;
        }
        mw += dbm_to_mw(rx_power(g.frame, receiver) - kAdjacentRejectionDb);
    }
    return mw;
}

double Air::mean_power_mw(const std::string &receiver, const RxSetting &s, Time from,
                          Time to) const {
    wait_turn(receiver);
    const Time span = to > from ? to - from : 0;
    const double bandwidth = s.bit_rate + 2.0 * s.deviation_hz;
    double mw = 0;
    for (const FrameId id : overlapping(from, span == 0 ? from + 1 : to)) {
        const AirLogEntry &g = entry(id);
        if (g.frame.sender == receiver) {
            continue;
        }
        const double offset = std::abs(g.frame.carrier_hz - s.carrier_hz);
        const double own = carrier_tolerance_hz(g.frame.deviation_hz, s.deviation_hz);
        double p_dbm = rx_power(g.frame, receiver);
        if (offset > own + bandwidth) {
            continue;
        }
        if (offset > own) {
            p_dbm -= kAdjacentRejectionDb;
        }
        double share = 1.0;
        if (span != 0) {
            const Time on = std::min(frame_end(g), to) - std::max(g.frame.start, from);
            share = static_cast<double>(on) / static_cast<double>(span);
        }
        mw += share * dbm_to_mw(p_dbm);
    }
    return mw;
}

double Air::free_space_loss_db(double distance_m, double carrier_hz) {
    if (distance_m <= 0 || carrier_hz <= 0) {
        return 0;
    }
    return std::max(0.0, 20.0 * std::log10(4.0 * kPi * distance_m * carrier_hz / kSpeedOfLight));
}

Time Air::airtime_of(const AirFrame &f) {
    if (f.bit_rate <= 0) {
        return kNever;
    }
    const double bits = f.preamble_bits + 8.0 * (f.sync.size() + f.bytes.size());
    return static_cast<Time>(std::llround(bits * 1e9 / f.bit_rate));
}

double Air::carrier_tolerance_hz(double dev_a, double dev_b) {
    return std::max(dev_a, dev_b) + kCarrierMarginHz;
}

bool Air::demodulates(const AirFrame &f, const RxSetting &s) {
    const double tol = carrier_tolerance_hz(f.deviation_hz, s.deviation_hz);
    if (std::abs(f.carrier_hz - s.carrier_hz) > tol || s.bit_rate <= 0 ||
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

bool Air::field_coding_differs(const AirFrame &f, const RxSetting &s) {
    return (f.manchester >> 1U) != (s.manchester >> 1U) || f.whitening != s.whitening;
}

Time Air::frame_end(const AirLogEntry &e) const {
    return saturating_end(e.frame.start, e.frame.airtime);
}

double Air::rx_power(const AirFrame &f, const std::string &receiver) const {
    const LinkParams l = link(f.sender, receiver);
    const double loss =
        l.path_loss_db >= 0 ? l.path_loss_db : free_space_loss_db(l.distance_m, f.carrier_hz);
    return f.power_dbm - loss;
}

std::uint64_t &Air::rng_state(const std::string &from, const std::string &to) {
    const auto key = std::make_pair(from, to);
    auto it = rng_.find(key);
    if (it == rng_.end()) {
        std::string tag = from;
        tag.push_back('\x1f');
        tag += to;
        it = rng_.emplace(key, seed_ ^ fnv1a(tag)).first;
    }
    return it->second;
}

double Air::uniform(std::uint64_t &state) {
    return static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53;
}

Air::FrameId Air::transmit(AirNode &from, AirFrame f) {
    if (f.sender.empty()) {
        for (const Node &n : nodes_) {
            if (n.node == &from) {
                f.sender = n.name;
            }
        }
    }
    if (held_) {
        if (Node *n = node_of(&from)) {
            // How far ahead of its start it is announced, for overlapping().
            const Time now = from.air_kernel().now();
            const Time lead = f.start > now ? f.start - now : 0;
            const FrameId id = provisional_id(*n);
            n->queue.push_back(Change{Change::Kind::kTransmit, std::move(f), id, lead, 0, {}});
            return id;
        }
        const std::lock_guard<std::mutex> lock(apply_mutex_);
        loose_.push_back(Change{Change::Kind::kInject, std::move(f), 0, 0, 0, {}});
        return 0;
    }
    if (f.start > from.air_kernel().now()) {
        longest_lead_ = std::max(longest_lead_, f.start - from.air_kernel().now());
    }
    return add_frame(std::move(f), &from);
}

Air::FrameId Air::inject(const AirFrame &f, Kernel &at) {
    AirFrame g = f;
    g.start = std::max(g.start, at.now());
    if (g.airtime == 0) {
        g.airtime = g.cw ? kNever : airtime_of(g);
    }
    if (held_) {
        if (Node *n = node_of(&at)) {
            const FrameId id = provisional_id(*n);
            n->queue.push_back(Change{Change::Kind::kInject, std::move(g), id, 0, 0, {}});
            return id;
        }
        const std::lock_guard<std::mutex> lock(apply_mutex_);
        loose_.push_back(Change{Change::Kind::kInject, std::move(g), 0, 0, 0, {}});
        return 0;
    }
    return add_frame(std::move(g), nullptr);
}

Air::FrameId Air::add_frame(AirFrame f, AirNode *from) {
    const FrameId id = log_.size() + 1;
    const bool cw = f.cw;
    const Time start = f.start;
    const Time end = saturating_end(f.start, f.airtime);
    if (!cw && end != kNever) {
        longest_airtime_ = std::max(longest_airtime_, f.airtime);
    }
    const std::string sender = f.sender;
    outstanding_[id] = 0;
    log_.push(AirLogEntry{std::move(f), {}, id, false});
    if (!held_) {
        forget_settled();  // (while held: at commit, where no node reads)
    }
    if (cw || end == kNever) {
        // A carrier: nobody decodes it. An open one's fate is known when the
        // transmitter stops.
        carriers_.push_back(id);
        outstanding_[id] = end == kNever ? 1 : 0;
        finish_if_done(id);
        return id;
    }
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node &n = nodes_[i];
        if (n.node == from || n.name == sender) {
            continue;
        }
        // Made here, where no node reads: the decision only looks it up.
        (void)rng_state(sender, n.name);
        const std::uint64_t key = next_pending_++;
        Kernel::EventId ev = 0;
        if (held_) {
            // The receiver may be running its quantum: its kernel takes the
            // decision at commit (it falls in a later quantum).
            due_.push_back(Due{i, end + decision_delay_, key});
        } else {
            ev = n.kernel->at(end + decision_delay_,
                              [this, key, rx = n.node]() { decide(key, rx); });
        }
        pending_.emplace(key, Pending{id, n.node, n.kernel, ev});
        ++outstanding_[id];
    }
    (void)start;
    finish_if_done(id);
    return id;
}

Air::Node *Air::owner_of(FrameId provisional) {
    const std::uint64_t tag = (provisional & ~kProvisional) >> 40;
    for (Node &n : nodes_) {
        if (n.tag == tag) {
            return &n;
        }
    }
    return nullptr;
}

void Air::end_transmission(FrameId id, Time t) {
    if (held_) {
        // The node that ends its own frame; queued there (or, with an id
        // of no node's, until commit).
        Node *owner = (id & kProvisional) != 0 ? owner_of(id) : nullptr;
        if (owner != nullptr) {
            owner->queue.push_back(Change{Change::Kind::kEnd, {}, id, t, 0, {}});
        } else {
            const std::lock_guard<std::mutex> lock(apply_mutex_);
            loose_.push_back(Change{Change::Kind::kEnd, {}, id, t, 0, {}});
        }
        return;
    }
    end_now(id, t);
}

Air::FrameId Air::known_frame(FrameId id, bool last_use) {
    if ((id & kProvisional) != 0) {
        Node *owner = owner_of(id);
        if (owner == nullptr) {
            return 0;
        }
        const auto it = std::find_if(owner->provisional.begin(), owner->provisional.end(),
                                     [id](const auto &p) { return p.first == id; });
        if (it == owner->provisional.end()) {
            return 0;
        }
        id = it->second;
        if (last_use) {
            owner->provisional.erase(it);
        }
    }
    if (id == 0 || id > log_.size() || (id <= log_.first() && !aside_.contains(id))) {
        return 0;
    }
    return id;
}

void Air::end_now(FrameId id, Time t) {
    id = known_frame(id, true);
    if (id == 0) {
        return;
    }
    AirLogEntry &e = entry(id);
    const Time end = frame_end(e);
    const Time stop = std::max(t, e.frame.start);
    const bool carrier = std::find(carriers_.begin(), carriers_.end(), id) != carriers_.end();
    if (carrier) {
        if (e.frame.airtime != kNever) {
            return;  // stopped already, or given a length when injected
        }
        e.frame.airtime = stop - e.frame.start;
        --outstanding_.at(id);
        finish_if_done(id);
        return;
    }
    if (stop < end) {
        // Cut short: receivers will not get it.
        e.aborted = true;
        e.frame.airtime = stop - e.frame.start;
    }
}

void Air::amend(FrameId id, std::vector<std::uint8_t> bytes, Time airtime) {
    if (held_) {
        Change c{Change::Kind::kAmend, {}, id, airtime, 0, {}};
        c.frame.bytes = std::move(bytes);
        Node *owner = (id & kProvisional) != 0 ? owner_of(id) : nullptr;
        if (owner != nullptr) {
            owner->queue.push_back(std::move(c));
        } else {
            const std::lock_guard<std::mutex> lock(apply_mutex_);
            loose_.push_back(std::move(c));
        }
        return;
    }
    amend_now(id, std::move(bytes), airtime);
}

void Air::amend_now(FrameId id, std::vector<std::uint8_t> bytes, Time airtime) {
    id = known_frame(id, false);
    if (id == 0) {
        return;
    }
    AirLogEntry &e = entry(id);
    if (e.frame.cw || e.aborted) {
        return;
    }
    e.frame.bytes = std::move(bytes);
    e.frame.airtime = airtime;
    longest_airtime_ = std::max(longest_airtime_, airtime);
    const Time end = saturating_end(e.frame.start, airtime);
    for (auto &[key, p] : pending_) {
        if (p.frame != id) {
            continue;
        }
        if (held_) {
            // Moved at commit, while the receiver's kernel is still.
            for (std::size_t i = 0; i < nodes_.size(); ++i) {
                if (nodes_[i].node == p.node) {
                    due_.push_back(Due{i, end + decision_delay_, key});
                }
            }
            continue;
        }
        p.kernel->cancel(p.event);
        const std::uint64_t k = key;
        const AirNode *rx = p.node;
        p.event = p.kernel->at(end + decision_delay_, [this, k, rx]() { decide(k, rx); });
    }
}

void Air::finish_if_done(FrameId id) {
    const auto it = outstanding_.find(id);
    if (it == outstanding_.end() || it->second != 0) {
        return;
    }
    outstanding_.erase(it);
    const AirLogEntry *e = id != 0 ? log_.find(id - 1) : nullptr;
    if (e == nullptr) {
        const auto aside = aside_.find(id);
        if (aside == aside_.end()) {
            return;  // (cannot happen: a frame not done is needed, so held)
        }
        e = &aside->second;
    }
    if (on_log_) {
        on_log_(*e);
    }
    for (const auto &[lid, cb] : listeners_) {
        cb(*e);
    }
}

void Air::decide(std::uint64_t key, const AirNode *receiver) {
    // On the receiver's thread: the air as the nodes before it left it.
    wait_turn(receiver);
    const auto it = pending_.find(key);
    if (it == pending_.end()) {
        return;
    }
    const Pending p = it->second;
    const auto node =
        std::find_if(nodes_.begin(), nodes_.end(), [&](const Node &n) { return n.node == p.node; });
    if (held_) {
        // Judged now; recorded when this node's queue is carried out.
        if (node != nodes_.end()) {
            AirDelivery d = evaluate(entry(p.frame), *node);
            node->queue.push_back(Change{Change::Kind::kDecided, {}, 0, 0, key, std::move(d)});
        }
        return;
    }
    pending_.erase(it);
    if (node != nodes_.end()) {
        AirDelivery d = evaluate(entry(p.frame), *node);
        entry(p.frame).deliveries.push_back(std::move(d));
    }
    --outstanding_.at(p.frame);
    finish_if_done(p.frame);
}

AirDelivery Air::evaluate(const AirLogEntry &e, const Node &rx) {
    const AirFrame &f = e.frame;
    AirDelivery d;
    d.receiver = rx.name;
    d.decided_at = rx.kernel->now();
    d.rssi_dbm = rx_power(f, rx.name);
    const Time end = frame_end(e);
    if (e.aborted) {
        d.fate = "aborted";
        return d;
    }
    const std::optional<RxSetting> s = rx.node->listening_through(f.start, end);
    if (!s) {
        d.fate = "not_listening";
        return d;
    }
    if (!demodulates(f, *s)) {
        d.fate = "mismatch";
        return d;
    }
    if (f.preamble_bits < s->preamble_threshold_bits) {
        d.fate = "no_preamble";
        return d;
    }
    const double sensitivity = sensitivity_dbm(s->bit_rate);
    if (d.rssi_dbm < sensitivity - kDetectMarginDb) {
        d.fate = "too_weak";
        return d;
    }
    const LinkParams l = link(f.sender, rx.name);
    std::uint64_t &rng = rng_state(f.sender, rx.name);
    if (l.loss > 0 && uniform(rng) < l.loss) {
        d.fate = "lost";
        return d;
    }
    // Noise: bits grow wrong as the signal nears sensitivity, and a strong
    // signal on the next channel adds to the receiver's noise.
    const double noise_ber = bit_error_rate(
        d.rssi_dbm, sensitivity, adjacent_interference_mw(rx.name, *s, f.start, end, e.id));
    if (noise_ber > kNegligibleBer) {
        // The receiver must get the preamble bits it looks for and the whole
        // sync word right to find the frame.
        const double header = s->preamble_threshold_bits + 8.0 * s->sync.size();
        if (uniform(rng) >= std::pow(1.0 - noise_ber, header)) {
            d.fate = "too_weak";
            return d;
        }
    }

    // Collisions: every other emission on this channel that overlaps the frame here.
    std::vector<std::uint8_t> bytes = f.bytes;
    bool collided = false;
    bool locked_elsewhere = false;  // the demodulator followed another frame
    const double header_bits = f.preamble_bits + 8.0 * f.sync.size();
    std::vector<std::pair<double, double>> hit;  // overlapped byte ranges
    auto consider = [&](const AirLogEntry &g) {
        if (g.id == e.id || g.frame.sender == rx.name) {
            return;
        }
        const Time g_end = frame_end(g);
        if (g.frame.start >= end || g_end <= f.start) {
            return;
        }
        if (std::abs(g.frame.carrier_hz - s->carrier_hz) >
            carrier_tolerance_hz(g.frame.deviation_hz, s->deviation_hz)) {
            return;
        }
        const double g_rssi = rx_power(g.frame, rx.name);
        if (d.rssi_dbm >= g_rssi + kCaptureDb) {
            return;  // captured: the weaker signal does no harm
        }
        collided = true;
        if (g_rssi >= d.rssi_dbm + kCaptureDb || g.frame.start < f.start ||
            (g.frame.start == f.start && g.id < e.id)) {
            locked_elsewhere = true;
        }
        const double t0 = static_cast<double>(std::max(g.frame.start, f.start) - f.start);
        const double t1 = static_cast<double>(std::min(g_end, end) - f.start);
        hit.emplace_back(t0 * f.bit_rate / 8e9 - header_bits / 8.0,
                         t1 * f.bit_rate / 8e9 - header_bits / 8.0);
    };
    for (const FrameId id : overlapping(f.start, end)) {
        consider(entry(id));
    }
    if (collided) {
        d.fate = "collision";
        bool in_payload = false;
        for (const auto &[b0, b1] : hit) {
            if (b1 > 0) {
                in_payload = true;
            }
        }
        if (locked_elsewhere || !in_payload) {
            return d;  // the sync word was lost, or the receiver followed the other frame
        }
        // The receiver demodulates garbage where the frames overlapped.
        for (const auto &[b0, b1] : hit) {
            const auto first = static_cast<std::size_t>(std::max(0.0, std::floor(b0)));
            const auto last =
                std::min(bytes.size(), static_cast<std::size_t>(std::max(0.0, std::ceil(b1))));
            for (std::size_t i = first; i < last; ++i) {
                const auto x = static_cast<std::uint8_t>(1 + splitmix(rng) % 255);
                d.bit_errors += static_cast<unsigned>(std::popcount(static_cast<unsigned>(x)));
                bytes[i] ^= x;
            }
        }
    }
    if (field_coding_differs(f, *s)) {
        // Sync found, but the fields are whitened or Manchester-coded
        // otherwise than the receiver undoes: it reads scrambled bytes, the
        // same for the same pair of settings.
        std::uint64_t scramble = fnv1a("coding") ^ f.whitening ^ (s->whitening << 1U) ^
                                 (std::uint64_t{f.manchester} << 40U) ^
                                 (std::uint64_t{s->manchester} << 48U);
        for (std::uint8_t &b : bytes) {
            const auto x = static_cast<std::uint8_t>(1 + splitmix(scramble) % 255);
            d.bit_errors += static_cast<unsigned>(std::popcount(static_cast<unsigned>(x)));
            b ^= x;
        }
    }
    const double ber = noise_ber > kNegligibleBer ? 1.0 - (1.0 - l.ber) * (1.0 - noise_ber) : l.ber;
    if (ber > 0) {
        for (std::uint8_t &b : bytes) {
            for (int bit = 0; bit < 8; ++bit) {
                if (uniform(rng) < ber) {
                    b ^= static_cast<std::uint8_t>(1u << bit);
                    ++d.bit_errors;
                }
            }
        }
    }
    d.bytes = bytes;
    const std::string fate = rx.node->on_air_frame(f, bytes, d.rssi_dbm);
    if (!collided) {
        d.fate = fate;
    }
    return d;
}

std::set<Air::FrameId> Air::overlapping(Time from, Time to) const {
    // Frames are logged about in the order they start (lockstep boards differ
    // by less than the decision delay, and a frame is announced at most
    // longest_lead_ ahead of its start), so the scan stops once frames start
    // too early to reach `from`. Carriers (CW, open-ended) are few and kept
    // aside, so a long one does not stretch the scan.
    std::set<FrameId> r;
    auto take = [&](const AirLogEntry &g) {
        if (g.frame.start < to && frame_end(g) > from) {
            r.insert(g.id);
        }
    };
    const Time reach = longest_airtime_ + 2 * kDecisionDelay + longest_lead_;  // lockstep skew
    for (auto it = log_.end(); it != log_.begin();) {
        const AirLogEntry &g = *--it;
        if (g.frame.start + reach < from) {
            break;
        }
        if (!g.frame.cw) {
            take(g);
        }
    }
    for (const auto &[id, g] : aside_) {
        if (!g.frame.cw) {
            take(g);
        }
    }
    for (const FrameId id : carriers_) {
        take(entry(id));
    }
    return r;
}

double Air::signal_dbm(const std::string &receiver, Time t, double carrier_hz,
                       double rx_deviation_hz) const {
    wait_turn(receiver);
    double best = -std::numeric_limits<double>::infinity();
    for (const FrameId id : overlapping(t, t + 1)) {
        const AirLogEntry &g = entry(id);
        if (g.frame.sender == receiver) {
            continue;
        }
        if (std::abs(g.frame.carrier_hz - carrier_hz) >
            carrier_tolerance_hz(g.frame.deviation_hz, rx_deviation_hz)) {
            continue;
        }
        best = std::max(best, rx_power(g.frame, receiver));
    }
    return best;
}

std::string describe(const AirLogEntry &e) {
    const AirFrame &f = e.frame;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.6f s %s %.6f MHz %.0f bit/s %.1f dBm", f.start / 1e9,
                  f.sender.c_str(), f.carrier_hz / 1e6, f.bit_rate, f.power_dbm);
    std::string out = buf;
    if (f.cw) {
        out += " carrier";
    } else {
        // Appended piece by piece: `" " + std::string` trips a false -Wrestrict in g++ 12 at -O3.
        out += ' ';
        out += std::to_string(f.bytes.size());
        out += " B [";
        for (std::size_t i = 0; i < f.bytes.size(); ++i) {
            std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", f.bytes[i]);
            out += buf;
        }
        out += "]";
    }
    if (e.aborted) {
        out += " aborted";
    }
    for (const AirDelivery &d : e.deliveries) {
        std::snprintf(buf, sizeof buf, " -> %s %s %.1f dBm", d.receiver.c_str(), d.fate.c_str(),
                      d.rssi_dbm);
        out += buf;
    }
    return out;
}

}  // namespace sim
