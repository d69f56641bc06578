// wexra-sim as scripts use it: a scripted run with --inject, --log,
// --duration and --fast, checked through its log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The status is the raw wait status from pclose, not an exit code: 0 does mean a clean exit with
// status 0, but an exit with 2 has to be taken out with WEXITSTATUS. Only run() fills in the three
// log members; after run_shell() alone they are empty or null.
struct SimRun {
    int status;
    std::string out;
    std::string header_line;  ///< the log's first line: what produced it
    // Parsed on each call, so the raw line stays available for a byte-by-byte comparison of two
    // runs. With an empty header_line the parse throws, so check the run's status first.
    [[nodiscard]] nlohmann::json header() const { return nlohmann::json::parse(header_line); }
    std::vector<nlohmann::json> log;  ///< the events, the summary aside
    nlohmann::json summary;           ///< the log's last record
};

/// Runs a shell command line; its exit status and everything it printed.
SimRun run_shell(const std::string &cmd) {
    SimRun r{};
    // popen hands the line to /bin/sh, so redirections written into cmd work. Only stdout comes
    // through the pipe; a caller that wants stderr in `out` has to add 2>&1 itself.
    FILE *p = ::popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        // Appending with the count read keeps NUL bytes, which a C-string append would stop at.
        r.out.append(buf, n);
    }
    // The loop above has read to end of file, so the child can't be stuck on a full pipe while
    // pclose waits for it.
    r.status = ::pclose(p);
    return r;
}

// Gives each test a scratch directory of its own and a way to run the simulator with a schedule
// and get its log back parsed. Tests that need other descriptors or signals use the directory but
// start the process themselves.
class WexraSim : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the path, so tests that run side by side with the same seed
        // don't overwrite each other's schedule and log.
        dir_ =
            fs::temp_directory_path() /
            ("wexra-sim-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // gtest calls this after a failed ASSERT too, so the schedule, log and stderr files go in that
    // case as well.
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the schedule, runs the simulator to its end, then splits the log into header, events
    // and summary. The file names are the same on every call, so a second run in one test replaces
    // the first one's files; what the first returned is already in memory. stderr is merged into
    // `out`, which is where tests look for messages.
    SimRun run(const std::string &args, const std::string &inject) {
        const fs::path inj = dir_ / "inject.jsonl";
        const fs::path log = dir_ / "log.jsonl";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the schedule before the simulator is started to read it.
        std::ofstream(inj) << inject;
        const std::string cmd = std::string(WEXRA_SIM) + " --inject " + inj.string() + " --log " +
                                log.string() + " " + args + " </dev/null 2>&1";
        SimRun r = run_shell(cmd);
        std::ifstream in(log);
        std::string line;
        // If the run ended before it wrote a log, header_line and log just stay empty, so tests
        // assert on the status before they look at events.
        if (std::getline(in, line)) {
            r.header_line = line;
        }
        while (std::getline(in, line)) {
            // A line that isn't JSON throws here and fails the test, so each run() also checks
            // that the log is well formed.
            r.log.push_back(nlohmann::json::parse(line));
        }
        // The last record sums the run up, per board.
        if (!r.log.empty() && r.log.back().value("event", "") == "summary") {
            // Copied before pop_back, which destroys the element. Without a summary record,
            // `summary` stays null and the last event stays in the log.
            r.summary = r.log.back();
            r.log.pop_back();
        }
        return r;
    }

    fs::path dir_;
};

// Lowercase, two digits a byte, the form the log is compared in: "\r" (13) gives "0d". The loop
// variable is unsigned because a plain char of 0x80 or more could be negative and index before the
// table.
std::string hex_of(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

TEST_F(WexraSim, ScriptedRunLogsUartAndAirEventsInOrder) {
    const std::string hello = "hello over the air";
    // The second line as text, with JSON's escapes; comment and blank lines
    // between them.
    const std::string back = "and back\r\n\x01\"";
    // The two "t_ms" lines also cover a fractional time, an indented comment and a blank line. The
    // doubled backslashes leave JSON escapes in the schedule, which the simulator has to decode to
    // the bytes in `back`.
    const SimRun r =
        run("--uart A=none --uart B=none --duration 400 --fast",
            "# A says hello\n{\"t_ms\": 100, \"board\": \"A\", \"hex\": \"" + hex_of(hello) +
                "\"}\n\n  # and B answers\n{\"t_ms\": 200.5, \"board\": \"B\", "
                "\"text\": \"and back\\r\\n\\u0001\\\"\"}\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(r.log.empty());
    // value() with a default copes with a missing "boards" key. The size must be asserted before
    // the next lines, since r is const and operator[] on a const json doesn't create what is
    // missing.
    ASSERT_EQ(r.summary.value("boards", nlohmann::json::array()).size(), 2U) << r.summary.dump();
    EXPECT_EQ(r.summary["boards"][0]["board"], "A");
    EXPECT_EQ(r.summary["boards"][0]["engine"], "native");
    EXPECT_EQ(r.out, "A: none\nB: none\n");  // each board's endpoint, nothing else
    std::map<std::string, int> seen;
    std::uint64_t last_t = 0;
    for (const auto &e : r.log) {
        // The header and the summary were taken out by run(), so what is left must be events with
        // these four keys. Asserting this first matters: reading a missing key from a const json
        // is undefined.
        ASSERT_TRUE(e.contains("t_ns") && e.contains("board") && e.contains("event") &&
                    e.contains("hex"))
            << e.dump();
        const std::uint64_t t = e["t_ns"];
        // Equal times are fine, since two boards may do something at the same nanosecond; only a
        // step back fails.
        EXPECT_GE(t, last_t) << "log out of order at " << e.dump();
        last_t = t;
        // The run's 400 ms in nanoseconds, the unit of t_ns.
        EXPECT_LE(t, 400'000'000U);
        // Board, event and bytes together make the key, so the counts below check that a message
        // appears exactly once and whole. A message split over two events would give two other
        // keys and a count of 0 here.
        const std::string key = e["board"].get<std::string>() + " " +
                                e["event"].get<std::string>() + " " + e["hex"].get<std::string>();
        ++seen[key];
    }
    const std::string banner = hex_of(" Start to work!\r\n");
    EXPECT_EQ(seen["A uart_out " + banner], 1);
    EXPECT_EQ(seen["B uart_out " + banner], 1);
    EXPECT_EQ(seen["A uart_in " + hex_of(hello)], 1);
    EXPECT_EQ(seen["B uart_out " + hex_of(hello)], 1);
    EXPECT_EQ(seen["B uart_in " + hex_of(back)], 1);
    EXPECT_EQ(seen["A uart_out " + hex_of(back)], 1);
    // The frames: a length byte, the payload, the CRC; received at the far end.
    int tx = 0, rx = 0;
    for (const auto &e : r.log) {
        if (e["event"] == "air_tx") {
            ++tx;
            const std::string h = e["hex"];
            // Each board sends one message in this test, so the sender tells which payload to
            // expect. substr(2) skips the two digits of the length byte, and the size counts
            // digits: the 18 bytes of "hello over the air" are 36 digits. The CRC digits after
            // them aren't compared.
            const std::string payload = e["board"] == "A" ? hex_of(hello) : hex_of(back);
            EXPECT_EQ(h.substr(2, payload.size()), payload) << h;
        } else if (e["event"] == "air_rx") {
            ++rx;
            EXPECT_EQ(e["fate"], "received");
        }
    }
    EXPECT_EQ(tx, 2);
    EXPECT_EQ(rx, 2);
    // The injected bytes reach A's USART1 at their scheduled time, plus one
    // character time for the first one to arrive.
    for (const auto &e : r.log) {
        if (e["event"] == "uart_in" && e["board"] == "A") {
            // A character is 10 bits on the line (start, 8 data, stop), and 10 / 115200 s is
            // 86,806 ns when rounded. The event is thus due at 100,086,806 ns.
            EXPECT_EQ(e["t_ns"].template get<std::uint64_t>(), 100'000'000U + 86'806U);
        }
    }
}

TEST_F(WexraSim, WithoutDurationStopsWhenTheScheduleIsDoneAndAllIsQuiet) {
    // With no --duration the run has to end by itself; if it didn't, run() would not return.
    const SimRun r = run("--uart A=none --uart B=echo",
                         "{\"t_ms\": 50, \"board\": \"A\", \"hex\": \"" + hex_of("ping") + "\"}\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(r.log.empty());
    // ping goes A -> B, B echoes it into its own input, it comes back to A.
    int back_on_a = 0;
    for (const auto &e : r.log) {
        // The comparison is with the whole event, so A's banner doesn't count. Exactly one match
        // also shows that the echo stops at A, which is on "none", and doesn't go round again.
        if (e["board"] == "A" && e["event"] == "uart_out" && e["hex"] == hex_of("ping")) {
            ++back_on_a;
        }
    }
    EXPECT_EQ(back_on_a, 1);
    // The summary has been taken off, so back() is the last real event. It must lie within 350 ms
    // of the injection at 50 ms, or the run did not go quiet.
    EXPECT_LT(r.log.back()["t_ns"].template get<std::uint64_t>(), 400'000'000U);
}

TEST_F(WexraSim, LogBeginsWithTheVersionOptionsAndSeed) {
    // Only some options are given, so that the header can be checked for both given values and
    // defaults. Board C exists only through --boards 3, and the schedule addresses it.
    const SimRun r = run("--uart A=none --duration 50 --fast --seed 77 --loss 0.25 --boards 3",
                         "{\"t_ms\": 10, \"board\": \"C\", \"hex\": \"00\"}\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const nlohmann::json h = r.header();
    ASSERT_TRUE(h.is_object()) << h.dump();
    EXPECT_EQ(h["wexra_sim"], WEXRA_VERSION);
    EXPECT_EQ(h["seed"], 77);
    const nlohmann::json &o = h["options"];
    EXPECT_EQ(o["boards"], 3);
    // Only A was given on the command line; B=echo is the default, and the third board has no
    // entry.
    EXPECT_EQ(o["uart"], nlohmann::json({{"A", "none"}, {"B", "echo"}}));
    EXPECT_EQ(o["duration_ms"], 50.0);
    EXPECT_EQ(o["fast"], true);
    EXPECT_EQ(o["loss"], 0.25);
    EXPECT_EQ(o["ber"], 0.0);
    EXPECT_EQ(o["distance_m"], 1.0);
    EXPECT_TRUE(o["vcd"].is_null());
    // Only the end of the path is looked for, since the directory in front of it differs from run
    // to run.
    EXPECT_NE(o["inject"].get<std::string>().find("inject.jsonl"), std::string::npos);
    // The arguments as given, after the program's name.
    ASSERT_TRUE(h["args"].is_array());
    EXPECT_EQ(h["args"][0], "--inject");
    // run() puts --inject and --log before the test's own arguments, hence "--inject" first and
    // the value of --boards last. Here it is the string "3", while in the options above it is the
    // number 3.
    EXPECT_EQ(h["args"].back(), "3");
    // Every later line is an event.
    ASSERT_FALSE(r.log.empty());
    for (const auto &e : r.log) {
        EXPECT_TRUE(e.contains("event")) << e.dump();
    }
}

// Runs wexra-sim with `args` only (no schedule, no log file of the fixture).
SimRun run_plain(const std::string &args) {
    // The result has only `status` and `out`; anything the run logs to stdout is in `out`
    // unparsed.
    return run_shell(std::string(WEXRA_SIM) + " " + args + " </dev/null 2>&1");
}

TEST_F(WexraSim, LogToStdoutUnlessABoardIsOnTheTerminal) {
    // The lines that name each board's endpoint go to stderr, so stderr is thrown away here to
    // leave nothing but JSON on stdout for the parse below.
    const SimRun r = run_shell(std::string(WEXRA_SIM) +
                               " --uart A=none --uart B=none --duration 30 --fast --log - "
                               "</dev/null 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream in(r.out);
    std::string line;
    std::vector<nlohmann::json> lines;
    while (std::getline(in, line)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    // At least the start record and the two boards' banners. Unlike run(), this keeps header and
    // summary in the same list, so index 0 is the header.
    ASSERT_GE(lines.size(), 3U) << r.out;
    EXPECT_EQ(lines[0]["event"], "start");
    EXPECT_EQ(lines[0]["wexra_sim"], WEXRA_VERSION);
    EXPECT_EQ(lines[1]["event"], "uart_out");  // the banners
    // "-" must mean stdout, not a log by that name in the working directory.
    EXPECT_FALSE(fs::exists("-"));

    // A's terminal traffic and the log would share stdout, so the combination has to be refused
    // with status 2 and a message that names the option.
    const SimRun refused = run_plain("--uart A=stdio --duration 30 --fast --log -");
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 2) << refused.out;
    EXPECT_NE(refused.out.find("--log -"), std::string::npos) << refused.out;
}

TEST_F(WexraSim, VersionAndHelpWithDefaultsAndAnExample) {
    const SimRun v = run_plain("--version");
    EXPECT_EQ(v.status, 0);
    // The whole output is compared, so that a script can read the version without cutting anything
    // away.
    EXPECT_EQ(v.out, std::string("wexra-sim ") + WEXRA_VERSION + "\n");
    const SimRun h = run_plain("--help");
    EXPECT_EQ(h.status, 0);
    for (const char *want : {"default 2", "default A=stdio, B=echo", "default 1)",
                             "Examples:", "--inject in.jsonl --log run.jsonl",
                             "Log (--log): JSON Lines", "Exit status:"}) {
        EXPECT_NE(h.out.find(want), std::string::npos) << want;
    }
}

TEST_F(WexraSim, SameSeedSameLog) {
    const std::string inj =
        "{\"t_ms\": 40, \"board\": \"A\", \"hex\": \"" + hex_of("0123456789abcdef0123") + "\"}\n" +
        "{\"t_ms\": 90, \"board\": \"B\", \"hex\": \"" + hex_of("fedcba9876543210") + "\"}\n";
    // Loss and bit errors are switched on so that random draws decide what the log says. On a
    // perfect channel two runs would agree whatever the seed did.
    const std::string args =
        "--uart A=none --uart B=none --duration 200 --loss 0.3 --ber 0.001 "
        "--seed 5";
    const SimRun a = run(args, inj);
    const SimRun b = run(args, inj);
    ASSERT_EQ(a.status, 0);
    // The header holds the arguments with their paths, and these match only because both runs use
    // the same fixture directory and file names.
    EXPECT_EQ(a.header_line, b.header_line);
    EXPECT_EQ(a.log, b.log);
    // The same on any number of threads (the header records them).
    const SimRun c = run(args + " --boards 3 --threads 3", inj);
    const SimRun d = run(args + " --boards 3 --threads 1", inj);
    const SimRun e = run(args + " --boards 3", inj);
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.header()["options"]["threads"], 3);
    EXPECT_EQ(d.header()["options"]["threads"], 1);
    EXPECT_EQ(e.header()["options"]["threads"], "auto");
    EXPECT_EQ(c.log, d.log);
    EXPECT_EQ(e.log, d.log);
}

// What happened to one run of wexra-sim given bad input.
struct Refusal {
    int exit_code = -1;  ///< -1: ended by a signal
    std::string err;     ///< everything on stderr
    // The peak memory of the run, from ru_maxrss, which Linux gives in KiB.
    long max_rss_kib = 0;
};

// Runs `stdin_cmd | wexra-sim ARGS` under a generous time-out that only
// catches hangs; stderr goes to a file so that its size can be checked.
Refusal refuse(const fs::path &dir, const std::string &args, const std::string &stdin_cmd) {
    const fs::path err = dir / "stderr.txt";
    // Both exec's replace the shell, so the process waited for is `timeout`, which passes on the
    // simulator's exit status. The input command runs in a process substitution, which needs bash
    // and keeps an endless writer's own status out of the result. The redirection empties
    // stderr.txt each time, so no message is left from an earlier case.
    const std::string cmd =
        (stdin_cmd.empty() ? std::string("exec </dev/null; ") : "exec < <(" + stdin_cmd + "); ") +
        "exec timeout -s KILL 120 " + WEXRA_SIM + " " + args + " >/dev/null 2>" + err.string();
    const pid_t pid = ::fork();
    // The child reaches _exit only if bash can't be started. _exit rather than exit keeps it from
    // flushing the test program's copied buffers a second time, and 127 matches no status that the
    // cases expect.
    if (pid == 0) {
        ::execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    Refusal r;
    int status = 0;
    // wait4 instead of waitpid, for the resource usage: it includes descendants that were waited
    // for, so the simulator under `timeout` is counted.
    rusage use{};
    ::wait4(pid, &status, 0, &use);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.max_rss_kib = use.ru_maxrss;
    std::ifstream in(err, std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

TEST_F(WexraSim, BadInputIsRefusedWithAShortMessageAndItsExitStatus) {
    const fs::path sched = dir_ / "sched.jsonl";
    // The time goes in without quotes, so a case can pass any JSON there: 1e300 stays a number,
    // and "\"5\"" becomes a string.
    auto line = [](const std::string &t_ms, const std::string &board, const std::string &hex) {
        return "{\"t_ms\": " + t_ms + ", \"board\": \"" + board + "\", \"hex\": \"" + hex + "\"}\n";
    };
    struct Case {
        const char *name;
        std::string args;       // the schedule, if any, is `sched`
        std::string schedule;   // written to `sched` first
        std::string stdin_cmd;  // a pipe into stdin
        int exit_code;
        const char *says;  // part of the message
    };
    const std::string inj = " --inject " + sched.string();
    const std::string quick = " --uart A=none --uart B=none --fast --duration 300";
    // 500,002 digits, an even number, so it isn't the check for odd length that answers but the
    // one for the bad digit at the very end. The size limit on the message below then shows that
    // the line isn't quoted back in full.
    const std::string huge_bad_hex = std::string(500'000, 'a') + "zz";
    // Status 2 stands for refused arguments or schedules, 1 for a log that can't be written, 0 for
    // runs that must go through. Many values sit just past a limit: 2e13 ms is 2e19 ns, more than
    // the 1.8e19 that 64 bits hold, and 18446744073709551616 is 2^64, one above the largest seed.
    // Several rely on the defaults: with A on stdio, both B=stdio and "--inject -" collide with
    // it.
    const std::vector<Case> cases = {
        {"duration NaN", "--duration nan", "", "", 2, "--duration"},
        {"duration infinite", "--duration inf", "", "", 2, "--duration"},
        {"duration past the end of time", "--duration 1e300", "", "", 2, "--duration"},
        {"duration negative", "--duration -5", "", "", 2, "--duration"},
        {"duration not a number", "--duration 10ms", "", "", 2, "--duration"},
        {"schedule time 1e300", inj, line("1e300", "A", "00"), "", 2, "t_ms"},
        {"schedule time overflowing ns", inj, line("2e13", "A", "00"), "", 2, "t_ms"},
        {"schedule time negative", inj, line("-1", "A", "00"), "", 2, "t_ms"},
        {"schedule time a string", inj, line("\"5\"", "A", "00"), "", 2, "t_ms"},
        {"distance NaN", "--distance nan", "", "", 2, "--distance"},
        {"distance zero", "--distance 0", "", "", 2, "--distance"},
        {"loss NaN", "--loss nan", "", "", 2, "--loss"},
        {"loss above one", "--loss 2", "", "", 2, "--loss"},
        {"BER NaN", "--ber nan", "", "", 2, "--ber"},
        {"BER infinite", "--ber -inf", "", "", 2, "--ber"},
        {"seed negative", "--seed -1", "", "", 2, "--seed"},
        {"seed 2^64", "--seed 18446744073709551616", "", "", 2, "--seed"},
        {"boards zero", "--boards 0", "", "", 2, "--boards"},
        {"boards 27", "--boards 27", "", "", 2, "--boards"},
        {"threads zero", "--threads 0", "", "", 2, "--threads"},
        {"uart of a board that is not there", "--uart Z=none", "", "", 2, "no board"},
        {"uart of board B with one board", "--boards 1 --uart B=echo", "", "", 2, "no board"},
        {"uart endpoint unknown", "--uart A=serial", "", "", 2, "expected"},
        {"two boards on stdio", "--uart B=stdio", "", "", 2, "stdio"},
        {"unknown option", "--colour", "", "", 2, "colour"},
        {"schedule board not there", inj, line("1", "Z", "00"), "", 2, "no board"},
        {"schedule odd hex", inj, line("1", "A", "abc"), "", 2, "odd"},
        {"schedule not JSON", inj, "t_ms=1\n", "", 2, "sched.jsonl:1"},
        {"schedule bad hex digit in a long line", inj, line("1", "A", huge_bad_hex), "", 2,
         "not a hex digit"},
        {"schedule line over the limit", inj, std::string(2'000'000, ' ') + "x\n", "", 2,
         "line longer"},
        {"schedule missing", " --inject " + (dir_ / "nothing.jsonl").string(), "", "", 2,
         "cannot open"},
        {"schedule a directory", " --inject " + dir_.string(), "", "", 2, "directory"},
        {"schedule a device", " --inject /dev/zero", "", "", 2, "device"},
        {"schedule a pipe without line ends", " --inject /dev/stdin", "",
         "head -c 50000000 /dev/zero", 2, "line longer"},
        {"schedule a pipe without end", " --inject /dev/stdin", "",
         "yes '{\"t_ms\": 1, \"board\": \"A\", \"hex\": \"00\"}'", 2, "longer than"},
        {"schedule read fails", " --inject /proc/self/mem", "", "", 2, "cannot read"},
        {"schedule unreadable", " --inject /proc/1/mem", "", "", 2, "cannot"},
        {"schedule unknown key", inj,
         "# a comment\n\n{\"t_ms\": 1, \"board\": \"A\", \"hex\": \"00\", \"extra\": 1}\n", "", 2,
         "sched.jsonl:3: unknown key \"extra\""},
        {"schedule missing time", inj, "{\"board\": \"A\", \"hex\": \"00\"}\n", "", 2,
         "sched.jsonl:1: missing key \"t_ms\""},
        {"schedule missing board", inj, "{\"t_ms\": 1, \"text\": \"hi\"}\n", "", 2,
         "missing key \"board\""},
        {"schedule fault missing its value", inj,
         "{\"t_ms\": 1, \"board\": \"A\", \"chip_fault\": \"fifo_count\"}\n", "", 2,
         "missing key \"value\""},
        {"schedule key of another form", inj,
         "{\"t_ms\": 1, \"board\": \"A\", \"chip_fault\": \"no_cts\", \"value\": 3}\n", "", 2,
         "unknown key \"value\""},
        {"schedule two items on a line", inj,
         "{\"t_ms\": 1, \"board\": \"A\", \"hex\": \"00\", \"text\": \"a\"}\n", "", 2, "both"},
        {"schedule line without an item", inj, "{\"t_ms\": 1, \"board\": \"A\"}\n", "", 2,
         "no key saying what the line does"},
        {"schedule text not a string", inj, "{\"t_ms\": 1, \"board\": \"A\", \"text\": 5}\n", "", 2,
         "text is not a string"},
        {"schedule not an object", inj, "[1, 2]\n", "", 2, "not a JSON object"},
        {"schedule from stdin with a board on the terminal", " --inject -", "", "", 2,
         "--inject -"},
        {"schedule from stdin, bad", " --uart A=none --inject -", "", "echo '{\"t_ms\": 1}'", 2,
         "stdin:1: no key"},
        {"map unknown", " --map foo", "", "", 2, "wexra-sim: --map \"foo\""},
        {"option unknown, prefixed", " --colour", "", "", 2, "wexra-sim: "},
        {"schedule from stdin", " --uart A=none --uart B=none --fast --inject -", "",
         "echo '{\"t_ms\": 1, \"board\": \"A\", \"text\": \"hi\\r\"}'", 0, "A: none"},
        {"a run that ends", quick, "", "", 0, "B: none"},
        {"a third board on nothing", " --boards 3" + quick, "", "", 0, "C: none"},
        {"log on a full disk", quick + " --log /dev/full", "", "", 1, "cannot write"},
        {"log in a missing directory", quick + " --log " + (dir_ / "no" / "log").string(), "", "",
         1, "cannot write"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case, so nothing is left from the one before. Cases without --inject
        // simply don't read it.
        std::ofstream(sched, std::ios::trunc) << c.schedule;
        const Refusal r = refuse(dir_, c.args, c.stdin_cmd);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err.substr(0, 400);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 400);
        // A short message, whatever the size of the input.
        EXPECT_LT(r.err.size(), 2000U);
        // 2^20 KiB is 1 GiB. Together with /dev/zero and the endless pipe in the table, this shows
        // that input is given up at a limit instead of being collected in memory.
        EXPECT_LT(r.max_rss_kib, 1L << 20) << "KiB";
    }
}

TEST_F(WexraSim, HelpNamesTheExitStatuses) {
    const SimRun r = run_plain("--help");
    EXPECT_EQ(r.status, 0);
    const std::string &help = r.out;
    EXPECT_NE(help.find("Exit status"), std::string::npos) << help;
    // This text has to agree with the status 2 that the refusal cases expect.
    EXPECT_NE(help.find("2 for a usage error"), std::string::npos) << help;
}

}  // namespace

namespace {

/// CRC-16 IBM (0x8005), seed 0xFFFF, MSB first: the boards' packet CRC.
std::string air_packet_hex(const std::string &payload) {
    // The length is a single byte, so the payload may have at most 255 bytes. It goes in front
    // before the CRC is computed, because the CRC covers it too.
    std::string bytes(1, static_cast<char>(payload.size()));
    bytes += payload;
    std::uint16_t crc = 0xFFFF;
    for (const unsigned char b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            // The top bit decides before the shift pushes it out, and the cast drops it: 0x8000
            // shifts to 0x10000, the XOR gives 0x18005, and 0x8005 is kept.
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x8005)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    // High byte first. "foreign" becomes 1 + 7 + 2 = 10 bytes, so 20 digits, with the CRC in the
    // last four.
    bytes += static_cast<char>(crc >> 8);
    bytes += static_cast<char>(crc & 0xFF);
    return hex_of(bytes);
}

// Keeps the log's order and returns copies; no match gives an empty list, which some tests ask
// for. `board` may also be "foreign", the name under which the log lists frames that no board
// sent.
std::vector<nlohmann::json> events(const SimRun &r, const std::string &board,
                                   const std::string &event) {
    std::vector<nlohmann::json> out;
    for (const auto &e : r.log) {
        if (e["board"] == board && e["event"] == event) {
            out.push_back(e);
        }
    }
    return out;
}

TEST_F(WexraSim, ForeignFramesOnTheAirAsGivenOrAsAPacket) {
    // A foreign transmitter at the boards' carrier, rate and sync word: a
    // packet with length and CRC added, the same bytes given in full, and
    // the bytes without their CRC (which the boards' receivers check).
    const std::string payload = "foreign";
    const std::string packet = air_packet_hex(payload);
    struct Case {
        std::string line;
        std::string on_air;
        const char *fate;
        bool printed;
    };
    // Cutting four digits from the packet takes off the two CRC bytes. The boards still log the
    // frame's arrival then, but with "crc_error", and must not pass the payload on.
    const Case cases[] = {
        {"{\"t_ms\": 300, \"air_packet\": \"" + hex_of(payload) + "\"}", packet, "received", true},
        {"{\"t_ms\": 300, \"air\": \"" + packet + "\"}", packet, "received", true},
        {"{\"t_ms\": 300, \"air\": \"" + packet.substr(0, packet.size() - 4) + "\"}",
         packet.substr(0, packet.size() - 4), "crc_error", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const SimRun r = run("--uart A=none --uart B=none --duration 400 --fast", c.line + "\n");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto tx = events(r, "foreign", "air_tx");
        // Asserted before tx[0] is read; the same goes for rx[0] below.
        ASSERT_EQ(tx.size(), 1U);
        EXPECT_EQ(tx[0]["hex"], c.on_air);
        EXPECT_EQ(tx[0]["t_ns"].get<std::uint64_t>(), 300'000'000U);
        EXPECT_NEAR(tx[0]["carrier_hz"].get<double>(), 433e6, 20.0);
        EXPECT_DOUBLE_EQ(tx[0]["bit_rate"].get<double>(), 500000.0);
        // Neither board sent the frame, so both have to hear it, each exactly once.
        for (const char *b : {"A", "B"}) {
            const auto rx = events(r, b, "air_rx");
            ASSERT_EQ(rx.size(), 1U) << b;
            EXPECT_EQ(rx[0]["from"], "foreign");
            EXPECT_EQ(rx[0]["fate"], c.fate) << b;
            // The board's output may be spread over several events and begins with its banner, so
            // all of it is joined and then searched for the payload.
            std::string out;
            for (const auto &e : events(r, b, "uart_out")) {
                out += e["hex"].get<std::string>();
            }
            EXPECT_EQ(out.find(hex_of(payload)) != std::string::npos, c.printed) << b << " " << out;
        }
    }
}

TEST_F(WexraSim, FaultsOnABoardAreAppliedAtTheirTimeAndLogged) {
    struct Case {
        std::string line;
        // The log repeats the fault under the same key and value as the schedule line, so this
        // pair serves for the lookup in the event.
        const char *key, *value;
        const char *extra;  // the fault's parameter in the log, if any
        double extra_value;
    };
    const Case cases[] = {
        {R"({"t_ms": 250, "board": "B", "mcu_fault": "missed_edge"})", "mcu_fault", "missed_edge",
         nullptr, 0},
        {R"({"t_ms": 250, "board": "B", "chip_fault": "fifo_count", "value": 64})", "chip_fault",
         "fifo_count", "value", 64},
        {R"({"t_ms": 250, "board": "B", "chip_fault": "no_cts", "ms": 2.5})", "chip_fault",
         "no_cts", "ms", 2.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A sends a packet right after; whatever B makes of it, the log shows
        // the fault on B at its time and A's frame reaching B's chip.
        const SimRun r = run("--uart A=none --uart B=none --duration 400 --fast",
                             c.line + "\n{\"t_ms\": 251, \"board\": \"A\", \"hex\": \"" +
                                 hex_of("after the fault") + "\"}\n");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto f = events(r, "B", "fault");
        ASSERT_EQ(f.size(), 1U);
        EXPECT_EQ(f[0]["t_ns"].get<std::uint64_t>(), 250'000'000U);
        EXPECT_EQ(f[0][c.key], c.value);
        if (c.extra != nullptr) {
            // Read as a double so that one check does for the integer 64 and for 2.5.
            EXPECT_DOUBLE_EQ(f[0][c.extra].get<double>(), c.extra_value);
        }
        // The fault must stay with the board it was meant for.
        EXPECT_TRUE(events(r, "A", "fault").empty());
        bool crossed = false;
        for (const auto &e : events(r, "B", "air_rx")) {
            crossed = crossed || (e["from"] == "A" && e["fate"] == "received");
        }
        EXPECT_TRUE(crossed);
    }
}

// A chip reset from the schedule: logged as a fault on its board, and once
// the bridge has configured the chip again the bytes cross both ways.
TEST_F(WexraSim, ChipResetFaultIsLoggedAndTheBridgeComesBack) {
    // The reset comes at 250 ms and the first bytes at 400 ms, which leaves the bridge 150 ms to
    // set the chip up again. B's answer at 500 ms has 200 ms to cross before the run ends.
    const SimRun r = run("--uart A=none --uart B=none --duration 700 --fast",
                         std::string(R"({"t_ms": 250, "board": "B", "chip_fault": "reset"})") +
                             "\n{\"t_ms\": 400, \"board\": \"A\", \"hex\": \"" +
                             hex_of("after the reset") + "\"}\n{\"t_ms\": 500, \"board\": \"B\", " +
                             "\"hex\": \"" + hex_of("and back") + "\"}\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto f = events(r, "B", "fault");
    ASSERT_EQ(f.size(), 1U);
    EXPECT_EQ(f[0]["chip_fault"], "reset");
    EXPECT_EQ(f[0]["t_ns"].get<std::uint64_t>(), 250'000'000U);
    std::string b_out, a_out;
    for (const auto &e : events(r, "B", "uart_out")) {
        b_out += e["hex"].get<std::string>();
    }
    for (const auto &e : events(r, "A", "uart_out")) {
        a_out += e["hex"].get<std::string>();
    }
    // A search, not a comparison, since the joined output also holds the banner.
    EXPECT_NE(b_out.find(hex_of("after the reset")), std::string::npos);
    EXPECT_NE(a_out.find(hex_of("and back")), std::string::npos);
}

TEST_F(WexraSim, BadFaultAndAirLinesAreRefused) {
    struct Case {
        const char *line;
        const char *says;
    };
    // Each line breaks one rule, and the text looked for is what helps the user: the key at fault
    // or the names that are accepted. For fifo_count, -1 and 256 lie just outside what a byte can
    // hold.
    const Case cases[] = {
        {R"({"t_ms": 1, "air": "abc"})", "in"},
        {R"({"t_ms": 1, "air_packet": 5})", "air_packet"},
        {R"({"t_ms": 1, "board": "B", "mcu_fault": "lost_edge"})", "missed_edge"},
        {R"({"t_ms": 1, "board": "B", "chip_fault": "fifo"})", "fifo_count, no_cts or reset"},
        {R"({"t_ms": 1, "board": "B", "chip_fault": "fifo_count", "value": -1})", "value"},
        {R"({"t_ms": 1, "board": "B", "chip_fault": "fifo_count", "value": 256})", "value"},
        {R"({"t_ms": 1, "board": "B", "chip_fault": "no_cts"})", "ms"},
        {R"({"t_ms": 1, "board": "B", "chip_fault": "no_cts", "ms": -3})", "ms"},
        {R"({"t_ms": 1, "board": "Q", "mcu_fault": "missed_edge"})", "no board"},
    };
    for (const Case &c : cases) {
        const SimRun r =
            run("--uart A=none --uart B=none --duration 10 --fast", std::string(c.line) + "\n");
        // The status comes from pclose, so the exit code has to be taken out of it. The message is
        // in `out` because run() merges stderr into it.
        EXPECT_EQ(WEXITSTATUS(r.status), 2) << c.line << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.line << ": " << r.out;
    }
}

}  // namespace

namespace {

/// wexra-sim started with its stdin, stdout and stderr on descriptors of the
/// caller's choice (-1: /dev/null), TMPDIR set to `tmp`.
pid_t spawn(const std::string &args, int in, int err, const fs::path &tmp) {
    // Returns at once while the simulator runs on. The caller must wait for the pid and close its
    // own copies of the descriptors it passed; until it does, the other end of a pipe never sees
    // that the simulator has gone.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened for reading and writing, so the one descriptor can stand in for stdin as well as
        // for the outputs. This and the TMPDIR setting happen after the fork and leave the test
        // program as it was.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(in >= 0 ? in : null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(err >= 0 ? err : null, STDERR_FILENO);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // exec makes the simulator take over the shell's pid, so a signal sent to the returned pid
        // reaches it and waitpid gives its own status.
        const std::string cmd = std::string("exec ") + WEXRA_SIM + " " + args;
        ::execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return pid;
}

/// Writes to `fd` (blocking) until a write fails; the bytes it took.
std::size_t write_until_refused(int fd) {
    const std::vector<char> chunk(4096, 'x');
    std::size_t n = 0;
    for (;;) {
        const ssize_t w = ::write(fd, chunk.data(), chunk.size());
        // An interrupted write took nothing and says nothing about the other end, so it is tried
        // again.
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return n;
        }
        // A write may take only part of the chunk, so what it reports is added, not the chunk's
        // size.
        n += static_cast<std::size_t>(w);
    }
}

/// The first line a descriptor gives (read byte by byte, so nothing after it
/// is taken).
std::string read_line(int fd) {
    // Blocks until a newline, the end of the stream or an error, so it also serves to wait until
    // the simulator has come up. The newline is dropped; if the simulator ends early, the result
    // is whatever came before, perhaps nothing.
    std::string s;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        s += c;
    }
    return s;
}

// Adds up the "n" of a board's uart_in events. It reads the raw log, header and summary included;
// the defaults in value() let those lines pass without a match.
std::size_t uart_in_bytes(const fs::path &log, const std::string &board) {
    std::ifstream in(log);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
        const auto j = nlohmann::json::parse(line);
        if (j.value("event", "") == "uart_in" && j.value("board", "") == board) {
            n += j.at("n").get<std::size_t>();
        }
    }
    return n;
}

// 2 s of virtual time, the input taken from 0.1 s after the banners: the line
// at 115200 baud takes some 21,000 bytes of it.
constexpr std::size_t kLineBytesIn2s = 21'000;

TEST_F(WexraSim, APipeWriterWaitsForTheBoardsLine) {
    // A writer that never stops: it is held back by the pipe, and what
    // wexra-sim took is what the line carried (the pipe holds 64 KiB more).
    std::signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const fs::path log = dir_ / "run.jsonl";
    // A isn't mentioned, so it stays on its default, stdio, and reads the pipe as its stdin.
    const pid_t pid =
        spawn("--uart B=none --duration 2000 --fast --log " + log.string(), p[0], -1, dir_);
    ::close(p[0]);
    // This returns only when the last read end is closed, which happens as the run ends. The
    // test's own p[0] had to be closed before: with it open, a write to the full pipe would block
    // for good.
    const std::size_t written = write_until_refused(p[1]);
    ::close(p[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::size_t taken = uart_in_bytes(log, "A");
    // The line carries 11,520 bytes a second. The bounds are 16,800 and 23,100 bytes, and the
    // upper one is just above the 23,040 that two full seconds could carry, so a simulator that
    // reads ahead without limit fails.
    EXPECT_GT(taken, kLineBytesIn2s * 8 / 10) << "the line should be kept busy";
    EXPECT_LE(taken, kLineBytesIn2s * 11 / 10);
    // What was written but not taken can only be in the pipe, 65,536 bytes, with one 4,096-byte
    // chunk allowed on top.
    EXPECT_LE(written, taken + 65536 + 4096);
}

TEST_F(WexraSim, APtyWriterWaitsForTheBoardsLine) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const fs::path log = dir_ / "run.jsonl";
    const pid_t pid =
        spawn("--uart A=pty --uart B=none --duration 2000 --fast --log " + log.string(), -1, err[1],
              dir_);
    ::close(err[1]);
    const std::string first = read_line(err[0]);  // "A: pty /dev/pts/N"
    // rfind with position 0 tests for a prefix. It is an ASSERT because the path is cut out below
    // with substr(7), the length of "A: pty ", which throws on a shorter line.
    ASSERT_EQ(first.rfind("A: pty /dev/", 0), 0U) << first;
    // O_NOCTTY keeps the pty from becoming the test program's controlling terminal.
    const int slave = ::open(first.substr(7).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Raw mode is needed: a terminal's usual settings would echo A's output back as input to A,
    // and would change line ends on the way.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(slave, TCSANOW, &t);
    // The writer blocks on the full pty; the run's end ends its writes (EIO).
    const std::size_t written = write_until_refused(slave);
    ::close(slave);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::size_t taken = uart_in_bytes(log, "A");
    EXPECT_GT(taken, kLineBytesIn2s * 8 / 10);
    EXPECT_LE(taken, kLineBytesIn2s * 11 / 10);
    EXPECT_LE(written, taken + 256 * 1024) << "more than a pty's buffers";
}

TEST_F(WexraSim, NoImageCopyIsLeftWhateverEndsTheRun) {
    struct Case {
        // The signals fall into two kinds: those that the simulator takes as a request to stop,
        // and SIGPIPE, which must still show as the cause of death. The temporary directory has to
        // be empty after either.
        int signal;
        bool exits;  // ends as a run does (status 0); otherwise killed by it
    };
    for (const Case c :
         {Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGPIPE, false}}) {
        SCOPED_TRACE(::strsignal(c.signal));
        // One TMPDIR for each signal, so a leftover is reported for the case that caused it.
        const fs::path tmp = dir_ / ("tmp-" + std::to_string(c.signal));
        fs::create_directories(tmp);
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        // A pty keeps the run going (paced) until the signal.
        const pid_t pid = spawn("--uart A=pty --uart B=echo", -1, err[1], tmp);
        ::close(err[1]);
        // Waiting for this line gives the test its meaning: a signal sent earlier could arrive
        // before there was any copy to leave behind.
        ASSERT_EQ(read_line(err[0]).rfind("A: pty", 0), 0U);  // both images are loaded
        ::kill(pid, c.signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(err[0]);
        if (c.exits) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        }
        // gtest evaluates the streamed part only on failure, so the iterator is dereferenced only
        // when the directory has an entry.
        EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    }
}

TEST_F(WexraSim, APtyClientsLineSettingsAreTheFarEnds) {
    // A client on A's pty sends a line at its settings; B echoes what A sends.
    // At 115200 8N1 (or 8N2, whose second stop bit is idle line) the line
    // arrives as sent and comes back; at 9600 A's USART sees framing errors,
    // and the client reads what a UART at its rate makes of A's output.
    // (Linux's pty keeps CS8 and clears PARENB whatever a client sets, so data
    // bits and parity never reach wexra-sim from a pty: the board-level test
    // AFarEndAtAnotherFrameGivesWhatTheUsartWouldSee covers those frames.)
    enum class Seen { kExact, kFraming };
    struct Case {
        const char *name;
        speed_t speed;
        tcflag_t cflag;  // CSIZE, PARENB, PARODD, CSTOPB
        Seen seen;
    };
    const std::vector<Case> cases = {
        {"115200 8N1", B115200, CS8, Seen::kExact},
        {"115200 8N2", B115200, CS8 | CSTOPB, Seen::kExact},
        {"9600 8N1", B9600, CS8, Seen::kFraming},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        const fs::path log = dir_ / "run.jsonl";
        const pid_t pid = spawn("--uart A=pty --uart B=echo --duration 1500 --log " + log.string(),
                                -1, err[1], dir_);
        ::close(err[1]);
        const std::string first = read_line(err[0]);
        ASSERT_EQ(first.rfind("A: pty /dev/", 0), 0U) << first;
        const int slave = ::open(first.substr(7).c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, c.speed);
        // The frame bits are cleared first and then set from the case, because cfmakeraw has
        // already chosen a character size and would leave an old CSTOPB in place.
        tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB)) | c.cflag;
        ::tcsetattr(slave, TCSANOW, &tio);
        const std::string line = "hello over the air\r";
        // 19 bytes, few enough for the pty to take in one write.
        ASSERT_EQ(::write(slave, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // The client's end stays open until the run has ended, since closing the last one counts
        // as a hang-up on the pty.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(slave);
        ::close(err[0]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // Three views of the same bytes, all on board A: what the client sent, what came back by
        // air, and what A then put out on its UART.
        std::string in, out_after, received;
        int framing = 0;
        bool after = false;
        std::ifstream f(log);
        std::string l;
        while (std::getline(f, l)) {
            const auto j = nlohmann::json::parse(l);
            // Drops B's events, and the header too, for which value() gives an empty board.
            if (j.value("board", "") != "A") {
                continue;
            }
            const std::string ev = j.at("event");
            const std::string hex = j.value("hex", "");
            std::string bytes;
            // Two digits make a byte: "0d" becomes 13. Events without "hex" give an empty string
            // and skip the loop.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            if (ev == "uart_in") {
                in += bytes;
                // From the first input on, A's output counts; the banner printed before it would
                // otherwise end up in out_after.
                after = true;
            } else if (ev == "uart_error" && j.value("kind", "") == "framing") {
                ++framing;
            } else if (ev == "air_rx" && j.value("fate", "") == "received") {
                // Drops the length byte in front and the two CRC bytes at the end, three in all: a
                // frame of 22 bytes leaves the 19 of the line.
                received += bytes.substr(1, bytes.size() - 3);  // the payload
            } else if (ev == "uart_out" && after) {
                out_after += bytes;
            }
        }
        ASSERT_FALSE(in.empty());
        ASSERT_FALSE(received.empty()) << "nothing came back over the air";
        // The log's uart_in is what the client sent; what A's USART took
        // went over the air.
        EXPECT_EQ(in, line);
        switch (c.seen) {
            case Seen::kExact:
                EXPECT_EQ(framing, 0);
                // A search, because the line may have crossed in more than one frame and
                // `received` joins them all.
                EXPECT_NE(received.find(line), std::string::npos) << received;
                EXPECT_NE(out_after.find(line), std::string::npos) << out_after;
                break;
            case Seen::kFraming:
                EXPECT_GT(framing, 0);
                // With framing errors the USART takes in other bytes than the client sent, so the
                // line must not turn up on the air even though something did.
                EXPECT_EQ(received.find(line), std::string::npos) << received;
                break;
        }
        if (c.seen != Seen::kExact) {
            // What A's USART took went over the air and back; the client's
            // UART reads something else of A's output.
            EXPECT_NE(out_after, received);
        }
    }
}

}  // namespace
