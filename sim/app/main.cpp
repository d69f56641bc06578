// wexra-sim: wexra-bridge boards on the simulated air.
//
// Each board runs its own copy of the firmware from reset; USART1 of each
// board goes to an endpoint (this terminal, a pseudo-terminal, an echo of its
// own output, or nowhere); scripted input comes from a JSON Lines schedule and
// every UART byte and air frame can be logged as JSON Lines. See README.md.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/world.h"
#include "terminal.h"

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

/// Reads what is waiting on `fd` without blocking; false at end of file.
bool read_available(int fd, std::vector<std::uint8_t> &out) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) {
            return true;
        }
        std::uint8_t buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR || errno == EIO;  // EIO: no client on a pty
        }
        out.insert(out.end(), buf, buf + n);
    }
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
            write_screen(term_.receive(pending_));
            pending_.clear();
        }
        if (eof_ || !take_input) {
            return;
        }
        std::vector<std::uint8_t> in;
        eof_ = !read_available(STDIN_FILENO, in);
        if (in.empty()) {
            return;
        }
        if (!raw_.active()) {
            b.uart_send(in, now);
            return;
        }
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

  private:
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
    PtyEndpoint(Board &b, const std::string &name) {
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
        std::fprintf(stderr, "wexra-sim: board %s USART1 on %s\n", name.c_str(), path_.c_str());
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
        if (!take_input) {
            return;
        }
        std::vector<std::uint8_t> in;
        read_available(master_, in);
        if (!in.empty()) {
            b.uart_send(in, now);
        }
    }
    [[nodiscard]] bool interactive() const override { return true; }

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
};

struct Injection {
    Time t;
    std::string board;
    std::vector<std::uint8_t> bytes;
};

std::vector<Injection> read_schedule(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<Injection> out;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        try {
            const auto j = nlohmann::json::parse(line);
            const double t_ms = j.at("t_ms").get<double>();
            if (t_ms < 0) {
                throw std::runtime_error("t_ms is negative");
            }
            out.push_back({static_cast<Time>(t_ms * 1e6), j.at("board").get<std::string>(),
                           sim::board::from_hex(j.at("hex").get<std::string>())});
        } catch (const std::exception &e) {
            throw std::runtime_error(path + ":" + std::to_string(n) + ": " + e.what());
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Injection &a, const Injection &b) { return a.t < b.t; });
    return out;
}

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
    CLI::App app{"wexra-sim: wexra-bridge boards on a simulated 433 MHz air"};
    unsigned boards = 2;
    std::vector<std::string> uarts;
    std::string inject_path, log_path;
    std::optional<double> duration_ms;
    bool fast = false;
    std::uint64_t seed = 1;
    double distance = 1.0, loss = 0.0, ber = 0.0;
    bool no_echo = false;
    std::string map_name;
    app.add_option("--boards", boards, "boards A, B, C, ...")->check(CLI::Range(1U, 26U));
    app.add_option("--uart", uarts,
                   "BOARD=ENDPOINT with ENDPOINT stdio | pty | echo | none (repeatable; "
                   "default A=stdio, B=echo)");
    app.add_option("--inject", inject_path,
                   "JSON Lines {\"t_ms\":..,\"board\":\"A\",\"hex\":\"..\"}: bytes to a board's "
                   "USART1 input at line rate from virtual time t_ms")
        ->check(CLI::ExistingFile);
    app.add_option("--log", log_path, "JSON Lines log of UART and air events");
    app.add_option("--duration", duration_ms, "stop after this much virtual time (ms)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--fast", fast, "no pacing to real time");
    app.add_option("--seed", seed, "seed of the air's random faults");
    app.add_option("--distance", distance, "metres between the boards")->check(CLI::PositiveNumber);
    app.add_option("--loss", loss, "probability that a frame is lost")->check(CLI::Range(0.0, 1.0));
    app.add_option("--ber", ber, "bit error rate on the air")->check(CLI::Range(0.0, 1.0));
    app.add_flag("--no-echo", no_echo,
                 "board on the terminal: keys go to it as typed, nothing is shown locally "
                 "(default: the line being typed is shown and goes out on Enter, with its CR)");
    app.add_option("--map", map_name,
                   "board on the terminal, its line ends on the screen: lines (CR, LF and CR LF "
                   "each end a row), crcrlf (CR becomes CR LF) or none (default: lines when the "
                   "output is a terminal, else none)")
        ->check(CLI::IsMember({"lines", "crcrlf", "none"}));
    CLI11_PARSE(app, argc, argv);

    sim::app::TerminalOptions terminal;
    terminal.echo = !no_echo;
    terminal.map =
        ::isatty(STDOUT_FILENO) != 0 ? sim::app::LineMap::kLines : sim::app::LineMap::kNone;
    if (!map_name.empty()) {
        sim::app::parse_line_map(map_name, terminal.map);
    }
    terminal.byte_time = static_cast<Time>(sim::board::kByteTimeNs);

    std::map<std::string, std::string> kinds{{"A", "stdio"}, {"B", "echo"}};
    for (const auto &u : uarts) {
        const auto eq = u.find('=');
        const std::string board = u.substr(0, eq);
        const std::string kind = eq == std::string::npos ? "" : u.substr(eq + 1);
        if (kind != "stdio" && kind != "pty" && kind != "echo" && kind != "none") {
            std::cerr << "--uart " << u << ": expected BOARD=stdio|pty|echo|none\n";
            return 2;
        }
        kinds[board] = kind;
    }

    try {
        std::vector<Injection> schedule;
        if (!inject_path.empty()) {
            schedule = read_schedule(inject_path);
        }
        sim::board::WorldOptions wo;
        wo.boards = boards;
        wo.seed = seed;
        wo.link.distance_m = distance;
        wo.link.loss = loss;
        wo.link.ber = ber;
        World world(wo);

        for (const auto &[name, kind] : kinds) {
            bool known = false;
            for (unsigned i = 0; i < world.size(); ++i) {
                known = known || world.board(i).name() == name;
            }
            if (!known && kind != "none" && !(name == "B" && boards == 1)) {
                std::cerr << "--uart: no board " << name << "\n";
                return 2;
            }
        }
        for (const auto &inj : schedule) {
            world.board(inj.board);  // throws for an unknown board
        }

        std::vector<std::pair<Board *, std::unique_ptr<Endpoint>>> endpoints;
        int on_stdio = 0;
        for (unsigned i = 0; i < world.size(); ++i) {
            Board &b = world.board(i);
            const auto it = kinds.find(b.name());
            const std::string kind = it == kinds.end() ? "none" : it->second;
            if (kind == "stdio") {
                if (++on_stdio > 1) {
                    std::cerr << "--uart: only one board can be on stdio\n";
                    return 2;
                }
                endpoints.emplace_back(&b, std::make_unique<StdioEndpoint>(b, terminal));
            } else if (kind == "pty") {
                endpoints.emplace_back(&b, std::make_unique<PtyEndpoint>(b, b.name()));
            } else if (kind == "echo") {
                endpoints.emplace_back(&b, std::make_unique<EchoEndpoint>(b));
            }
        }
        bool any_interactive = false;
        for (const auto &[b, e] : endpoints) {
            any_interactive = any_interactive || e->interactive();
        }
        const bool pace = !fast && any_interactive;

        std::ofstream log;
        if (!log_path.empty()) {
            log.open(log_path);
            if (!log) {
                std::cerr << "cannot write " << log_path << "\n";
                return 2;
            }
        }

        std::signal(SIGINT, on_sigint);
        std::signal(SIGTERM, on_sigint);

        std::size_t next = 0;
        const Time end = duration_ms ? static_cast<Time>(*duration_ms * 1e6) : sim::kNever;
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
                world.board(schedule[next].board).uart_send(schedule[next].bytes, schedule[next].t);
                last_input = std::max(last_input, schedule[next].t);
                ++next;
            }
            world.step();
            settled = settled || world.now() >= world.last_activity() + kSettle;
            bool interactive = false;
            for (auto &[b, e] : endpoints) {
                e->poll(*b, world.now(), settled);
                interactive = interactive || e->interactive();
            }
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
                world.log().flush(log,
                                  world.now() > 2 * sim::kSec ? world.now() - 2 * sim::kSec : 0);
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
        world.close_log_runs();
        if (log.is_open()) {
            world.log().flush(log, sim::kNever);
        }
        endpoints.clear();
        if (g_interrupted != 0) {
            std::fprintf(stderr, "\r\nwexra-sim: stopped at %.3f ms of virtual time\r\n",
                         static_cast<double>(world.now()) / 1e6);
        }
    } catch (const std::exception &e) {
        std::cerr << "wexra-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wexra-sim: %s\n", e.what());
        return 1;
    }
}
