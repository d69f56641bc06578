// wexra-sim: wexra-bridge boards on the simulated air.
//
// Each board runs its own copy of the firmware from reset; USART1 of each
// board goes to an endpoint (this terminal, a pseudo-terminal, an echo of its
// own output, or nowhere); scripted input comes from a JSON Lines schedule and
// every UART byte and air frame can be logged as JSON Lines. See README.md.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <cstdlib>
#include <limits>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_input.h"
#include "schedule_input.h"
#include "sim/board/vcd.h"
#include "sim/board/world.h"
#include "terminal.h"

/// Called once every board's firmware copy is loaded, before any runs: a
/// debugger's place to stop and choose one board's copy (tools/gdb/wexra.py).
extern "C" [[gnu::noinline, gnu::used]] void wexra_sim_boards_loaded() {
    asm volatile("");
}

namespace {

using sim::Time;
using sim::board::Board;
using sim::board::World;

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_sigint(int) {
    g_interrupted = 1;
}

/// Puts a terminal into raw mode and restores it when it goes.
class RawTerminal {
  public:
    explicit RawTerminal(int fd) : fd_(fd) {
        if (::isatty(fd_) != 0 && ::tcgetattr(fd_, &saved_) == 0) {
            termios raw = saved_;
            ::cfmakeraw(&raw);
            ::tcsetattr(fd_, TCSANOW, &raw);
            active_ = true;
        }
    }
    ~RawTerminal() {
        if (active_) {
            ::tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
    [[nodiscard]] bool active() const { return active_; }

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

/// Reads at most `max` bytes of what is waiting on `fd` without blocking;
/// false at end of file. What is not read stays in the descriptor (a pipe's or
/// a terminal's buffer), so a writer faster than the board's line waits.
bool read_available(int fd, std::vector<std::uint8_t> &out, std::size_t max) {
    while (out.size() < max) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) {
            return true;
        }
        std::uint8_t buf[256];
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR || errno == EIO;  // EIO: no client on a pty
        }
        out.insert(out.end(), buf, buf + n);
    }
    return true;
}

// Live input (terminal, pipe, pty) is taken only as fast as the board's line
// takes it: no more than this much line time is queued ahead of the line.
constexpr Time kInputAhead = 2 * sim::kMs;
// Live input and a pty's line settings are looked at this often (of virtual
// time; paced, of real time too): a quantum's syscalls cost an idle session
// more than its boards.
constexpr Time kLookEvery = sim::kMs;

/// Bytes the board's input line can take now with at most kInputAhead queued.
std::size_t line_room(const Board &b, Time now) {
    const Time free_at = std::max(b.uart_line_free_at(), now);
    if (free_at >= now + kInputAhead) {
        return 0;
    }
    const double byte_ns = b.uart_far_format().frame_bits() * 1e9 / b.uart_far_baud();
    return static_cast<std::size_t>(static_cast<double>(now + kInputAhead - free_at) / byte_ns) + 1;
}

/// One board's console endpoint.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    /// Between quanta: output goes out; with `take_input`, bytes from outside
    /// go to the board's input.
    virtual void poll(Board & /*board*/, Time /*now*/, bool /*take_input*/) {}
    /// Still a source of input (a terminal not at end of file, a pty).
    [[nodiscard]] virtual bool interactive() const { return false; }

  protected:
    /// True once every kLookEvery: time to look at the input again.
    bool look_due(Time now) {
        if (now < next_look_) {
            return false;
        }
        next_look_ = now + kLookEvery;
        return true;
    }

  public:
    /// What the board's USART1 is connected to, for the line at start.
    [[nodiscard]] virtual std::string describe() const = 0;
    /// A note of wexra-sim's own about the board, where its user looks.
    virtual void note(const std::string &text) {
        std::fprintf(stderr, "wexra-sim: %s\n", text.c_str());
    }

  private:
    Time next_look_ = 0;
};

/// Board on this terminal. On a terminal, the screen logic of `Terminal`:
/// local echo of the line being typed, sent on Enter; the board's line ends
/// mapped so that rows never overwrite one another. Piped input goes to the
/// board as it comes.
class StdioEndpoint : public Endpoint {
  public:
    StdioEndpoint(Board &b, sim::app::TerminalOptions options)
        : raw_(STDIN_FILENO), term_([&] {
              options.echo = options.echo && raw_.active();
              return options;
          }()) {
        b.on_uart_out([this](const sim::board::TimedByte &tb) { pending_.push_back(tb.byte); });
    }
    void poll(Board &b, Time now, bool take_input) override {
        if (!pending_.empty()) {
            update_columns();
            write_screen(term_.receive(pending_));
            pending_.clear();
        }
        if (eof_ || !take_input || !look_due(now)) {
            return;
        }
        std::vector<std::uint8_t> in;
        const std::size_t room = line_room(b, now);
        if (room == 0) {
            return;
        }
        eof_ = !read_available(STDIN_FILENO, in, room);
        if (in.empty()) {
            return;
        }
        if (!raw_.active()) {
            b.uart_send(in, now);
            return;
        }
        update_columns();
        const sim::app::Terminal::Keys k = term_.type(in, now);
        write_screen(k.screen);
        if (k.interrupt) {
            g_interrupted = 1;  // Ctrl-C arrives as a byte in raw mode
        }
        if (!k.to_board.empty()) {
            b.uart_send(k.to_board, now);
        }
    }
    [[nodiscard]] bool interactive() const override { return !eof_; }
    [[nodiscard]] std::string describe() const override {
        return ::isatty(STDIN_FILENO) != 0 ? "this terminal" : "stdin and stdout";
    }
    void note(const std::string &text) override {
        if (!raw_.active()) {
            Endpoint::note(text);
            return;
        }
        update_columns();
        write_screen(term_.note(text));
    }

  private:
    void update_columns() {
        winsize ws{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
            term_.set_columns(ws.ws_col);
        }
    }
    static void write_screen(const std::string &s) {
        if (!s.empty()) {
            std::fwrite(s.data(), 1, s.size(), stdout);
            std::fflush(stdout);
        }
    }

    RawTerminal raw_;
    sim::app::Terminal term_;
    std::vector<std::uint8_t> pending_;
    bool eof_ = false;
};

class PtyEndpoint : public Endpoint {
  public:
    explicit PtyEndpoint(Board &b) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("cannot open a pseudo-terminal");
        }
        const char *path = ::ptsname(master_);
        path_ = path != nullptr ? path : "?";
        // Keep our own handle on the slave side, raw, so that the line stays up
        // while no client is attached.
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ >= 0) {
            termios t{};
            ::tcgetattr(slave_, &t);
            ::cfmakeraw(&t);
            ::cfsetspeed(&t, B115200);
            ::tcsetattr(slave_, TCSANOW, &t);
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        b.on_uart_out([this](const sim::board::TimedByte &tb) { pending_.push_back(tb.byte); });
    }
    ~PtyEndpoint() override {
        if (slave_ >= 0) {
            ::close(slave_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    PtyEndpoint(const PtyEndpoint &) = delete;
    PtyEndpoint &operator=(const PtyEndpoint &) = delete;

    void poll(Board &b, Time now, bool take_input) override {
        if (!pending_.empty()) {
            // Nobody reading and the buffer full: the bytes are dropped, as
            // on a line with nothing attached.
            [[maybe_unused]] const ssize_t n = ::write(master_, pending_.data(), pending_.size());
            pending_.clear();
        }
        if (!look_due(now)) {
            return;
        }
        std::vector<std::uint8_t> in;
        if (take_input) {
            read_available(master_, in, line_room(b, now));
        }
        // The settings once the bytes are read: bytes still waiting when the
        // client changed them go at the new ones, as from a UART's buffer.
        follow_line_settings(b);
        if (!in.empty()) {
            b.uart_send(in, now);
        }
    }
    [[nodiscard]] bool interactive() const override { return true; }
    [[nodiscard]] std::string describe() const override { return "pty " + path_; }

  private:
    /// The client's line settings (its termios on the pty) are those of the
    /// far end of the board's line: its speed, data bits, parity and stop
    /// bits.
    void follow_line_settings(Board &b) {
        termios t{};
        if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) {
            return;
        }
        const double baud = sim::app::baud_of(::cfgetospeed(&t));
        const sim::LineFormat format = sim::app::line_format(t.c_cflag);
        if (baud > 0 && (baud != b.uart_far_baud() || !(format == b.uart_far_format()))) {
            b.set_uart_far_end(baud, format);
            note(b.name() + "'s pty client at " + std::to_string(static_cast<long>(baud)) + " " +
                 sim::app::format_name(format) + " (the board runs 115200 8N1)");
        }
    }

  public:
  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::vector<std::uint8_t> pending_;
};

class EchoEndpoint : public Endpoint {
  public:
    explicit EchoEndpoint(Board &b) {
        b.on_uart_out([&b](const sim::board::TimedByte &tb) { b.uart_send({tb.byte}, tb.t); });
    }
    [[nodiscard]] std::string describe() const override { return "echo"; }
};

using sim::board::ScheduleItem;

// With no interactive endpoint and no --duration, a run ends when the input
// schedule is done, every input line is idle, and neither a UART nor the air
// has been active for this long (long enough for a packet to cross, be
// echoed and cross back).
constexpr Time kQuietEnd = 200 * sim::kMs;
// The terminal and pseudo-terminals are read once the boards have settled
// after reset: banners out (B's echoed banner crosses the air) and this long
// quiet. Bytes typed or piped earlier wait in the terminal's buffer, so they
// never meet the banners on the air.
constexpr Time kSettle = 100 * sim::kMs;

}  // namespace

namespace {

int run(int argc, char **argv) {
    using sim::app::kExitUsage;
    CLI::App app{"wexra-sim: wexra-bridge boards on a simulated 433 MHz air"};
    // Numbers are taken as text and checked here (NaN, infinity, range,
    // overflow), not by the option parser.
    std::string boards_text = "2";
    std::string threads_text = "auto";
    std::vector<std::string> uarts;
    std::string inject_path, log_path;
    std::optional<std::string> duration_text;
    bool fast = false;
    bool no_time_jumps = false;
    std::string seed_text = "1";
    std::string distance_text = "1", loss_text = "0", ber_text = "0";
    bool no_echo = false;
    std::string map_name;
    std::vector<std::string> engines;
    std::vector<std::string> gdbs;
    std::string target_image;
    std::vector<std::string> hsi_error_texts;
    std::vector<std::pair<unsigned, double>> hsi_errors;
    app.add_option("--hsi-error", hsi_error_texts,
                   "BOARD=E%: that board's internal oscillator off by E per cent (e.g. B=-2.5%); "
                   "every clock derived from it moves (repeatable)")
        ->type_name("BOARD=E%");
    app.add_option("--boards", boards_text, "boards A, B, C, ... (1 to 26; default 2)")
        ->type_name("UINT");
    app.add_option("--threads", threads_text,
                   "threads that run the boards' quanta side by side: 1 to 26, or auto (up to "
                   "8, used while faster than one: not on a busy machine); the log is the same, "
                   "byte for byte, for any number; one with --vcd; default auto")
        ->type_name("UINT|auto");
    app.add_option("--uart", uarts,
                   "BOARD=ENDPOINT with ENDPOINT stdio | pty | echo | none (repeatable; "
                   "default A=stdio, B=echo)")
        ->type_name("BOARD=ENDPOINT");
    app.add_option("--inject", inject_path,
                   "schedule: JSON Lines, one of the forms below a line, at virtual time t_ms; "
                   "# comment lines and blank lines skipped (a file or a pipe, - for stdin (not "
                   "while a board is on the terminal); at most 1 MiB a line, 16 MiB in all; "
                   "default none)")
        ->type_name("FILE|-");
    app.add_option("--log", log_path,
                   "JSON Lines log of UART and air events, - for stdout (not while a board is "
                   "on the terminal); default none")
        ->type_name("FILE|-");
    std::string vcd_path;
    app.add_option("--vcd", vcd_path,
                   "Value Change Dump of every board's pins (<board>_uart_tx, _uart_rx, _spi_sck, "
                   "_spi_mosi, _spi_miso, _nsel, _nirq, _sdn; 1 ns), for PulseView or GTKWave; "
                   "default none")
        ->type_name("FILE");
    std::string vcd_boards_text, vcd_signals_text;
    std::optional<std::string> vcd_from_text, vcd_to_text;
    app.add_option("--vcd-boards", vcd_boards_text,
                   "the boards the trace keeps, e.g. A,C (default all)")
        ->type_name("BOARD,...");
    app.add_option("--vcd-signals", vcd_signals_text,
                   "the signals the trace keeps, e.g. uart_tx,nsel (default all)")
        ->type_name("NAME,...");
    app.add_option("--vcd-from", vcd_from_text,
                   "the trace starts at this virtual time, with every signal's level then (ms; "
                   "default 0)")
        ->type_name("MS");
    app.add_option("--vcd-to", vcd_to_text,
                   "the trace ends at this virtual time (ms; default: the run's end)")
        ->type_name("MS");
    app.add_option("--duration", duration_text,
                   "stop after this much virtual time (ms, 0 to 1e9; default: at Ctrl-C or end of "
                   "input with a terminal or pty, else when the schedule is done and all is quiet)")
        ->type_name("MS");
    app.add_flag("--fast", fast,
                 "no pacing to real time (default: paced when a board is on the terminal or a "
                 "pty)");
    app.add_flag("--no-time-jumps", no_time_jumps,
                 "every spin-wait hint of the firmware takes one NOP's time instead of jumping to "
                 "the next event (slower; for comparing runs; default: jumps)");
    app.add_option("--seed", seed_text,
                   "seed of the air's random faults (0 to 18446744073709551615; default 1)")
        ->type_name("UINT");
    app.add_option("--distance", distance_text, "metres between the boards (> 0 to 1e7; default 1)")
        ->type_name("FLOAT");
    app.add_option("--loss", loss_text, "probability that a frame is lost (0 to 1; default 0)")
        ->type_name("FLOAT");
    app.add_option("--ber", ber_text, "bit error rate on the air (0 to 1; default 0)")
        ->type_name("FLOAT");
    app.add_flag("--no-echo", no_echo,
                 "board on the terminal: keys go to it as typed, nothing is shown locally "
                 "(default: the line being typed is shown and goes out on Enter, with its CR)");
    app.add_option("--map", map_name,
                   "board on the terminal, its line ends on the screen: lines (CR, LF and CR LF "
                   "each end a row), crcrlf (CR becomes CR LF) or none (default: lines when the "
                   "output is a terminal, else none)")
        ->type_name("lines|crcrlf|none");
    app.add_option("--engine", engines,
                   "what runs the firmware: native (the host build, default) or arm (the "
                   "target image on the ARM engine, every instruction costed); for all boards, or "
                   "one board as B=arm (repeatable)")
        ->type_name("[BOARD=]native|arm");
    app.add_option("--gdb", gdbs,
                   "a gdb remote stub for board B on the ARM engine, B=PORT (0: any free port, "
                   "printed): the board waits at reset for gdb-multiarch on the target .elf "
                   "(`target remote :PORT`); the world waits while gdb has it stopped")
        ->type_name("BOARD=PORT");
    app.add_option("--image", target_image,
                   "the target image (.elf) the ARM engine runs (default: the one the build made)")
        ->type_name("FILE");
    app.set_version_flag("--version", std::string("wexra-sim ") + WEXRA_VERSION);
    app.footer(
        "Examples:\n"
        "  wexra-sim                      board A on this terminal, B echoing over the air\n"
        "  wexra-sim --uart A=none --uart B=none --inject in.jsonl --log run.jsonl \\\n"
        "            --duration 400 --fast --vcd run.vcd\n"
        "  wexra-sim --uart A=echo --uart B=pty    a serial program on B's pseudo-terminal\n\n"
        "Schedule (--inject), one form a line (T: virtual ms, 0 to 1e9):\n" +
        sim::app::schedule_help() + "\n" +
        "Log (--log): JSON Lines. The first line records the run: {\"event\": \"start\", "
        "\"wexra_sim\": version, "
        "\"seed\": .., \"options\": {..}, \"args\": [..]}; then one event a line in time order: "
        "{\"t_ns\", \"board\", \"event\": uart_in | uart_out | uart_error | air_tx | air_rx | "
        "fault, \"hex\", ...} (uart_in, uart_out: a run of \"n\" bytes, at most 4096; uart_error: "
        "kind overrun | framing | noise, or dropped with \"n\" bytes the receiver had no room "
        "for; air_tx: airtime_ns, carrier_hz, bit_rate, board "
        "\"foreign\" for a scheduled air frame; air_rx: from, fate, rssi_dbm, bit_errors; "
        "fault: mcu_fault or chip_fault with value / ms).\n\n"
        "Exit status: 0 when the run ends (its duration, end of input, Ctrl-C, SIGTERM, "
        "SIGHUP); 1 when it fails while running (the log or the trace cannot be written, a "
        "read fails, the simulation fails); 2 for a usage error, before anything runs (a bad "
        "option or value; a schedule that is missing, unreadable, too long or has a bad line, "
        "an unknown or missing key).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e);  // --help, --version
        }
        std::cerr << "wexra-sim: " << e.what() << "\nRun with --help for more information.\n";
        return kExitUsage;
    }

    sim::app::TerminalOptions terminal;
    terminal.echo = !no_echo;
    terminal.map =
        ::isatty(STDOUT_FILENO) != 0 ? sim::app::LineMap::kLines : sim::app::LineMap::kNone;
    if (!map_name.empty() && !sim::app::parse_line_map(map_name, terminal.map)) {
        std::cerr << "wexra-sim: --map \"" << sim::app::excerpt(map_name)
                  << "\": expected lines, crcrlf or none\n";
        return kExitUsage;
    }
    terminal.byte_time = static_cast<Time>(sim::board::kByteTimeNs);

    std::optional<double> duration_ms;
    unsigned boards = 2;
    unsigned threads = sim::board::WorldOptions::kAutoThreads;
    std::uint64_t seed = 1;
    double distance = 1.0, loss = 0.0, ber = 0.0;
    std::map<std::string, std::string> kinds;
    std::vector<ScheduleItem> schedule;
    sim::board::Engine engine_all = sim::board::Engine::kNative;
    std::vector<std::pair<unsigned, sim::board::Engine>> engine_each;
    std::vector<std::pair<unsigned, std::uint16_t>> gdb_each;
    sim::board::VcdOptions vcd_options;
    try {
        boards = static_cast<unsigned>(sim::app::parse_unsigned(boards_text, "--boards", 1, 26));
        threads =
            threads_text == "auto"
                ? sim::board::WorldOptions::kAutoThreads
                : static_cast<unsigned>(sim::app::parse_unsigned(threads_text, "--threads", 1, 26));
        seed = sim::app::parse_unsigned(seed_text, "--seed", 0,
                                        std::numeric_limits<std::uint64_t>::max());
        distance = sim::app::parse_real(distance_text, "--distance", 0.0, 1e7);
        if (distance <= 0) {
            throw sim::app::UsageError("--distance: must be more than 0");
        }
        loss = sim::app::parse_real(loss_text, "--loss", 0.0, 1.0);
        ber = sim::app::parse_real(ber_text, "--ber", 0.0, 1.0);
        if (duration_text) {
            duration_ms =
                sim::app::parse_real(*duration_text, "--duration", 0.0, sim::app::kMaxTimeMs);
        }
        auto list = [](const std::string &text) {
            std::vector<std::string> out;
            std::stringstream in(text);
            for (std::string item; std::getline(in, item, ',');) {
                if (!item.empty()) {
                    out.push_back(item);
                }
            }
            return out;
        };
        vcd_options.boards = list(vcd_boards_text);
        vcd_options.signals = list(vcd_signals_text);
        for (const auto &b : vcd_options.boards) {
            if (b.size() != 1 || b[0] < 'A' || b[0] >= static_cast<char>('A' + boards)) {
                throw sim::app::UsageError("--vcd-boards: no board \"" + sim::app::excerpt(b) +
                                           "\"");
            }
        }
        for (const auto &s : vcd_options.signals) {
            if (sim::board::VcdWriter::signal_of(s) == sim::board::VcdWriter::kSignals) {
                throw sim::app::UsageError("--vcd-signals: no signal \"" + sim::app::excerpt(s) +
                                           "\" (uart_tx, uart_rx, spi_sck, spi_mosi, spi_miso, "
                                           "nsel, nirq, sdn)");
            }
        }
        if (vcd_from_text) {
            vcd_options.from = sim::app::ms_to_time(
                sim::app::parse_real(*vcd_from_text, "--vcd-from", 0.0, sim::app::kMaxTimeMs),
                "--vcd-from");
        }
        if (vcd_to_text) {
            vcd_options.to = sim::app::ms_to_time(
                sim::app::parse_real(*vcd_to_text, "--vcd-to", 0.0, sim::app::kMaxTimeMs),
                "--vcd-to");
        }
        if (vcd_options.to <= vcd_options.from) {
            throw sim::app::UsageError("--vcd-to: must be later than --vcd-from");
        }
        if (vcd_path.empty() && (!vcd_options.boards.empty() || !vcd_options.signals.empty() ||
                                 vcd_from_text || vcd_to_text)) {
            throw sim::app::UsageError(
                "--vcd-boards, --vcd-signals, --vcd-from, --vcd-to: no --vcd FILE");
        }

        // The defaults apply to the boards there are; a board named on the
        // command line must exist.
        kinds["A"] = "stdio";
        if (boards >= 2) {
            kinds["B"] = "echo";
        }
        for (const auto &u : uarts) {
            const auto eq = u.find('=');
            const std::string board = u.substr(0, eq);
            const std::string kind = eq == std::string::npos ? "" : u.substr(eq + 1);
            if (kind != "stdio" && kind != "pty" && kind != "echo" && kind != "none") {
                throw sim::app::UsageError("--uart \"" + sim::app::excerpt(u) +
                                           "\": expected BOARD=stdio|pty|echo|none");
            }
            bool known = false;
            for (unsigned i = 0; i < boards; ++i) {
                known = known || World::board_name(i) == board;
            }
            if (!known) {
                throw sim::app::UsageError("--uart: no board \"" + sim::app::excerpt(board) +
                                           "\" (the boards are A to " +
                                           World::board_name(boards - 1) + ")");
            }
            kinds[board] = kind;
        }
        int on_stdio = 0;
        for (const auto &[name, kind] : kinds) {
            on_stdio += kind == "stdio" ? 1 : 0;
        }
        if (on_stdio > 1) {
            throw sim::app::UsageError("--uart: only one board can be on stdio");
        }
        if (log_path == "-" && on_stdio > 0) {
            throw sim::app::UsageError(
                "--log -: stdout is the terminal of the board on stdio; log to a file, or give "
                "that board another endpoint (--uart BOARD=none|echo|pty)");
        }
        sim::board::WorldOptions probe;
        for (const std::string &e : engines) {
            const auto eq = e.find('=');
            const std::string name = eq == std::string::npos ? e : e.substr(eq + 1);
            if (name != "native" && name != "arm") {
                throw sim::app::UsageError("--engine " + e + ": the engine is native or arm");
            }
            const sim::board::Engine engine =
                name == "arm" ? sim::board::Engine::kArm : sim::board::Engine::kNative;
            if (eq == std::string::npos) {
                engine_all = engine;
                continue;
            }
            const std::string board = e.substr(0, eq);
            if (board.size() != 1 || board[0] < 'A' ||
                static_cast<unsigned>(board[0] - 'A') >= boards) {
                std::string why = "--engine " + e;
                why += ": no board " + board;
                throw sim::app::UsageError(why);
            }
            engine_each.emplace_back(static_cast<unsigned>(board[0] - 'A'), engine);
        }
        for (const std::string &g : gdbs) {
            const auto eq = g.find('=');
            const std::string board = g.substr(0, eq);
            if (eq == std::string::npos || board.size() != 1 || board[0] < 'A' ||
                static_cast<unsigned>(board[0] - 'A') >= boards) {
                throw sim::app::UsageError("--gdb " + g + ": expected BOARD=PORT");
            }
            const auto port = sim::app::parse_unsigned(g.substr(eq + 1), "--gdb", 0, 65535);
            gdb_each.emplace_back(static_cast<unsigned>(board[0] - 'A'),
                                  static_cast<std::uint16_t>(port));
        }
        probe.engine = engine_all;
        probe.engine_overrides = engine_each;
        const std::filesystem::path image =
            target_image.empty() ? probe.target_image : std::filesystem::path(target_image);
        bool any_arm = false;
        for (unsigned i = 0; i < boards; ++i) {
            any_arm = any_arm || probe.engine_of(i) == sim::board::Engine::kArm;
        }
        for (const auto &[index, port] : gdb_each) {
            (void)port;
            if (probe.engine_of(index) != sim::board::Engine::kArm) {
                std::string why = "--gdb: board ";
                why += World::board_name(index) + " runs on the native engine (add --engine " +
                       World::board_name(index) + "=arm)";
                throw sim::app::UsageError(why);
            }
        }
        if (any_arm && !std::filesystem::exists(image)) {
            throw sim::app::UsageError(
                "--engine arm: no target image at " + image.string() +
                " (the ARM toolchain builds it: `bash scripts/setup.sh test` installs it, then "
                "`cmake --preset target && cmake --build --preset target`; or name an image with "
                "--image)");
        }
        if (inject_path == "-" && on_stdio > 0) {
            throw sim::app::UsageError(
                "--inject -: stdin is the terminal of the board on stdio; give the schedule as a "
                "file, or that board another endpoint (--uart BOARD=none|echo|pty)");
        }
        for (const auto &h : hsi_error_texts) {
            const auto eq = h.find('=');
            std::string value = eq == std::string::npos ? "" : h.substr(eq + 1);
            if (!value.empty() && value.back() == '%') {
                value.pop_back();
            }
            unsigned index = boards;
            for (unsigned i = 0; i < boards; ++i) {
                index = World::board_name(i) == h.substr(0, eq) ? i : index;
            }
            if (eq == std::string::npos || index == boards) {
                throw sim::app::UsageError("--hsi-error \"" + sim::app::excerpt(h) +
                                           "\": expected BOARD=E% with a board of the run");
            }
            hsi_errors.emplace_back(
                index, sim::app::parse_real(value, "--hsi-error", -50.0, 50.0) / 100.0);
        }
        if (!inject_path.empty()) {
            schedule = sim::app::read_schedule(inject_path, boards);
        }
    } catch (const sim::app::UsageError &e) {
        std::cerr << "wexra-sim: " << e.what() << "\n";
        return kExitUsage;
    }

    // From here on a signal ends the run as its end does: the last output,
    // the log and the trace written out, the terminal restored.
    std::signal(SIGINT, on_sigint);
    std::signal(SIGTERM, on_sigint);
    std::signal(SIGHUP, on_sigint);  // the terminal went away
    try {
        sim::app::LogFile log;
        if (!log_path.empty()) {
            log.open(log_path);
            // The first line: what produced this log.
            nlohmann::ordered_json head;
            head["event"] = "start";
            head["wexra_sim"] = WEXRA_VERSION;
            head["seed"] = seed;
            head["image"] = sim::board::FirmwareImage::default_path().string();
            nlohmann::ordered_json o;
            o["boards"] = boards;
            o["uart"] = kinds;
            o["inject"] = inject_path.empty() ? nullptr : nlohmann::ordered_json(inject_path);
            o["duration_ms"] = duration_ms ? nlohmann::ordered_json(*duration_ms) : nullptr;
            o["fast"] = fast;
            o["time_jumps"] = !no_time_jumps;
            if (!vcd_path.empty()) {
                o["threads"] = 1;
            } else if (threads == sim::board::WorldOptions::kAutoThreads) {
                o["threads"] = "auto";
            } else {
                o["threads"] = threads;
            }
            o["distance_m"] = distance;
            o["loss"] = loss;
            o["ber"] = ber;
            o["vcd"] = vcd_path.empty() ? nullptr : nlohmann::ordered_json(vcd_path);
            o["echo"] = !no_echo;
            o["map"] = map_name.empty() ? nlohmann::ordered_json("auto")
                                        : nlohmann::ordered_json(map_name);
            head["options"] = o;
            head["args"] = std::vector<std::string>(argv + 1, argv + argc);
            log.write(head.dump() + "\n");
        }
        sim::app::LogFile vcd_file;
        if (!vcd_path.empty()) {
            vcd_file.open(vcd_path);
        }
        sim::board::WorldOptions wo;
        wo.boards = boards;
        wo.seed = seed;
        wo.time_jumps = !no_time_jumps;
        // The trace's writer takes every board's pins in one queue.
        wo.threads = vcd_path.empty() ? threads : 1;
        wo.link.distance_m = distance;
        wo.link.loss = loss;
        wo.link.ber = ber;
        wo.engine = engine_all;
        wo.engine_overrides = engine_each;
        wo.gdb_ports = gdb_each;
        if (!target_image.empty()) {
            wo.target_image = target_image;
        }
        wo.hsi_errors = hsi_errors;
        World world(wo);
        wexra_sim_boards_loaded();
        if (!log.is_open()) {
            world.log().set_keep(0);  // no log to write: keep none of it
        }

        std::vector<std::pair<Board *, std::unique_ptr<Endpoint>>> endpoints;
        for (unsigned i = 0; i < world.size(); ++i) {
            Board &b = world.board(i);
            const auto it = kinds.find(b.name());
            const std::string kind = it == kinds.end() ? "none" : it->second;
            if (kind == "stdio") {
                endpoints.emplace_back(&b, std::make_unique<StdioEndpoint>(b, terminal));
            } else if (kind == "pty") {
                endpoints.emplace_back(&b, std::make_unique<PtyEndpoint>(b));
            } else if (kind == "echo") {
                endpoints.emplace_back(&b, std::make_unique<EchoEndpoint>(b));
            }
        }
        // One line per board: which endpoint its USART1 has (CR LF on a
        // terminal in raw mode).
        const bool raw_screen = ::isatty(STDIN_FILENO) != 0 &&
                                std::any_of(kinds.begin(), kinds.end(),
                                            [](const auto &k) { return k.second == "stdio"; });
        const char *eol = raw_screen ? "\r\n" : "\n";
        for (unsigned i = 0; i < world.size(); ++i) {
            std::string what = "none";
            for (const auto &[b, e] : endpoints) {
                what = b == &world.board(i) ? e->describe() : what;
            }
            std::fprintf(stderr, "%s: %s%s", world.board(i).name().c_str(), what.c_str(), eol);
        }
        // Every byte a board on the terminal or a pty loses on its way in is
        // noted there: one note per episode of drops.
        struct DropWatch {
            Board *board;
            Endpoint *endpoint;
            sim::app::DropNotes notes;
            const volatile std::uint32_t *full;  // the firmware's count
            std::uint64_t overruns = 0;
        };
        std::vector<std::unique_ptr<DropWatch>> drops;
        for (const auto &[b, e] : endpoints) {
            if (!e->interactive()) {
                continue;
            }
            auto w =
                std::make_unique<DropWatch>(DropWatch{b, e.get(), sim::app::DropNotes(b->name()),
                                                      static_cast<const volatile std::uint32_t *>(
                                                          b->firmware_symbol("__g_uart_dropped"))});
            b->on_uart_error([w = w.get()](const Board::UartError &err) {
                w->overruns += err.kind == sim::Usart::RxError::Overrun ? 1 : 0;
            });
            drops.push_back(std::move(w));
        }
        auto note_drops = [&](bool last) {
            for (auto &w : drops) {
                const std::uint64_t full = w->full != nullptr ? *w->full : 0;
                std::string text = w->notes.update(world.now(), full, w->overruns);
                if (last && text.empty()) {
                    text = w->notes.finish();
                }
                if (!text.empty()) {
                    w->endpoint->note(text);
                }
            }
        };
        bool any_interactive = false;
        for (const auto &[b, e] : endpoints) {
            any_interactive = any_interactive || e->interactive();
        }
        const bool pace = !fast && any_interactive;

        // A write that fails (a full disk, /dev/full) ends the run.
        auto flush_log = [&](Time watermark) {
            std::ostringstream text;
            world.log().flush(text, watermark);
            log.write(text.view());
        };

        // The trace goes out through the same checked writes as the log.
        std::ostringstream vcd_text;
        std::unique_ptr<sim::board::VcdWriter> vcd;
        auto flush_vcd = [&] {
            if (vcd_text.tellp() > 0) {
                vcd_file.write(vcd_text.view());
                vcd_text.str("");
            }
        };
        if (vcd_file.is_open()) {
            std::vector<std::string> names;
            for (unsigned i = 0; i < world.size(); ++i) {
                names.push_back(world.board(i).name());
            }
            vcd = std::make_unique<sim::board::VcdWriter>(vcd_text, names, vcd_options);
            for (unsigned i = 0; i < world.size(); ++i) {
                world.board(i).add_pin_observer(&vcd->observer(i));
            }
        }

        std::size_t next = 0;
        const Time end =
            duration_ms ? sim::app::ms_to_time(*duration_ms, "--duration") : sim::kNever;
        const auto wall_start = std::chrono::steady_clock::now();
        Time last_flush = 0;
        Time last_input = 0;
        bool settled = false;
        for (;;) {
            if (g_interrupted != 0 || world.now() >= end) {
                break;
            }
            // Scheduled bytes due before the end of the next quantum.
            while (next < schedule.size() && schedule[next].t < world.now() + World::kQuantum) {
                world.apply(schedule[next]);
                last_input = std::max(last_input, schedule[next].t);
                ++next;
            }
            world.step();
            if (vcd) {
                vcd->flush(world.now());
                flush_vcd();
            }
            settled = settled || world.now() >= world.last_activity() + kSettle;
            bool interactive = false;
            for (auto &[b, e] : endpoints) {
                e->poll(*b, world.now(), settled);
                interactive = interactive || e->interactive();
            }
            note_drops(false);
            if (!duration_ms && !interactive && next == schedule.size()) {
                bool idle = true;
                for (unsigned i = 0; i < world.size(); ++i) {
                    idle = idle && world.board(i).uart_input_idle();
                }
                const Time last = std::max(world.last_activity(), last_input);
                if (idle && world.now() >= last + kQuietEnd) {
                    break;
                }
            }
            if (log.is_open() && world.now() >= last_flush + sim::kSec) {
                // Events older than two seconds are final (every frame's fate is
                // known by then); they go out as the run goes on.
                last_flush = world.now();
                flush_log(world.now() > 2 * sim::kSec ? world.now() - 2 * sim::kSec : 0);
            }
            if (pace) {
                const auto virt = std::chrono::nanoseconds(world.now());
                const auto wall = std::chrono::steady_clock::now() - wall_start;
                if (virt > wall + std::chrono::milliseconds(2)) {
                    std::this_thread::sleep_for(virt - wall);
                }
            }
        }
        for (auto &[b, e] : endpoints) {
            e->poll(*b, world.now(), false);  // last output
        }
        note_drops(true);
        world.close_log_runs();
        if (vcd) {
            vcd->finish(world.now());
            flush_vcd();
            vcd_file.close();
        }
        if (log.is_open()) {
            flush_log(sim::kNever);
            log.write(world.summary().dump() + "\n");
            log.close();
        }
        endpoints.clear();
        if (g_interrupted != 0) {
            std::fprintf(stderr, "\r\nwexra-sim: stopped at %.3f ms of virtual time\r\n",
                         static_cast<double>(world.now()) / 1e6);
        }
    } catch (const std::exception &e) {
        std::cerr << "wexra-sim: " << e.what() << "\n";
        return sim::app::kExitRuntime;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wexra-sim: %s\n", e.what());
        return sim::app::kExitRuntime;
    }
}
