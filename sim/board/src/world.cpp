#include "sim/board/world.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "sim/spin.h"

namespace sim::board {

namespace {

const char *reset_cause_name(ResetCause cause) {
    switch (cause) {
        case ResetCause::kPowerOn:
            return "power_on";
        case ResetCause::kSoftware:
            return "software";
        case ResetCause::kWatchdog:
            return "watchdog";
        case ResetCause::kPin:
            return "pin";
    }
    return "pin";
}
// Bytes closer together than this belong to one logged run.
constexpr Time kRunGap = static_cast<Time>(2.0 * kByteTimeNs);
// A run is logged once it holds this many bytes (0.36 s of a busy line), the
// bytes after it start the next: a line that never pauses neither grows a
// run without end nor holds back its event past the log's flush watermark.
constexpr std::size_t kRunMaxBytes = 4096;

/// Waits until `a` differs from `old`: a short spin first (a quantum's work
/// on the other threads takes tens of microseconds), then in the kernel, so
/// that a thread never burns a core waiting.
template <typename T>
void wait_while_equal(const std::atomic<T> &a, T old) {
    constexpr int kSpins = 2000;
    for (int i = 0; i < kSpins; ++i) {
        if (a.load(std::memory_order_acquire) != old) {
            return;
        }
        relax();
    }
    while (a.load(std::memory_order_acquire) == old) {
        a.wait(old, std::memory_order_acquire);
    }
}

}  // namespace

/// The threads besides the world's own: thread k (1 ... n-1) runs boards
/// k, k + n, k + 2n, ... of every quantum; the world's thread runs boards
/// 0, n, 2n, ... and then waits for the rest.
class World::Crew {
  public:
    Crew(World &w, unsigned threads) : w_(w), n_(threads) {
        for (unsigned k = 1; k < n_; ++k) {
            threads_.emplace_back([this, k] { work(k); });
        }
    }
    ~Crew() {
        quit_.store(true, std::memory_order_relaxed);
        round_.fetch_add(1, std::memory_order_release);
        round_.notify_all();
        for (auto &t : threads_) {
            t.join();
        }
    }
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    [[nodiscard]] unsigned size() const { return n_; }

    /// Every board's quantum up to `target`; returns when all are done.
    void run(Time target) {
        target_ = target;
        busy_.store(n_ - 1, std::memory_order_relaxed);
        round_.fetch_add(1, std::memory_order_release);
        round_.notify_all();
        run_share(0);
        for (unsigned left = busy_.load(std::memory_order_acquire); left != 0;
             left = busy_.load(std::memory_order_acquire)) {
            wait_while_equal(busy_, left);
        }
    }

  private:
    // A board stays on one thread: its firmware's stack is only ever
    // switched to from there.
    void run_share(unsigned k) {
        for (std::size_t i = k; i < w_.boards_.size(); i += n_) {
            w_.run_board(i, target_);
        }
    }
    void work(unsigned k) {
        std::uint64_t seen = 0;
        for (;;) {
            wait_while_equal(round_, seen);
            seen = round_.load(std::memory_order_acquire);
            if (quit_.load(std::memory_order_relaxed)) {
                return;
            }
            run_share(k);
            if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                busy_.notify_one();
            }
        }
    }

    World &w_;
    unsigned n_;
    std::vector<std::thread> threads_;
    std::atomic<std::uint64_t> round_{0};
    std::atomic<unsigned> busy_{0};
    std::atomic<bool> quit_{false};
    Time target_ = 0;  // written before round_ moves on, read after
};

/// For WorldOptions::kAutoThreads: window by window of quanta, whether the
/// crew runs them. The faster way (at first the world's thread alone) runs
/// for a while; then the other one is tried for a window, and given up as
/// soon as it has taken longer than the last window of the faster one, so a
/// trial costs at most about one window. The other one winning takes over;
/// losing, it waits twice as long for its next trial (up to kMaxHold
/// windows). Which way runs changes nothing in the run, only its speed.
class World::Pacer {
  public:
    static constexpr unsigned kWindow = 200;  ///< quanta: 20 ms of virtual time
    static constexpr unsigned kMinHold = 4, kMaxHold = 256;

    [[nodiscard]] bool parallel() const { return parallel_; }

    /// A quantum's boards ran from `start` to `end`.
    void quantum_done(std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point end) {
        took_ += std::chrono::duration<double>(end - start).count();
        if (trying_ && took_ > last_) {
            hold(std::min(2 * hold_, kMaxHold));  // the trial lost
            return;
        }
        if (--left_ > 0) {
            return;
        }
        if (trying_) {
            winner_ = parallel_;  // a whole window in less time: it won
            hold(kMinHold);
            return;
        }
        last_ = std::exchange(took_, 0.0);
        left_ = kWindow;
        if (--holding_ == 0) {
            trying_ = true;
            parallel_ = !winner_;
        }
    }

  private:
    void hold(unsigned windows) {
        hold_ = windows;
        holding_ = windows;
        trying_ = false;
        parallel_ = winner_;
        took_ = 0;
        left_ = kWindow;
    }

    bool winner_ = false;    ///< the faster way: the crew
    bool parallel_ = false;  ///< the way that runs now
    bool trying_ = false;    ///< a trial of the other way
    unsigned left_ = kWindow;
    unsigned hold_ = kMinHold / 2;
    unsigned holding_ = 1;  ///< windows before the next trial
    double last_ = 0;       ///< the last whole window of the faster way, seconds
    double took_ = 0;       ///< in this window, seconds
};

std::string World::board_name(unsigned index) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('A' + index % 26));
        index /= 26;
    } while (index-- > 0);
    return s;
}

World::World(const WorldOptions &options) : air_(std::make_unique<Air>(options.seed)) {
    air_->set_default_link(options.link);
    air_->on_log([this](const AirLogEntry &e) {
        unsigned order = 0;
        for (unsigned i = 0; i < boards_.size(); ++i) {
            if (boards_[i]->name() == e.frame.sender) {
                order = i;
            }
        }
        LogEvent tx;
        tx.t_ns = e.frame.start;
        tx.board = e.frame.sender;
        tx.event = "air_tx";
        tx.bytes = e.frame.bytes;
        tx.board_order = order;
        tx.extra["airtime_ns"] = e.frame.airtime;
        tx.extra["carrier_hz"] = e.frame.carrier_hz;
        tx.extra["bit_rate"] = e.frame.bit_rate;
        if (e.frame.cw) {
            tx.extra["cw"] = true;
        }
        if (e.aborted) {
            tx.extra["aborted"] = true;
        }
        log_.add(tx);
        for (const auto &d : e.deliveries) {
            LogEvent rx;
            rx.t_ns = d.decided_at;
            rx.board = d.receiver;
            rx.event = "air_rx";
            rx.bytes = d.bytes;
            for (unsigned i = 0; i < boards_.size(); ++i) {
                if (boards_[i]->name() == d.receiver) {
                    rx.board_order = i;
                }
            }
            rx.extra["from"] = e.frame.sender;
            rx.extra["fate"] = d.fate;
            rx.extra["rssi_dbm"] = d.rssi_dbm;
            rx.extra["bit_errors"] = d.bit_errors;
            log_.add(rx);
        }
        if (e.frame.start + e.frame.airtime > last_activity_) {
            last_activity_ = e.frame.start + e.frame.airtime;
        }
    });
    in_runs_.resize(options.boards);
    out_runs_.resize(options.boards);
    // Every chip gives its frame to the air when its tune begins. A frame
    // that overlaps another one's end E starts before E, so it was announced
    // at least the shortest tune before E; a board is never more than a
    // quantum behind another, so the air knows it by E + (Q - tune). Frames
    // of the schedule go on board A's kernel, which runs first in every
    // quantum: known to every board by their start.
    Time shortest_tune = kQuantum;
    for (unsigned i = 0; i < options.boards; ++i) {
        Si4438Options chip = options.chip;
        for (const auto &[index, o] : options.chip_overrides) {
            if (index == i) {
                chip = o;
            }
        }
        shortest_tune = std::min(shortest_tune, chip.tune_time);
    }
    air_->set_decision_delay(kQuantum - shortest_tune);
    board_events_.resize(options.boards);
    board_activity_.resize(options.boards, 0);
    board_errors_.resize(options.boards);
    for (unsigned i = 0; i < options.boards; ++i) {
        Si4438Options chip = options.chip;
        for (const auto &[index, o] : options.chip_overrides) {
            if (index == i) {
                chip = o;
            }
        }
        const Engine engine = options.engine_of(i);
        std::filesystem::path image = options.image;
        for (const auto &[index, path] : options.image_overrides) {
            if (index == i) {
                image = path;
            }
        }
        boards_.push_back(std::make_unique<Board>(
            board_name(i), engine == Engine::kArm ? options.target_image : image, air_.get(), chip,
            engine));
        Board &b = *boards_.back();
        chips_.push_back(&b.chip());
        b.mcu().set_time_jumps(options.time_jumps);
        for (const auto &[index, port] : options.gdb_ports) {
            if (index == i) {
                const std::uint16_t p = b.attach_gdb(port);
                std::fprintf(stderr, "%s: gdb remote stub on 127.0.0.1:%u\n", b.name().c_str(), p);
            }
        }
        if (b.arm() != nullptr) {
            b.arm()->set_time_jumps(options.time_jumps);
            b.arm()->on_fault([this, i](const arm::FaultRecord &f) { log_core_fault(i, f); });
        }
        for (const auto &[index, e] : options.hsi_errors) {
            if (index == i) {
                b.mcu().set_hsi_error(e);
            }
        }
        b.on_uart_in([this, i](const TimedByte &tb) { record(i, "uart_in", in_runs_[i], tb); });
        b.on_uart_out([this, i](const TimedByte &tb) { record(i, "uart_out", out_runs_[i], tb); });
        b.on_uart_error([this, i](const Board::UartError &e) {
            LogEvent ev;
            ev.t_ns = e.t;
            ev.board = boards_[i]->name();
            ev.event = "uart_error";
            ev.bytes = {e.byte};
            ev.board_order = i;
            ev.extra["kind"] = e.kind == Usart::RxError::Overrun   ? "overrun"
                               : e.kind == Usart::RxError::Framing ? "framing"
                                                                   : "noise";
            add_event(i, std::move(ev));
        });
        uart_dropped_.push_back(
            static_cast<const volatile std::uint32_t *>(b.firmware_symbol("__g_uart_dropped")));
        uart_dropped_logged_.push_back(0);
        link_counters_.push_back(
            static_cast<const volatile std::uint32_t *>(b.firmware_symbol("__g_link_counters")));
        give_ups_logged_.push_back(0);
        give_up_bytes_logged_.push_back(0);
        // A reset starts a new image copy: its counters are new, and the log
        // says when and why.
        b.on_reset([this, i](ResetCause cause, Time t) {
            uart_dropped_[i] = static_cast<const volatile std::uint32_t *>(
                boards_[i]->firmware_symbol("__g_uart_dropped"));
            uart_dropped_logged_[i] = 0;
            link_counters_[i] = static_cast<const volatile std::uint32_t *>(
                boards_[i]->firmware_symbol("__g_link_counters"));
            give_ups_logged_[i] = 0;
            give_up_bytes_logged_[i] = 0;
            LogEvent ev;
            ev.t_ns = t;
            ev.board = boards_[i]->name();
            ev.event = "reset";
            ev.board_order = i;
            ev.extra["cause"] = reset_cause_name(cause);
            add_event(i, std::move(ev));
        });
    }
    const unsigned boards = std::max(1U, options.boards);
    unsigned threads = std::min(options.threads, boards);
    if (options.threads == WorldOptions::kAutoThreads) {
        // As many as share the boards out evenly: a quantum lasts as long as
        // the thread with the most boards takes.
        const unsigned cap =
            std::clamp(std::thread::hardware_concurrency(), 1U, WorldOptions::kMaxAutoThreads);
        const unsigned per_thread = (boards + cap - 1) / cap;
        threads = (boards + per_thread - 1) / per_thread;
        if (threads > 1) {
            pacer_ = std::make_unique<Pacer>();
        }
    }
    if (threads > 1) {
        crew_ = std::make_unique<Crew>(*this, threads);
    }
}

nlohmann::ordered_json World::summary() {
    nlohmann::ordered_json rec;
    rec["t_ns"] = now_;
    rec["event"] = "summary";
    nlohmann::ordered_json boards = nlohmann::ordered_json::array();
    char hex[16];
    const auto h = [&hex](std::uint32_t v) {
        std::snprintf(hex, sizeof hex, "0x%08X", v);
        return std::string(hex);
    };
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        Board &b = *boards_[i];
        nlohmann::ordered_json o;
        o["board"] = b.name();
        arm::ArmCore *core = b.arm();
        o["engine"] = core != nullptr ? "arm" : "native";
        // The reliable link's counters (firmware/link/link.h: frames_sent,
        // retries, give_ups, give_up_bytes, dups_dropped are its first five
        // words), while the board is on.
        if (const volatile std::uint32_t *c = link_counters_[i]; c != nullptr && b.powered()) {
            nlohmann::ordered_json link;
            link["frames_sent"] = c[0];
            link["retries"] = c[1];
            link["give_ups"] = c[kGiveUps];
            link["give_up_bytes"] = c[kGiveUpBytes];
            link["dups_dropped"] = c[4];
            o["link"] = link;
        }
        nlohmann::ordered_json entries = nlohmann::ordered_json::object();
        if (core == nullptr) {
            for (int irq = 0; irq < Mcu::kNumIrqs; ++irq) {
                if (const std::uint64_t n = b.mcu().irq_entries(irq); n != 0) {
                    entries["irq" + std::to_string(irq)] = n;
                }
            }
            o["entries"] = entries;
            boards.push_back(o);
            continue;
        }
        const arm::CoreStats &st = core->stats();
        const auto share = [&st](std::uint64_t c) {
            return st.cycles == 0
                       ? 0.0
                       : std::round(1e6 * static_cast<double>(c) / static_cast<double>(st.cycles)) /
                             1e6;
        };
        o["cycles"] = st.cycles;
        nlohmann::ordered_json shares;
        shares["thread"] = share(st.thread_cycles);
        shares["spin"] = share(st.spin_cycles);
        if (st.sleep_cycles != 0) {
            shares["sleep"] = share(st.sleep_cycles);
        }
        for (unsigned exc = 1; exc < arm::CoreStats::kExceptions; ++exc) {
            if (st.handler_cycles[exc] == 0 && st.entries[exc] == 0) {
                continue;
            }
            std::string name = core->handler_name(exc);
            shares[name] = share(st.handler_cycles[exc]);
            entries[name] = st.entries[exc];
        }
        o["shares"] = shares;
        o["entries"] = entries;
        nlohmann::ordered_json stack;
        stack["bottom"] = h(core->stack_bottom());
        stack["top"] = h(core->stack_top());
        const std::uint32_t low = core->stack_low_water();
        stack["lowest"] = h(low);
        stack["used_bytes"] = low == 0 ? 0U : core->stack_top() - low;
        o["stack"] = stack;
        o["faults"] = st.faults;
        boards.push_back(o);
    }
    rec["boards"] = boards;
    return rec;
}

void World::log_core_fault(unsigned board, const arm::FaultRecord &f) {
    // The core took a fault exception (or locked up): a fault event at its
    // time with what a debugger would read in the fault status registers.
    LogEvent ev;
    ev.t_ns = f.t;
    ev.board = boards_[board]->name();
    ev.event = "fault";
    ev.board_order = board;
    char hex[16];
    const auto h = [&hex](std::uint32_t v) {
        std::snprintf(hex, sizeof hex, "0x%08X", v);
        return std::string(hex);
    };
    ev.extra["kind"] = "core";
    ev.extra["exception"] = f.exception;
    ev.extra["cause"] = f.cause;
    ev.extra["cfsr"] = h(f.cfsr);
    ev.extra["hfsr"] = h(f.hfsr);
    ev.extra["bfar"] = h(f.bfar);
    ev.extra["pc"] = h(f.pc);
    ev.extra["function"] = f.function;
    nlohmann::ordered_json frame = nlohmann::ordered_json::array();
    for (const std::uint32_t w : f.frame) {
        frame.push_back(h(w));
    }
    ev.extra["frame"] = frame;
    add_event(board, std::move(ev));
}

void World::log_uart_drops() {
    for (unsigned i = 0; i < boards_.size(); ++i) {
        if (uart_dropped_[i] == nullptr || !boards_[i]->powered()) {
            continue;  // no counter, or none while the board is off (its RAM is gone)
        }
        const std::uint32_t n = *uart_dropped_[i];
        if (n == uart_dropped_logged_[i]) {
            continue;
        }
        // Stamped at the end of the quantum in which the receiver dropped them.
        LogEvent ev;
        ev.t_ns = now_;
        ev.board = boards_[i]->name();
        ev.event = "uart_error";
        ev.board_order = i;
        ev.extra["kind"] = "dropped";
        ev.extra["n"] = n - uart_dropped_logged_[i];
        log_.add(std::move(ev));
        uart_dropped_logged_[i] = n;
    }
    // The link's give-ups: link_counters_t's third and fourth words
    // (firmware/link/link.h), read as the board's debugger would.
    for (unsigned i = 0; i < boards_.size(); ++i) {
        const volatile std::uint32_t *c = link_counters_[i];
        if (c == nullptr || !boards_[i]->powered() || c[kGiveUps] == give_ups_logged_[i]) {
            continue;  // none while the board is off (its RAM is gone)
        }
        if (!boards_[i]->bridge_up()) {
            // Before the start-up has cleared the statics the record holds
            // whatever RAM held (the ARM engine's fill): the count starts
            // from what it is once the bridge runs.
            give_ups_logged_[i] = c[kGiveUps];
            give_up_bytes_logged_[i] = c[kGiveUpBytes];
            continue;
        }
        LogEvent ev;
        ev.t_ns = now_;
        ev.board = boards_[i]->name();
        ev.event = "link_give_up";
        ev.board_order = i;
        ev.extra["n"] = c[kGiveUps] - give_ups_logged_[i];
        ev.extra["bytes"] = c[kGiveUpBytes] - give_up_bytes_logged_[i];
        log_.add(std::move(ev));
        give_ups_logged_[i] = c[kGiveUps];
        give_up_bytes_logged_[i] = c[kGiveUpBytes];
    }
}

World::~World() {
    // Boards end (and unwind their firmware) before the air they joined; the
    // frames they leave undecided are no longer logged.
    crew_.reset();
    air_->on_log([](const AirLogEntry &) {});
    boards_.clear();
}

Board &World::board(const std::string &name) {
    for (auto &b : boards_) {
        if (b->name() == name) {
            return *b;
        }
    }
    throw std::out_of_range("no board " + name);
}

void World::record(unsigned board, const char *event, Run &run, const TimedByte &b) {
    if (run.open && (b.t > run.last + kRunGap || run.bytes.size() >= kRunMaxBytes)) {
        close(board, event, run);
    }
    if (!run.open) {
        run.open = true;
        run.first = b.t;
        run.bytes.clear();
    }
    run.last = b.t;
    run.bytes.push_back(b.byte);
    board_activity_[board] = std::max(board_activity_[board], b.t);
}

void World::close(unsigned board, const char *event, Run &run) {
    if (!run.open) {
        return;
    }
    LogEvent e;
    // Stamped with the time the run's first byte reached the line's far end
    // (its stop bit ended).
    e.t_ns = run.first;
    e.board = boards_[board]->name();
    e.event = event;
    e.bytes = std::move(run.bytes);
    e.board_order = board;
    e.extra["n"] = e.bytes.size();
    add_event(board, std::move(e));
    run = Run{};
}

void World::close_idle_runs() {
    for (unsigned i = 0; i < boards_.size(); ++i) {
        if (in_runs_[i].open && now_ > in_runs_[i].last + kRunGap) {
            close(i, "uart_in", in_runs_[i]);
        }
        if (out_runs_[i].open && now_ > out_runs_[i].last + kRunGap) {
            close(i, "uart_out", out_runs_[i]);
        }
    }
}

Time World::open_runs_start() const {
    Time t = kNever;
    for (const auto *runs : {&in_runs_, &out_runs_}) {
        for (const auto &r : *runs) {
            if (r.open) {
                t = std::min(t, r.first);
            }
        }
    }
    return t;
}

void World::close_log_runs() {
    for (unsigned i = 0; i < boards_.size(); ++i) {
        close(i, "uart_in", in_runs_[i]);
        close(i, "uart_out", out_runs_[i]);
    }
    gather();
}

unsigned World::threads() const {
    return crew_ ? crew_->size() : 1;
}

Time World::last_activity() const {
    Time t = last_activity_;
    for (const Time b : board_activity_) {
        t = std::max(t, b);
    }
    return t;
}

void World::run_board(std::size_t i, Time target) {
    try {
        boards_[i]->run_until(target);
    } catch (...) {
        board_errors_[i] = std::current_exception();
    }
    // What it changed on the air goes out now, once the boards before it are done.
    air_->done(boards_[i]->chip());
}

void World::gather() {
    for (auto &events : board_events_) {
        for (auto &e : events) {
            log_.add(std::move(e));
        }
        events.clear();
    }
}

void World::step() {
    const Time target = now_ + kQuantum;
    // The air behaves as if the boards ran one after the other, in order
    // (Air::hold), however they are spread over threads.
    air_->hold(chips_);
    const auto start =
        pacer_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (crew_ && (!pacer_ || pacer_->parallel())) {
        crew_->run(target);
        ++parallel_quanta_;
    } else {
        for (std::size_t i = 0; i < boards_.size(); ++i) {
            run_board(i, target);
        }
    }
    if (pacer_) {
        pacer_->quantum_done(start, std::chrono::steady_clock::now());
    }
    gather();
    air_->commit();
    for (auto &e : board_errors_) {
        if (e) {
            std::rethrow_exception(std::exchange(e, nullptr));
        }
    }
    now_ = target;
    close_idle_runs();
    log_uart_drops();
    for (auto &p : pollers_) {
        p(now_);
    }
}

void World::apply(const ScheduleItem &item) {
    using Kind = ScheduleItem::Kind;
    if (!item.on_board()) {
        // Timed on board A's kernel: it runs ahead of no other board by more
        // than a quantum, so every receiver learns of the frame in time.
        boards_.at(0)->kernel().at(item.t, [this, item] { send_foreign(item); });
        return;
    }
    unsigned index = 0;
    while (index < boards_.size() && boards_[index]->name() != item.board) {
        ++index;
    }
    if (index == boards_.size()) {
        throw std::out_of_range("no board " + item.board);
    }
    Board &b = *boards_[index];
    if (item.kind == Kind::UartBytes) {
        b.uart_send(item.bytes, item.t);
        return;
    }
    b.kernel().at(item.t, [this, &b, item, index] {
        switch (item.kind) {
            case Kind::MissedEdge:
                b.mcu().miss_next_edge(Board::kRadioIrqLine);
                break;
            case Kind::FifoCount:
                b.chip().inject_fifo_count(item.value);
                break;
            case Kind::NoCts:
                b.chip().inject_no_cts(item.duration);
                break;
            case Kind::ChipReset:
                b.chip().fault_power_on_reset();
                break;
            case Kind::HardFault:
                if (b.arm() != nullptr) {
                    b.arm()->force_fault(3);  // the engine's own exception entry
                } else {
                    b.mcu().inject_fault(CoreFault{});
                }
                break;
            case Kind::Hang:
                if (b.arm() != nullptr) {
                    b.arm()->hang();  // the thread spins; handlers still run
                } else {
                    b.mcu().hang();
                }
                break;
            default:
                break;
        }
        log_fault(item, index);
    });
}

void World::send_foreign(const ScheduleItem &item) {
    Si4438 &like = boards_.at(0)->chip();
    AirFrame f = like.air_frame_template();
    f.sender = kForeignSender;
    f.start = item.t;
    f.bytes = item.kind == ScheduleItem::Kind::AirPacket ? like.packet_for(item.bytes) : item.bytes;
    f.airtime = Air::airtime_of(f);
    air_->inject(f, boards_.at(0)->kernel());
}

void World::log_fault(const ScheduleItem &item, unsigned board) {
    LogEvent e;
    e.t_ns = boards_[board]->now();
    e.board = item.board;
    e.event = "fault";
    e.board_order = board;
    switch (item.kind) {
        case ScheduleItem::Kind::MissedEdge:
            e.extra["mcu_fault"] = "missed_edge";
            break;
        case ScheduleItem::Kind::HardFault:
            e.extra["mcu_fault"] = "hardfault";
            break;
        case ScheduleItem::Kind::Hang:
            e.extra["mcu_fault"] = "hang";
            break;
        case ScheduleItem::Kind::FifoCount:
            e.extra["chip_fault"] = "fifo_count";
            e.extra["value"] = item.value;
            break;
        case ScheduleItem::Kind::ChipReset:
            e.extra["chip_fault"] = "reset";
            break;
        default:
            e.extra["chip_fault"] = "no_cts";
            e.extra["ms"] = static_cast<double>(item.duration) / 1e6;
            break;
    }
    add_event(board, std::move(e));
}

void World::run_until(Time t) {
    while (now_ < t) {
        step();
    }
}

bool World::run_until_bridges_up(Time limit) {
    return run_until(
        [this] {
            for (auto &b : boards_) {
                if (!b->bridge_up()) {
                    return false;
                }
            }
            return true;
        },
        limit);
}

bool World::run_until(const std::function<bool()> &done, Time limit) {
    while (!done()) {
        if (now_ >= limit) {
            return false;
        }
        step();
    }
    return true;
}

}  // namespace sim::board
