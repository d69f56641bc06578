/// Several boards joined by one air, run in lockstep.
///
/// Time moves in quanta of Q = Air::kDecisionDelay (100 us): board A runs
/// until t + Q (its MCU's horizon hook parks its firmware thread), then B,
/// and so on; then the world runs its pollers (terminal, pseudo-terminal,
/// injection schedule) and moves on. No board is ever more than Q ahead of
/// another, which is what the air needs to decide every frame's fate with all
/// overlapping frames known. With the same inputs and seed a run is the same,
/// event for event.
///
/// The boards of a quantum may run side by side on several threads
/// (WorldOptions::threads): the air is held while they run (Air::hold), so
/// that each board sees on it what the boards before it did in the quantum
/// and nothing of those after it, as when they run one after the other;
/// their UART and fault events are gathered per board and logged in board
/// order. The run, its log and its air record are the same, byte for byte,
/// for any number of threads.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/air.h"
#include "sim/board/board.h"
#include "sim/board/event_log.h"
#include "sim/board/schedule.h"

namespace sim::board {

struct WorldOptions {
    unsigned boards = 2;
    std::uint64_t seed = 1;
    LinkParams link;  ///< between every pair of boards
    std::filesystem::path image = FirmwareImage::default_path();
    /// SPI transactions each chip's record keeps (the older half goes when
    /// it is full): about six seconds of a board streaming, far more than a
    /// follower reading it every half second (sim/traffic.h) needs.
    static constexpr std::size_t kChipTransactionKeep = 16384;
    Si4438Options chip = [] {
        Si4438Options o;
        o.transaction_log_limit = kChipTransactionKeep;
        return o;
    }();
    /// The cores' spin-wait hints jump to the next event (see Mcu::set_time_jumps).
    bool time_jumps = true;
    /// Threads that run the boards' quanta side by side (1: all on the
    /// calling thread). Board i then runs on thread i % threads, the first
    /// share on the calling thread. The hooks a board calls (on_uart_out,
    /// pin observers, ...) run on the thread that runs it: with more than
    /// one, a hook must touch only its own board's state.
    /// kAutoThreads: up to kMaxAutoThreads, as many as divide the boards
    /// evenly, used only while they are faster than the calling thread
    /// alone (measured over windows of quanta, tried again now and then: on
    /// a machine whose cores are busy, every hand-off waits for the OS
    /// scheduler); meanwhile the boards run on the calling thread.
    unsigned threads = 1;
    static constexpr unsigned kAutoThreads = 0;
    static constexpr unsigned kMaxAutoThreads = 8;
    /// Per board (by index), overriding `chip` where given.
    std::vector<std::pair<unsigned, Si4438Options>> chip_overrides;
    /// The engine of every board, and per board (by index) where it differs.
    Engine engine = Engine::kNative;
    std::vector<std::pair<unsigned, Engine>> engine_overrides;
    /// Per board (by index): a gdb remote stub on this port (ARM engine only).
    std::vector<std::pair<unsigned, std::uint16_t>> gdb_ports;
    /// The target image the boards on the ARM engine run.
    std::filesystem::path target_image = default_target_image();
    /// The engine board `i` runs on.
    [[nodiscard]] Engine engine_of(unsigned i) const {
        Engine e = engine;
        for (const auto &[index, o] : engine_overrides) {
            if (index == i) {
                e = o;
            }
        }
        return e;
    }
    /// Boards (by index) whose internal RC oscillator is off nominal, by a
    /// fraction (-0.025: 2.5 % slow; Mcu::set_hsi_error).
    std::vector<std::pair<unsigned, double>> hsi_errors;
    /// Per board (by index), overriding `image` where given, for boards on
    /// the native engine (a board that runs the plain build:
    /// FirmwareImage::plain_path()).
    std::vector<std::pair<unsigned, std::filesystem::path>> image_overrides;
};

class World {
  public:
    static constexpr Time kQuantum = Air::kDecisionDelay;

    explicit World(const WorldOptions &options = {});
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    [[nodiscard]] std::size_t size() const { return boards_.size(); }
    Board &board(std::size_t i) { return *boards_.at(i); }
    Board &board(const std::string &name);
    Air &air() { return *air_; }
    [[nodiscard]] Time now() const { return now_; }

    /// One quantum: every board in turn to now + Q, then the pollers.
    void step();
    void run_until(Time t);
    void run_for(Time dt) { run_until(now_ + dt); }
    /// Step until `done()` holds (checked between quanta) or `limit` passes;
    /// true if it held.
    bool run_until(const std::function<bool()> &done, Time limit);
    /// Run until every board's bridge is up or `limit` passes; true if they are.
    bool run_until_bridges_up(Time limit);

    /// Carries `item` out at its time (at once if that has passed). Air items
    /// send as a foreign transmitter set up like board A (its carrier, rate,
    /// modulation, power, preamble and sync word now), at the world's default
    /// link; faults go to the board named. Faults are logged as "fault"
    /// events; the foreign frame shows as an air_tx from kForeignSender.
    /// Throws std::out_of_range for an unknown board.
    void apply(const ScheduleItem &item);

    /// Called between quanta, with the world's time, while no firmware runs.
    void add_poller(std::function<void(Time)> poller) { pollers_.push_back(std::move(poller)); }

    /// The run's record: USART1 traffic of every board (runs of bytes that
    /// follow one another within two character times form one event) and
    /// every frame with its fate at every receiver.
    EventLog &log() {
        gather();
        return log_;
    }
    /// The run's summary record (the log's last record, "event":"summary"):
    /// per board its engine, and on the ARM engine the core's cycles in each
    /// handler, in thread code and in the spin-wait hint as shares of the
    /// run, handler entries, the stack's deepest point against its bottom
    /// and the faults taken; on the native engine the handler entries.
    [[nodiscard]] nlohmann::ordered_json summary();
    /// Closes the UART runs still open (at the end of a run).
    void close_log_runs();
    /// First byte time of the earliest UART run still open (kNever if none):
    /// events before it are final, later ones may still be joined by it.
    [[nodiscard]] Time open_runs_start() const;
    /// Time of the last UART byte or air frame anywhere.
    [[nodiscard]] Time last_activity() const;
    /// Threads the boards run on (WorldOptions::threads, at most one per
    /// board; with kAutoThreads, those it may use).
    [[nodiscard]] unsigned threads() const;
    /// Quanta run so far on several threads (for kAutoThreads: how often
    /// they were the faster).
    [[nodiscard]] std::uint64_t parallel_quanta() const { return parallel_quanta_; }

    /// "A", "B", ... for board index 0, 1, ...
    static std::string board_name(unsigned index);

  private:
    struct Run {
        bool open = false;
        Time first = 0;
        Time last = 0;
        std::vector<std::uint8_t> bytes;
    };
    void record(unsigned board, const char *event, Run &run, const TimedByte &b);
    void close(unsigned board, const char *event, Run &run);
    void close_idle_runs();
    class Crew;   // the threads besides the caller's
    class Pacer;  // chooses for kAutoThreads
    /// Board i's quantum up to `target`; an exception is kept for step().
    void run_board(std::size_t i, Time target);
    /// Board events of the quanta run so far into the log, board by board.
    void gather();
    void add_event(unsigned board, LogEvent e) { board_events_[board].push_back(std::move(e)); }
    void send_foreign(const ScheduleItem &item);
    void log_fault(const ScheduleItem &item, unsigned board);
    /// A fault exception a board's ARM core took, as a fault event.
    void log_core_fault(unsigned board, const arm::FaultRecord &f);
    /// Logs the bytes each board's UART receiver dropped since the last look.
    /// The receivers' dropped bytes and the links' give-ups, logged as they grow.
    void log_uart_drops();
    /// Word indices in the image's link_counters_t (firmware/link/link.h).
    static constexpr unsigned kGiveUps = 2, kGiveUpBytes = 3;

    std::unique_ptr<Air> air_;
    std::vector<std::unique_ptr<Board>> boards_;
    std::vector<const AirNode *> chips_;  ///< the boards' nodes on the air
    std::vector<Run> in_runs_, out_runs_;
    std::vector<std::function<void(Time)>> pollers_;
    /// Each board's count of bytes its UART receiver dropped (the firmware's
    /// exported counter, read as a debugger would), and the count last logged.
    std::vector<const volatile std::uint32_t *> uart_dropped_;
    std::vector<std::uint32_t> uart_dropped_logged_;
    /// Each board's reliable link counters (the image's __g_link_counters):
    /// its give-ups are logged as they grow.
    std::vector<const volatile std::uint32_t *> link_counters_;
    std::vector<std::uint32_t> give_ups_logged_;
    std::vector<std::uint32_t> give_up_bytes_logged_;
    EventLog log_;
    std::vector<std::vector<LogEvent>> board_events_;  ///< per board, not yet in log_
    std::vector<Time> board_activity_;                 ///< per board: last UART byte
    std::vector<std::exception_ptr> board_errors_;
    std::unique_ptr<Crew> crew_;
    std::unique_ptr<Pacer> pacer_;
    std::uint64_t parallel_quanta_ = 0;
    Time now_ = 0;
    Time last_activity_ = 0;
};

}  // namespace sim::board
