/*
 * Carries frames between the joined nodes and settles what became of each at every receiver.
 * transmit() and inject() lead to add_frame(), which logs the frame and, unless it is a carrier,
 * opens one pending decision per receiver; decide() later runs on that receiver's kernel and
 * evaluate() works out the fate. Between hold() and commit() the nodes run a quantum on their own
 * threads, so changes are queued per node and carried out in the order of nodes_, as if the nodes
 * had run one after the other. Outside a hold the same calls take effect at once.
 */
#include "sim/air.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <utility>

#include "sim/spin.h"

namespace sim {

AirNode::~AirNode() {
    if (joined_ != nullptr) {
        joined_->leave(*this);
    }
}

Air::Air(std::uint64_t seed) : seed_(seed) {}

// The scheduled decisions capture this air, so they must come off the kernels before it goes.
// Clearing joined_ keeps a node that outlives the air from calling leave() on it in its own
// destructor.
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

// Stores the path under both orders of the names, so the link is symmetric; a later call for the
// same pair replaces it.
void Air::set_link(const std::string &a, const std::string &b, LinkParams p) {
    links_[{a, b}] = p;
    links_[{b, a}] = p;
}

LinkParams Air::link(const std::string &from, const std::string &to) const {
    const auto it = links_.find({from, to});
    return it == links_.end() ? default_link_ : it->second;
}

// The place in nodes_ is the node's turn during a hold, so the order of joining decides whose
// changes are applied first. A node that joins again leaves first and loses its pending decisions.
// The tag stays with the node, while its place can shift when others leave.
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

// Gives a queued frame an id before its place in the log is known. The low 40 bits are the node's
// own counter, the tag sits above them: tag 3 with counter 5 gives the flag, 3 << 40 and 5. Since
// each node counts for itself, the id needs no lock and does not depend on thread timing.
Air::FrameId Air::provisional_id(Node &n) {
    constexpr FrameId kSeqMask = (FrameId{1} << 40) - 1;
    return kProvisional | (n.tag << 40) | (n.next_provisional++ & kSeqMask);
}

// Starts a quantum: nodes not in `running` count as finished from the outset. finished_ is
// parallel to nodes_ and due_ refers to places in it, so nodes_ must keep its order until
// commit().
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
    // Several nodes may finish at once on different threads; the lock lets one of them at a time
    // carry out queues.
    const std::lock_guard<std::mutex> lock(apply_mutex_);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].node == &n) {
            finished_[i] = 1;
        }
    }
    apply_done();
}

// Carries out queues only as far as the nodes are finished without a gap. With nodes 0, 1 and 2,
// if 2 finishes first nothing happens; when 0 finishes, its queue is applied and applied_ becomes
// 1; when 1 finishes, the queues of 1 and 2 follow and applied_ becomes 3. The caller holds
// apply_mutex_.
void Air::apply_done() {
    std::size_t i = applied_.load(std::memory_order_relaxed);
    for (; i < nodes_.size() && finished_[i] != 0; ++i) {
        std::vector<Change> queue = std::move(nodes_[i].queue);
        nodes_[i].queue.clear();
        for (Change &c : queue) {
            apply(&nodes_[i], c);
        }
        // Stored only after the node's whole queue is applied: the release pairs with the acquire
        // loads in wait_turn(), so a waiter that sees the new count also sees those changes.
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

// Blocks until the queues of all nodes before this one are applied. The node at place 2 needs
// applied_ to be at least 2; the node at place 0 goes straight on, and so does a receiver that is
// not in nodes_.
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
    // wait() returns once the count differs from `a`, which need not be far enough: a node at
    // place 2 may wake at 1 and has to sleep again, so the count is read anew each time.
    for (std::size_t a = applied_.load(std::memory_order_acquire); a < index;
         a = applied_.load(std::memory_order_acquire)) {
        applied_.wait(a, std::memory_order_acquire);
    }
}

void Air::commit() {
    {
        const std::lock_guard<std::mutex> lock(apply_mutex_);
        // Marks every node finished, so that apply_done() carries out whatever queues are left.
        std::fill(finished_.begin(), finished_.end(), 1);
        apply_done();
        std::vector<Change> loose = std::move(loose_);
        loose_.clear();
        for (Change &c : loose) {
            apply(nullptr, c);
        }
        // Cleared only after the loose changes: while it is set, add_frame() and amend_now() put
        // their decisions in due_ instead of on a kernel.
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
        // The pending decision may be gone by now, in which case there is nothing to schedule. If
        // a key is in due_ twice, the entries run in order and the last one's time stands.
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

// Carries out one queued change, with `n` the node that queued it or null for a loose one. The
// field t depends on the kind: the new airtime for kAmend, the lead for kTransmit, the stop time
// for kEnd.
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
                // The oldest pair goes first. Once it is dropped, known_frame() no longer finds
                // that provisional id, and ending or amending the frame through it does nothing.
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

// Drops the node's undecided frames without a delivery entry. Each frame's count must still go
// down, or it would wait for a decision that cannot come.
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

// Each direction of a link has its own sequence, made on first use from the air's seed and both
// names, so draws on one link do not shift those on another. The separator keeps the pairs "ab",
// "c" and "a", "bc" from hashing the same text.
std::uint64_t &Air::rng_state(const std::string &from, const std::string &to) {
    const auto key = std::make_pair(from, to);
    auto it = rng_.find(key);
    if (it == rng_.end()) {
        std::string tag = from;
        tag.push_back('\x1f');
        tag += to;
        it = rng_.emplace(key, seed_ ^ link_budget::fnv1a(tag)).first;
    }
    return it->second;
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
            // No lock here: the queue is this node's own, and apply_done() takes it only after the
            // node is finished.
            n->queue.push_back(Change{Change::Kind::kTransmit, std::move(f), id, lead, 0, {}});
            return id;
        }
        // A sender that has not joined has no queue or turn, so its frame goes to the shared list,
        // which needs the lock and is applied at commit() after all nodes. The returned 0 names no
        // frame, so it cannot be amended or ended later.
        const std::lock_guard<std::mutex> lock(apply_mutex_);
        loose_.push_back(Change{Change::Kind::kInject, std::move(f), 0, 0, 0, {}});
        return 0;
    }
    // overlapping() stops its scan by this lead, so a frame announced further ahead than any
    // before must widen it.
    if (f.start > from.air_kernel().now()) {
        longest_lead_ = std::max(longest_lead_, f.start - from.air_kernel().now());
    }
    return add_frame(std::move(f), &from);
}

// The kernel supplies the time and picks the queue, but does not make its node the sender:
// add_frame() gets no node, so that node receives the frame too unless its name equals f.sender.
Air::FrameId Air::inject(const AirFrame &f, Kernel &at) {
    AirFrame g = f;
    // A frame cannot start in the past, so an earlier start is moved up to now.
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

// Logs the frame under its final id, which counts from 1, and opens the decisions. While held it
// runs from apply(), under apply_mutex_.
Air::FrameId Air::add_frame(AirFrame f, AirNode *from) {
    const FrameId id = log_.size() + 1;
    const bool cw = f.cw;
    const Time start = f.start;
    const Time end = end_of_airtime(f.start, f.airtime);
    // Carriers are left out because overlapping() looks at them separately; one long carrier would
    // otherwise lengthen its scan for every later call.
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
        // The 1 stands for the missing end and is taken back by end_now(). A carrier of known
        // length has nothing left to wait for.
        outstanding_[id] = end == kNever ? 1 : 0;
        finish_if_done(id);
        return id;
    }
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node &n = nodes_[i];
        // Checked by name as well as by node, since an injected frame comes without a node but may
        // name one as its sender.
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
    // If there was no receiver, no decision will ever follow to settle the frame, so it has to be
    // tried here.
    finish_if_done(id);
    return id;
}

// Shifting out the 40 counter bits leaves the tag. Returns null once the node has left.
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
        // The end goes into the same queue as the frame's transmit, so it is applied after it,
        // when the provisional id already has its real one.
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

// Turns an id from a caller into one that entry() can look up, or 0 if there is none. `last_use`
// also forgets the provisional pair, for a caller that ends the frame.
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
    // Ids up to log_.first() have left the log and count only if kept in aside_: with first() at
    // 10, id 11 is in the log, while id 10 must be in aside_.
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
    // A stop before the start counts as a stop at the start, so the airtime comes out as 0 and not
    // below.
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
    // A frame from 100 to 500 stopped at 300 keeps an airtime of 200 and is marked aborted. Its
    // decisions stay where they were, after 500, and then report "aborted". A stop at or after the
    // end changes nothing.
    if (stop < end) {
        // Cut short: receivers will not get it.
        e.aborted = true;
        e.frame.airtime = stop - e.frame.start;
    }
}

// Replaces the bytes and length of a frame already announced. While held, the change follows the
// frame's own transmit in its sender's queue, for the same reason as in end_transmission().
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
    const Time end = end_of_airtime(e.frame.start, airtime);
    // The decisions were set by the old end, so each open one moves to the new end plus the
    // decision delay.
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

// Runs as an event on the receiver's kernel, once per pending key. While held it only reads the
// shared log and leaves pending_ and the counts to the kDecided change.
void Air::decide(std::uint64_t key, const AirNode *receiver) {
    // On the receiver's thread: the air as the nodes before it left it.
    wait_turn(receiver);
    const auto it = pending_.find(key);
    if (it == pending_.end()) {
        return;
    }
    // A copy, because the entry is erased below before its fields are last used.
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
        // The entry is looked up again after evaluate(), which runs the receiver's own code in
        // on_air_frame().
        entry(p.frame).deliveries.push_back(std::move(d));
    }
    --outstanding_.at(p.frame);
    finish_if_done(p.frame);
}

// The first test that fails names the fate, so the order of the tests matters. Random numbers are
// drawn only from the loss test on, and only where a probability calls for one; a frame turned
// away earlier leaves the link's sequence as it was.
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
    // Asked for the frame's whole span, from its first preamble bit to its end, not just for the
    // moment of the decision.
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
    // A carrier off the receiver's costs it the margin its channel filter
    // and AFC leave (none on its carrier).
    const double effective_dbm = d.rssi_dbm - link_budget::offset_penalty_db(f, *s);
    // With a sensitivity of -100 dBm, anything below -106 dBm stops here; from there up the bit
    // errors decide.
    if (effective_dbm < sensitivity - kDetectMarginDb) {
        d.fate = "too_weak";
        return d;
    }
    const LinkParams l = link(f.sender, rx.name);
    std::uint64_t &rng = rng_state(f.sender, rx.name);
    // uniform() stays below 1, so a loss of 1 drops every frame, and a loss of 0 draws no number.
    if (l.loss > 0 && link_budget::uniform(rng) < l.loss) {
        d.fate = "lost";
        return d;
    }
    // Noise: bits grow wrong as the signal nears sensitivity, and a strong
    // signal on the next channel adds to the receiver's noise.
    const double noise_ber = bit_error_rate(
        effective_dbm, sensitivity, adjacent_interference_mw(rx.name, *s, f.start, end, e.id));
    if (noise_ber > kNegligibleBer) {
        // The receiver must get the preamble bits it looks for and the whole
        // sync word right to find the frame.
        const double header = s->preamble_threshold_bits + 8.0 * s->sync.size();
        // All header bits are right with probability (1 - BER)^header. With a threshold of 20
        // bits, a 2-byte sync word and a BER of 0.001, that is 0.999^36, about 0.965, so a draw of
        // 0.97 loses the frame.
        if (link_budget::uniform(rng) >= std::pow(1.0 - noise_ber, header)) {
            d.fate = "too_weak";
            return d;
        }
    }

    // Collisions: every other emission on this channel that overlaps the frame here.
    std::vector<std::uint8_t> bytes = f.bytes;
    std::vector<interference::Emission> others;
    for (const FrameId id : overlapping(f.start, end)) {
        const AirLogEntry &g = entry(id);
        // overlapping() also returns the frame itself and what the receiver sent; neither collides
        // with the frame here. The channel is measured from the receiver's carrier, not the
        // frame's.
        if (g.id == e.id || g.frame.sender == rx.name ||
            std::abs(g.frame.carrier_hz - s->carrier_hz) >
                carrier_tolerance_hz(g.frame.deviation_hz, s->deviation_hz)) {
            continue;
        }
        others.push_back({g.id, g.frame.start, frame_end(g), rx_power(g.frame, rx.name)});
    }
    const double header_bits = f.preamble_bits + 8.0 * f.sync.size();
    const interference::Verdict collision =
        interference::judge({e.id, f.start, end, d.rssi_dbm}, f.bit_rate, header_bits, others);
    const bool collided = collision.collided;
    if (collided) {
        d.fate = "collision";
        if (collision.lost) {
            return d;  // the sync word was lost, or the receiver followed the other frame
        }
        d.bit_errors += interference::garble(bytes, collision, rng);
    }
    if (field_coding_differs(f, *s)) {
        // Sync found, but the fields are whitened or Manchester-coded
        // otherwise than the receiver undoes: it reads scrambled bytes, the
        // same for the same pair of settings.
        std::uint64_t scramble = link_budget::fnv1a("coding") ^ f.whitening ^ (s->whitening << 1U) ^
                                 (std::uint64_t{f.manchester} << 40U) ^
                                 (std::uint64_t{s->manchester} << 48U);
        for (std::uint8_t &b : bytes) {
            // Lies in 1 to 255, so every byte changes. The set bits of x are the bits flipped: x =
            // 5 adds 2 errors.
            const auto x = static_cast<std::uint8_t>(1 + link_budget::splitmix(scramble) % 255);
            d.bit_errors += static_cast<unsigned>(std::popcount(static_cast<unsigned>(x)));
            b ^= x;
        }
    }
    // The chance that the link's own errors or the noise hit a bit: 0.01 and 0.02 combine to 1 -
    // 0.99 * 0.98 = 0.0298.
    const double ber = noise_ber > kNegligibleBer ? 1.0 - (1.0 - l.ber) * (1.0 - noise_ber) : l.ber;
    if (ber > 0) {
        for (std::uint8_t &b : bytes) {
            for (int bit = 0; bit < 8; ++bit) {
                // One draw per bit, so a frame advances the sequence by eight numbers per byte
                // however few bits flip. bit_errors counts flips: a bit garbled above and flipped
                // back here counts twice.
                if (link_budget::uniform(rng) < ber) {
                    b ^= static_cast<std::uint8_t>(1u << bit);
                    ++d.bit_errors;
                }
            }
        }
    }
    d.bytes = bytes;
    const std::string fate = rx.node->on_air_frame(f, bytes, d.rssi_dbm);
    // A collided frame that was not lost still reaches the node with its damaged bytes, but its
    // fate stays "collision" whatever the node answers.
    if (!collided) {
        d.fate = fate;
    }
    return d;
}

}  // namespace sim
