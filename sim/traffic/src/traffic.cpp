#include "sim/traffic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

namespace sim::traffic {

namespace {

constexpr std::uint8_t kCmdGetModemStatus = 0x22;
constexpr std::uint8_t kCmdFrrARead = 0x50;
constexpr std::uint8_t kCmdStartTx = 0x31;

Time byte_time(std::size_t n) {
    return static_cast<Time>(std::llround(static_cast<double>(n) * board::kByteTimeNs));
}

Time frame_end(const AirFrame &f) {
    return f.airtime >= kNever - f.start ? kNever : f.start + f.airtime;
}

/// The reliable link's sync word (the plain build keeps the start-up
/// configuration's 0xB4 0x2B) and its data frame type (firmware/link).
const Bytes kLinkSync = {0x2D, 0xD4};
constexpr std::uint8_t kLinkData = 0x1;
constexpr std::size_t kLinkDataHdr = 4;

/// A frame as the bridges lay it out. Plain: length byte, payload. Reliable:
/// length byte, then the link's frame; a data frame carries its payload
/// behind its header (type and receiver count, sender, nonce, sequence
/// number, the receivers), and its key (sender, nonce, sequence number)
/// names every try of it; the link's other frames carry none.
struct Decoded {
    Bytes payload;
    std::int64_t key = -1;  ///< -1: no key (plain, or not a data frame)
};

/// A link answer (acknowledgement or busy): sent at once, with no channel
/// check before it, so no blind window of its own.
bool is_answer(const AirFrame &f) {
    if (f.sync != kLinkSync || f.bytes.size() < 2) {
        return false;
    }
    const unsigned type = f.bytes[1] >> 4;
    return type == 0x2 || type == 0x3;
}

Decoded decode(const AirFrame &f) {
    const Bytes &b = f.bytes;
    Decoded d;
    if (b.empty()) {
        return d;
    }
    const std::size_t n = std::min<std::size_t>(b[0], b.size() - 1);
    if (f.sync != kLinkSync) {
        d.payload.assign(b.begin() + 1, b.begin() + 1 + static_cast<long>(n));
        return d;
    }
    if (n < kLinkDataHdr || (b[1] >> 4) != kLinkData) {
        return d;
    }
    const std::size_t hdr = kLinkDataHdr + (b[1] & 0x0FU);
    if (n < hdr) {
        return d;
    }
    d.payload.assign(b.begin() + 1 + static_cast<long>(hdr), b.begin() + 1 + static_cast<long>(n));
    d.key = (static_cast<std::int64_t>(b[2]) << 16) | (static_cast<std::int64_t>(b[3]) << 8) | b[4];
    return d;
}

/// The payload of a delivery: what the receiver got, in the sender's format.
Bytes payload_of(const AirFrame &f, const Bytes &bytes) {
    AirFrame g;
    g.sync = f.sync;
    g.bytes = bytes;
    return decode(g).payload;
}

std::string ms(Time t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(t) / 1e6);
    return buf;
}

}  // namespace

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (auto &x : b) {
        x = static_cast<std::uint8_t>(rng() & 0xFFU);
    }
    return b;
}

std::vector<Burst> random_traffic(unsigned boards, Time start, const RandomTraffic &o) {
    std::vector<Burst> v;
    for (unsigned b = 0; b < boards; ++b) {
        std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ULL + b + 1);
        std::uniform_int_distribution<std::size_t> size(o.min_bytes, o.max_bytes);
        std::exponential_distribution<double> pause(1.0 / static_cast<double>(o.mean_pause));
        std::uniform_real_distribution<double> first(0.0, static_cast<double>(o.mean_pause));
        auto t = start + static_cast<Time>(first(rng));
        for (unsigned k = 0; k < o.bursts_per_board; ++k) {
            const std::size_t n = size(rng);
            v.push_back(Burst{b, t, random_bytes(n, rng())});
            t += byte_time(n) + o.quiet + static_cast<Time>(pause(rng));
        }
    }
    std::stable_sort(v.begin(), v.end(),
                     [](const Burst &x, const Burst &y) { return x.at < y.at; });
    return v;
}

Time percentile(std::vector<Time> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const auto i =
        std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

double Report::loss_ratio() const {
    return expected_bytes == 0
               ? 0.0
               : static_cast<double>(lost_bytes) / static_cast<double>(expected_bytes);
}

std::string Report::summary() const {
    std::ostringstream s;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "%zu bursts, %zu frames; bytes expected %zu, delivered %zu, lost %zu (%.3f %%), "
                  "duplicated %zu, reordered %zu, altered %zu, partial bursts %zu, UART overruns "
                  "%llu\n",
                  bursts, frames, expected_bytes, delivered_bytes, lost_bytes, 100.0 * loss_ratio(),
                  duplicated_bytes, reordered_bytes, altered_bytes, partial_bursts,
                  static_cast<unsigned long long>(uart_overruns));
    s << buf;
    for (const auto &[cause, n] : lost_by_cause) {
        s << "  lost to " << cause << ": " << n << " bytes\n";
    }
    if (!deaf.empty()) {
        s << "  deaf time after a good packet (ms): p50 " << ms(percentile(deaf, 50)) << ", p99 "
          << ms(percentile(deaf, 99)) << ", max " << ms(percentile(deaf, 100)) << " over "
          << deaf.size() << " packets";
        if (never_rx_again != 0) {
            s << ", " << never_rx_again << " never back in receive";
        }
        s << "\n";
    }
    if (!blind.empty()) {
        s << "  blind window, channel check -> first bit (ms): p50 " << ms(percentile(blind, 50))
          << ", max " << ms(percentile(blind, 100)) << " over " << blind.size()
          << " transmissions\n";
    }
    return s.str();
}

Traffic::Traffic(board::World &world) : Traffic(world, Options{}) {}

Traffic::Traffic(board::World &world, Options o)
    : world_(world),
      o_(o),
      first_frame_(world.air().log().size()),
      out_(world.size()),
      rx_(world.size()),
      checks_(world.size()),
      tx_starts_(world.size()) {
    // Frames that may still overlap frames to come: every one still on the
    // air, and carriers (a cause for later losses, not counted themselves).
    const Time now = world.now();
    for (const AirLogEntry &e : world.air().log()) {
        if (e.frame.cw || frame_end(e.frame) >= now - std::min(now, kSec)) {
            before_.push_back(e);
        }
    }
    listener_ = world.air().add_log_listener([this](const AirLogEntry &e) {
        if (e.id > first_frame_) {
            frames_.insert_or_assign(e.id, e);
        }
    });
    for (std::size_t i = 0; i < world.size(); ++i) {
        board::Board &b = world.board(i);
        out_hooks_.push_back(
            b.on_uart_out([this, i](const board::TimedByte &tb) { out_[i].push_back(tb.byte); }));
        lost0_.push_back(b.mcu().usart1().rx_lost());
        b.chip().clear_transactions();
    }
    harvest();
}

Traffic::~Traffic() {
    world_.air().remove_log_listener(listener_);
    for (std::size_t i = 0; i < out_hooks_.size(); ++i) {
        world_.board(i).remove_hook(out_hooks_[i]);
    }
}

std::vector<AirLogEntry> Traffic::frame_log(std::size_t &first_counted) const {
    std::map<Air::FrameId, AirLogEntry> all = frames_;
    // Frames not decided everywhere yet are in the air's record as they stand.
    const auto &record = world_.air().log();
    for (auto it = record.from(std::max(record.first(), first_frame_)); it != record.end(); ++it) {
        all.emplace(it->id, *it);
    }
    std::vector<AirLogEntry> log;
    for (const AirLogEntry &e : before_) {
        if (e.id <= first_frame_) {
            log.push_back(e);
        }
    }
    first_counted = log.size();
    for (auto &[id, e] : all) {
        log.push_back(std::move(e));
    }
    return log;
}

void Traffic::add(const std::vector<Burst> &bursts) {
    for (const Burst &b : bursts) {
        add(b);
    }
}

void Traffic::add(const Burst &burst) {
    board::Board &b = world_.board(burst.board);
    const std::size_t in0 = b.uart_in().size();
    b.uart_send(burst.bytes, burst.at);
    if (b.uart_in().size() == in0) {
        return;  // nothing queued
    }
    Sent s{burst, b.uart_in()[in0].t, b.uart_in().back().t};
    last_input_ = std::max(last_input_, s.last);
    bursts_.push_back(burst);
    sent_.push_back(std::move(s));
}

void Traffic::harvest() {
    for (std::size_t i = 0; i < world_.size(); ++i) {
        Si4438 &chip = world_.board(i).chip();
        for (const auto &[start, end] : chip.rx_intervals()) {
            rx_[i][start] = end;
        }
        for (const auto &t : chip.transactions()) {
            if (t.mosi.empty()) {
                continue;
            }
            if (t.mosi[0] == kCmdGetModemStatus) {
                checks_[i].push_back(t.end);
            } else if (t.mosi[0] == kCmdFrrARead && t.mosi.size() > 1) {
                // The register's value is taken once the command byte is in.
                checks_[i].push_back(t.start + (t.end - t.start) / t.mosi.size());
            } else if (t.mosi[0] == kCmdStartTx) {
                tx_starts_[i].push_back(t.end);
            }
        }
        chip.clear_transactions();
    }
}

void Traffic::run_until(Time t) {
    // In slices: the chips keep a bounded record of receive intervals and
    // transactions.
    while (world_.now() < t) {
        world_.run_until(std::min(t, world_.now() + 500 * kMs));
        harvest();
    }
}

Report Traffic::report() const {
    Report r;
    const std::size_t n_boards = world_.size();
    std::size_t log0 = 0;
    const std::vector<AirLogEntry> log = frame_log(log0);
    std::map<std::string, unsigned> index;
    for (unsigned i = 0; i < n_boards; ++i) {
        index[world_.board(i).name()] = i;
    }
    const auto board_of = [&](const std::string &name) -> int {
        const auto it = index.find(name);
        return it == index.end() ? -1 : static_cast<int>(it->second);
    };

    // Frames of each board, in the order they went on the air.
    std::vector<std::vector<std::size_t>> frames_of(n_boards);
    for (std::size_t i = log0; i < log.size(); ++i) {
        const AirLogEntry &e = log[i];
        const int b = board_of(e.frame.sender);
        if (b >= 0 && !e.frame.cw) {
            frames_of[static_cast<unsigned>(b)].push_back(i);
            ++r.frames;
        }
    }

    // Where each frame's bytes lie in its sender's input. A board's bursts
    // follow one another on its line, and the bridge carries that stream in
    // radio packets, in order, each a run of it: one burst or a 63-byte part
    // of one, or two bursts joined when the second began before the loop
    // could see the first end (it was busy sending or writing out), with
    // whole stretches missing where a receiver had no room. So a frame lies
    // at the first run of the stream after the frame before that holds its
    // bytes and had come in before the frame went.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Stream {
        Bytes bytes;
        std::vector<std::size_t> burst;  ///< per byte: the burst it belongs to
        std::vector<Time> at;            ///< per byte: when it had come in
        std::vector<std::size_t> frame;  ///< per byte: the frame that carried it, or kNone
    };
    std::vector<Stream> streams(n_boards);
    {
        std::vector<std::size_t> order(sent_.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            order[k] = k;
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            return sent_[x].last < sent_[y].last;
        });
        for (const std::size_t k : order) {
            Stream &st = streams[sent_[k].burst.board];
            const Bytes &bytes = sent_[k].burst.bytes;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                st.bytes.push_back(bytes[i]);
                st.burst.push_back(k);
                st.at.push_back(sent_[k].first + byte_time(i));
            }
        }
        for (Stream &st : streams) {
            st.frame.assign(st.bytes.size(), kNone);
        }
    }
    std::vector<bool> frame_used(log.size(), false);
    // A try again of a reliable data frame carries the bytes of its first
    // try: first_of names that one, copies lists every try of it, and at_of
    // where its bytes lie in the sender's input.
    std::vector<std::size_t> first_of(log.size(), kNone);
    std::map<std::size_t, std::vector<std::size_t>> copies;
    std::map<std::size_t, std::size_t> at_of;
    for (unsigned b = 0; b < n_boards; ++b) {
        Stream &st = streams[b];
        std::size_t pos = 0;
        std::map<std::int64_t, std::size_t> by_key;  // the last first try of each key
        std::size_t last_first = kNone;
        for (const std::size_t fi : frames_of[b]) {
            const Decoded dec = decode(log[fi].frame);
            const Bytes &p = dec.payload;
            if (p.empty()) {
                continue;
            }
            if (dec.key >= 0) {
                const auto k = by_key.find(dec.key);
                if (k != by_key.end() && k->second == last_first &&
                    payload_of(log[k->second].frame, log[k->second].frame.bytes) == p) {
                    first_of[fi] = k->second;
                    copies[k->second].push_back(fi);
                    frame_used[fi] = frame_used[k->second];
                    continue;
                }
            }
            const auto it = std::search(st.bytes.begin() + static_cast<long>(pos), st.bytes.end(),
                                        p.begin(), p.end());
            if (it == st.bytes.end()) {
                continue;  // not a run of the input: altered where it comes out
            }
            const auto q = static_cast<std::size_t>(it - st.bytes.begin());
            if (st.at[q + p.size() - 1] >= log[fi].frame.start) {
                continue;  // bytes that had not come in yet
            }
            for (std::size_t j = q; j < q + p.size(); ++j) {
                st.frame[j] = fi;
            }
            frame_used[fi] = true;
            first_of[fi] = fi;
            copies[fi].push_back(fi);
            at_of[fi] = q;
            if (dec.key >= 0) {
                by_key[dec.key] = fi;
                last_first = fi;
            }
            pos = q + p.size();
        }
    }

    // What each receiver got, in the order it got it, and what it wrote out.
    struct Got {
        Time decided;
        std::size_t frame;
        Bytes payload;
    };
    std::vector<std::vector<Got>> got(n_boards);
    for (std::size_t i = log0; i < log.size(); ++i) {
        for (const AirDelivery &d : log[i].deliveries) {
            const int rb = board_of(d.receiver);
            if (rb >= 0 && d.fate == "received") {
                got[static_cast<unsigned>(rb)].push_back(
                    Got{d.decided_at, i, payload_of(log[i].frame, d.bytes)});
            }
        }
    }
    // written[b]: frames whose payload board b wrote out whole, in place.
    std::vector<std::map<std::size_t, bool>> written(n_boards);
    for (unsigned b = 0; b < n_boards; ++b) {
        auto &g = got[b];
        std::stable_sort(g.begin(), g.end(),
                         [](const Got &x, const Got &y) { return x.decided < y.decided; });
        const Bytes &out = out_[b];
        std::size_t pos = 0;
        for (const Got &x : g) {
            const bool fits = !x.payload.empty() && out.size() - pos >= x.payload.size() &&
                              std::equal(x.payload.begin(), x.payload.end(),
                                         out.begin() + static_cast<long>(pos));
            if (fits) {
                pos += x.payload.size();
                written[b][x.frame] = true;
            }
        }
        r.altered_bytes += out.size() - pos;
        // A received frame that was no part of any burst, or whose bytes are
        // not what was sent, is altered as far as it came out. One whose
        // bytes came out before (another try of it) is duplicated; one whose
        // bytes lie before those of a frame of the same sender written
        // earlier is reordered.
        std::map<std::size_t, bool> out_first;     // first tries whose bytes came out
        std::map<std::string, std::size_t> reach;  // per sender: end of the furthest bytes out
        for (const Got &x : g) {
            if (!written[b][x.frame]) {
                continue;
            }
            const Bytes sent = decode(log[x.frame].frame).payload;
            if (!frame_used[x.frame] || sent != x.payload) {
                r.altered_bytes += x.payload.size();
                written[b][x.frame] = false;
                continue;
            }
            const std::size_t first = first_of[x.frame];
            if (out_first[first]) {
                r.duplicated_bytes += x.payload.size();
                written[b][x.frame] = false;
                continue;
            }
            out_first[first] = true;
            const std::string &from = log[x.frame].frame.sender;
            const std::size_t at = at_of[first];
            std::size_t &far = reach[from];
            if (at + x.payload.size() <= far) {
                r.reordered_bytes += x.payload.size();
            } else {
                far = at + x.payload.size();
            }
        }
    }

    // Every burst at every other board.
    const Time w = o_.blind_window;
    const auto classify = [&](const AirLogEntry &e, const AirDelivery &d, unsigned rx) {
        const Time start = e.frame.start, end = frame_end(e.frame);
        std::string cause = d.fate;
        std::string detail;
        if (d.fate == "collision" || d.fate == "not_listening") {
            bool any = false, blind = true, jam = false, own = false;
            for (std::size_t j = 0; j < log.size(); ++j) {  // a carrier may have begun earlier
                const AirLogEntry &g = log[j];
                if (g.id == e.id || frame_end(g.frame) <= start || g.frame.start >= end) {
                    continue;
                }
                if (g.frame.cw) {
                    jam = true;
                    continue;
                }
                const bool from_rx = g.frame.sender == world_.board(rx).name();
                // Not listening: the receiver's own frame, or one that began
                // before this one and overlaps it (the receiver followed it,
                // and its end took the receiver out of receive).
                if (d.fate == "not_listening" && !from_rx && g.frame.start > start) {
                    continue;
                }
                own = own || from_rx;
                any = true;
                const Time gap =
                    g.frame.start > start ? g.frame.start - start : start - g.frame.start;
                blind = blind && gap <= w;
                detail += g.frame.sender + " at " + ms(g.frame.start) + " ms; ";
            }
            if (jam && (d.fate == "collision" || !any)) {
                cause = "jammed";
            } else if (!any) {
                cause = d.fate == "collision" ? "collision" : "deaf";
            } else if (blind) {
                cause = "collision_blind";
            } else {
                cause = own && d.fate == "not_listening" ? "receiver_sending" : "collision";
            }
        }
        return std::pair{cause, detail};
    };

    // Each frame's fate at each receiver: delivered, or why not.
    const auto fate_at = [&](std::size_t fi, unsigned rx) -> std::pair<std::string, std::string> {
        const AirLogEntry &e = log[fi];
        const AirDelivery *d = nullptr;
        for (const AirDelivery &x : e.deliveries) {
            if (x.receiver == world_.board(rx).name()) {
                d = &x;
            }
        }
        if (d == nullptr) {
            return {"undecided", ""};
        }
        // Any try of it written out there delivers it; else the fate of its
        // last try tells why not.
        const auto cit = copies.find(fi);
        if (cit != copies.end()) {
            for (const std::size_t c : cit->second) {
                const auto wit = written[rx].find(c);
                if (wit != written[rx].end() && wit->second) {
                    return {"", ""};
                }
            }
            const std::size_t last = cit->second.back();
            for (const AirDelivery &x : log[last].deliveries) {
                if (x.receiver == world_.board(rx).name()) {
                    d = &x;
                }
            }
        }
        if (d->fate == "received") {
            return {"not_written", ""};
        }
        return classify(e, *d, rx);
    };
    for (std::size_t k = 0; k < sent_.size(); ++k) {
        ++r.bursts;
    }
    for (unsigned b = 0; b < n_boards; ++b) {
        const Stream &st = streams[b];
        for (unsigned rx = 0; rx < n_boards; ++rx) {
            if (rx == b) {
                continue;
            }
            std::map<std::size_t, std::pair<std::string, std::string>> fates;
            std::size_t j = 0;
            while (j < st.bytes.size()) {
                const std::size_t k = st.burst[j];
                std::size_t delivered = 0, n = 0;
                std::map<std::string, Loss> lost;
                for (; j < st.bytes.size() && st.burst[j] == k; ++j, ++n) {
                    const std::size_t fi = st.frame[j];
                    std::string cause = "not_sent", detail;
                    if (fi != kNone) {
                        auto f = fates.find(fi);
                        if (f == fates.end()) {
                            f = fates.emplace(fi, fate_at(fi, rx)).first;
                        }
                        std::tie(cause, detail) = f->second;
                    }
                    if (cause.empty()) {
                        ++delivered;
                        continue;
                    }
                    Loss &l = lost[cause];
                    if (l.bytes == 0) {
                        l = Loss{k, rx, 0, cause, fi != kNone ? log[fi].frame.start : 0, detail};
                    }
                    ++l.bytes;
                }
                r.expected_bytes += n;
                r.delivered_bytes += delivered;
                r.lost_bytes += n - delivered;
                if (delivered != 0 && delivered != n) {
                    ++r.partial_bursts;
                }
                for (const auto &[cause, l] : lost) {
                    r.losses.push_back(l);
                    r.lost_by_cause[cause] += l.bytes;
                }
            }
        }
    }

    // Deaf time: each good packet's end on the air until its receiver is in
    // receive again (the interval that took the packet ends just after it).
    for (std::size_t i = log0; i < log.size(); ++i) {
        const AirLogEntry &e = log[i];
        for (const AirDelivery &d : e.deliveries) {
            const int rb = board_of(d.receiver);
            if (rb < 0 || d.fate != "received") {
                continue;
            }
            const Time end = frame_end(e.frame);
            const auto &iv = rx_[static_cast<unsigned>(rb)];
            const auto next = iv.lower_bound(end);
            if (next == iv.end()) {
                ++r.never_rx_again;
            } else {
                r.deaf.push_back(next->first - end);
            }
        }
    }

    // Blind window: the last channel check before a START_TX, after the one
    // before, until the frame's first bit.
    for (unsigned b = 0; b < n_boards; ++b) {
        const auto &tx = tx_starts_[b];
        const auto &ck = checks_[b];
        for (const std::size_t fi : frames_of[b]) {
            if (is_answer(log[fi].frame)) {
                continue;
            }
            const Time start = log[fi].frame.start;
            const auto t = std::upper_bound(tx.begin(), tx.end(), start);
            if (t == tx.begin()) {
                continue;
            }
            const Time tx_at = *std::prev(t);
            const Time prev_tx = std::prev(t) == tx.begin() ? 0 : *std::prev(t, 2);
            const auto c = std::upper_bound(ck.begin(), ck.end(), tx_at);
            if (c == ck.begin() || *std::prev(c) < prev_tx) {
                continue;
            }
            r.blind.push_back(start - *std::prev(c));
        }
    }

    for (unsigned b = 0; b < n_boards; ++b) {
        r.uart_overruns += world_.board(b).mcu().usart1().rx_lost() - lost0_[b];
    }
    return r;
}

}  // namespace sim::traffic
