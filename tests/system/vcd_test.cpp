// wexra-sim --vcd, read back as a logic analyser would: sigrok-cli's VCD
// input with its UART and SPI decoders, compared with the run's JSON log.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Runs a shell command and returns its standard output; a caller that also wants the error text
// adds 2>&1 itself. `status` gets the raw wait status from pclose, not the exit code, so zero
// means success and any other value needs WIFEXITED and WEXITSTATUS. It is -1 if the pipe could
// not be opened.
std::string run_command(const std::string &cmd, int &status) {
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose: a child with more output than the pipe holds can finish
    // only while someone drains it. Appending by length keeps zero bytes.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    status = ::pclose(p);
    return out;
}

// Two digits make one byte, so "0d0a" gives 0x0D, 0x0A. The bound i + 1 < size leaves out an odd
// last digit and makes an empty string an empty list; text that is not hex makes stoul throw,
// which fails the test.
Bytes from_hex(const std::string &hex) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return b;
}

/// Decoder annotations, one line each ("uart-1: 4F" or "spi-1: 66 05 68"),
/// as byte lists.
std::vector<Bytes> annotations(const std::string &text) {
    std::vector<Bytes> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Cuts at the colon and space, so the decoder's instance name does not matter: in "spi-1:
        // 66 05 68" the colon is at 5 and the bytes start at 7. A line without this mark is
        // reported as a failure and skipped, so a decoder's error message cannot pass for data.
        const auto colon = line.find(": ");
        if (colon == std::string::npos) {
            ADD_FAILURE() << "unexpected decoder output: " << line;
            continue;
        }
        std::istringstream words(line.substr(colon + 2));
        Bytes b;
        std::string w;
        while (words >> w) {
            b.push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
        }
        // A line with no bytes still adds an empty list. spi() relies on this to keep empty
        // chip-select frames, so that both directions stay paired by index.
        out.push_back(b);
    }
    return out;
}

class Vcd : public ::testing::Test {
  protected:
    void SetUp() override {
        int status = 0;
        // The shell's own lookup answers through the exit status. The skip leaves SetUp before
        // dir_ is set, and TearDown still runs after it.
        run_command("command -v sigrok-cli >/dev/null 2>&1", status);
        if (status != 0) {
            GTEST_SKIP() << "sigrok-cli is not installed";
        }
        // The test's name is part of the path, so tests of this fixture do not share a run.vcd.
        dir_ =
            fs::temp_directory_path() /
            ("wexra-vcd-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // dir_ is empty when SetUp skipped; there is then no directory to remove.
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    /// Decoder output for the dump (1 GHz; sigrok reads it at 100 MHz, ample
    /// for 115200 baud and the 781 kHz SPI clock).
    std::string decode(const std::string &decoder, const std::string &annotation) {
        int status = 0;
        // Reads the run.vcd that the test must have written to dir_ beforehand. At 100 MHz a bit
        // at 115200 baud is about 868 samples and an SPI clock period about 128. Error text is
        // merged into the output so that a failed run shows its reason.
        std::string out =
            run_command("sigrok-cli -I vcd:downsample=10 -i " + (dir_ / "run.vcd").string() +
                            " -P " + decoder + " -A " + annotation + " 2>&1",
                        status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // Decodes one line on its own. The decoder's rx input is simply the line it listens to, so a
    // board's TX line is passed here in the same way as its RX line.
    Bytes uart(const std::string &line) {
        Bytes all;
        for (const Bytes &b :
             annotations(decode("uart:baudrate=115200:rx=" + line, "uart=rx-data"))) {
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
    /// Both directions of every chip-select frame, in order (one decoder
    /// run; its trace output names each annotation's class).
    void spi(const std::string &board, std::vector<Bytes> &mosi, std::vector<Bytes> &miso) {
        const std::string out =
            decode("spi:clk=" + board + "_spi_sck:mosi=" + board + "_spi_mosi:miso=" + board +
                       "_spi_miso:cs=" + board + "_nsel",
                   "spi=mosi-transfer:miso-transfer --protocol-decoder-jsontrace");
        // The output must be one JSON document; anything else in it makes parse throw and the test
        // fail.
        const auto trace = nlohmann::json::parse(out);
        for (const auto &e : trace.at("traceEvents")) {
            // In this trace format an annotation has a begin and an end event. Taking only the
            // begin ("B") counts each transfer once.
            if (e.at("ph") != "B") {
                continue;
            }
            // The name holds just the hex bytes, so a "spi: " prefix gives it the form
            // annotations() expects. One line in means one list out, even for an empty transfer,
            // so at(0) exists.
            const Bytes b = annotations("spi: " + e.at("name").get<std::string>()).at(0);
            if (e.at("tid") == "MOSI transfer") {
                mosi.push_back(b);
            } else if (e.at("tid") == "MISO transfer") {
                miso.push_back(b);
            }
        }
    }

    fs::path dir_;
};

TEST_F(Vcd, UartAndSpiDecodeToWhatTheLogRecords) {
    const fs::path inj = dir_ / "inject.jsonl";
    // The first burst is plain text; the second has CR, LF, 0x00, 0xFF and 0x7E, so the extreme
    // byte values cross the decoders too. The temporary stream closes at the end of this
    // statement, so the file is complete before the simulator starts.
    std::ofstream(inj) << "{\"t_ms\": 300, \"board\": \"A\", \"hex\": \"68656c6c6f\"}\n"
                          "{\"t_ms\": 420, \"board\": \"A\", \"hex\": \"0d0a00ff7e\"}\n";
    int status = 0;
    // B echoes what reaches its UART, so traffic flows both ways and each board both sends and
    // receives frames. Both bursts, at 300 and 420 ms, leave time for the echo before the run ends
    // at 600 ms.
    const std::string out = run_command(
        std::string(WEXRA_SIM) + " --uart A=none --uart B=echo --duration 600 --fast --inject " +
            inj.string() + " --log " + (dir_ / "run.jsonl").string() + " --vcd " +
            (dir_ / "run.vcd").string() + " </dev/null 2>&1",
        status);
    ASSERT_EQ(status, 0) << out;

    struct Record {
        Bytes uart_in, uart_out;
        std::vector<Bytes> sent, received;  ///< air frames as on the air (length .. CRC)
    };
    // Keyed by board name; the first event of a board creates its record.
    std::map<std::string, Record> log;
    std::ifstream in(dir_ / "run.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        const auto j = nlohmann::json::parse(line);
        // The start and summary events are left out because they are not taken as board traffic.
        // For the rest, at() demands a board and hex field and throws if one is absent.
        if (!j.contains("event") || j.at("event") == "summary" || j.at("event") == "start") {
            continue;
        }
        Record &r = log[j.at("board").get<std::string>()];
        const std::string ev = j.at("event").get<std::string>();
        const Bytes b = from_hex(j.at("hex").get<std::string>());
        if (ev == "uart_in") {
            r.uart_in.insert(r.uart_in.end(), b.begin(), b.end());
        } else if (ev == "uart_out") {
            r.uart_out.insert(r.uart_out.end(), b.begin(), b.end());
        } else if (ev == "air_tx") {
            // Appended as whole frames, not joined like the UART bytes, because each one is later
            // matched with one FIFO access.
            r.sent.push_back(b);
        } else if (ev == "air_rx" && j.at("fate") == "received") {
            r.received.push_back(b);
        }
    }
    // Both boards must have logged something, and no other name may appear.
    ASSERT_EQ(log.size(), 2U);

    // A's banner first on its TX line; every byte of both boards' lines.
    const std::string banner = " Start to work!\r\n";
    const Bytes a_tx = uart("A_uart_tx");
    // Must stop the test here if it fails: the next line builds a string from the first
    // banner.size() bytes.
    ASSERT_GE(a_tx.size(), banner.size());
    EXPECT_EQ(std::string(a_tx.begin(), a_tx.begin() + static_cast<long>(banner.size())), banner);
    EXPECT_EQ(a_tx, log["A"].uart_out);
    EXPECT_EQ(uart("A_uart_rx"), log["A"].uart_in);
    EXPECT_EQ(uart("B_uart_tx"), log["B"].uart_out);
    EXPECT_EQ(uart("B_uart_rx"), log["B"].uart_in);
    // Two empty lists would also compare equal above, so traffic on both inputs is required
    // separately.
    EXPECT_FALSE(log["A"].uart_in.empty());
    EXPECT_FALSE(log["B"].uart_in.empty());

    for (const std::string board : {"A", "B"}) {
        SCOPED_TRACE(board);
        const Record &r = log[board];
        std::vector<Bytes> mosi, miso;
        spi(board, mosi, miso);
        // From here mosi[i] and miso[i] are the two directions of the same chip-select frame; the
        // read-out below depends on that pairing.
        ASSERT_EQ(mosi.size(), miso.size());
        // The chip's first command is POWER_UP; every frame on the air was
        // written to the TX FIFO (length and payload; the chip adds the CRC)
        // and then started; every frame received was read from the RX FIFO
        // (the payload, after the length field read before it).
        std::vector<Bytes> fifo_writes, fifo_reads;
        // `first` becomes the index of the POWER_UP frame, and the checks on commands start from
        // there.
        std::size_t first = 0, starts_after_write = 0;
        bool wrote = false;
        // Chip select moving before the chip is powered, and the driver's
        // reads of the chip's ready flag (READ_CMD_BUFF) before POWER_UP.
        while (first < mosi.size() && (mosi[first].empty() || mosi[first][0] == 0x44)) {
            ++first;
        }
        ASSERT_LT(first, mosi.size());
        EXPECT_EQ(mosi[first].front(), 0x02);
        for (std::size_t i = first; i < mosi.size(); ++i) {
            ASSERT_EQ(mosi[i].size(), miso[i].size());
            if (mosi[i].empty()) {
                continue;
            }
            if (mosi[i][0] == 0x66) {
                // The command byte is dropped, leaving what went into the FIFO.
                fifo_writes.emplace_back(mosi[i].begin() + 1, mosi[i].end());
                wrote = true;
            } else if (mosi[i][0] == 0x31 && wrote) {
                // A start counts only if a FIFO write came since the last counted one. Write,
                // start, start gives 1; write, write, start also gives 1, and the comparison with
                // the number of sent frames then fails.
                ++starts_after_write;
                wrote = false;
            } else if (mosi[i][0] == 0x77) {
                // The data comes back on MISO. Its first byte was clocked while the command went
                // out on MOSI, so it is not payload.
                fifo_reads.emplace_back(miso[i].begin() + 1, miso[i].end());
            }
        }
        std::vector<Bytes> sent, received;
        for (const Bytes &f : r.sent) {
            // The log's frames carry two CRC bytes at the end. With a 5-byte payload and one
            // length byte a frame is 8 bytes: 6 remain here to match the FIFO write, and 5 in
            // `received`, where the length goes too.
            sent.emplace_back(f.begin(), f.end() - 2);
        }
        for (const Bytes &f : r.received) {
            received.emplace_back(f.begin() + 1, f.end() - 2);
        }
        // Without these, a board that stayed silent would pass the comparisons below with empty
        // lists.
        EXPECT_FALSE(sent.empty());
        EXPECT_FALSE(received.empty());
        EXPECT_EQ(fifo_writes, sent);
        EXPECT_EQ(starts_after_write, sent.size());
        EXPECT_EQ(fifo_reads, received);
    }
}

}  // namespace

namespace {

/// A trace's variables (name by id) and its value changes in order.
struct Trace {
    std::map<std::string, std::string> names;  ///< id -> signal name
    struct Change {
        // In the dump's own time unit, 1 ns: 20 ms is 20000000.
        std::uint64_t t;
        std::string name;
        char value;
    };
    std::vector<Change> changes;
    // Every time mark, even one with no change after it, so that the end of a window can be
    // checked.
    std::vector<std::uint64_t> stamps;
};

// Reads the parts of a VCD file that these tests need: variable declarations, time marks and
// one-character values. Declarations must come before the changes, since a change names its signal
// only by id.
Trace read_trace(const fs::path &path) {
    Trace tr;
    std::ifstream in(path);
    std::string line;
    std::uint64_t t = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$var", 0) == 0) {
            std::istringstream w(line);
            std::string var, wire, width, id, name;
            // A declaration reads like "$var wire 1 ! A_nsel $end"; the fourth word is the id and
            // the fifth the name.
            w >> var >> wire >> width >> id >> name;
            tr.names[id] = name;
        } else if (!line.empty() && line[0] == '#') {
            t = std::stoull(line.substr(1));
            tr.stamps.push_back(t);
        } else if (!line.empty() && line[0] != '$' && tr.names.count(line.substr(1)) != 0) {
            // In a line such as "z!" the first character is the value and the rest the id. Lines
            // whose rest is no declared id were passed over, and the time is that of the last
            // mark.
            tr.changes.push_back({t, tr.names[line.substr(1)], line[0]});
        }
    }
    return tr;
}

/// Runs that need no decoder: the trace read directly.
class VcdTrace : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("wexra-vcd-trace-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(VcdTrace, PinsFloatUntilTheFirmwareDrivesThem) {
    // NSEL (PA6) and SDN (PA7) have no pull on the board: 'z' from reset
    // until the firmware makes them outputs; nIRQ is the chip's from the start.
    int status = 0;
    const std::string out = run_command(std::string(WEXRA_SIM) +
                                            " --uart A=none --uart B=none --duration 5 --fast "
                                            "--vcd " +
                                            (dir_ / "run.vcd").string() + " </dev/null 2>&1",
                                        status);
    ASSERT_EQ(status, 0) << out;
    const Trace tr = read_trace(dir_ / "run.vcd");
    for (const std::string board : {"A", "B"}) {
        for (const std::string pin : {"_nsel", "_sdn"}) {
            std::string name = board;
            name += pin;
            SCOPED_TRACE(name);
            std::vector<Trace::Change> ch;
            for (const auto &c : tr.changes) {
                if (c.name == name) {
                    ch.push_back(c);
                }
            }
            // At least the level at reset and the first driven level; the indexing below needs
            // both.
            ASSERT_GE(ch.size(), 2U);
            EXPECT_EQ(ch[0].t, 0U);
            EXPECT_EQ(ch[0].value, 'z');
            EXPECT_GT(ch[1].t, 0U);
            EXPECT_NE(ch[1].value, 'z');  // driven from then on
            for (std::size_t i = 1; i < ch.size(); ++i) {
                EXPECT_NE(ch[i].value, 'z') << "at " << ch[i].t;
            }
        }
        for (const auto &c : tr.changes) {
            if (c.name == board + "_nirq" && c.t == 0) {
                EXPECT_EQ(c.value, '1');  // the chip's line, high when idle
            }
        }
    }
}

TEST_F(VcdTrace, SomeBoardsSomeSignalsAndAWindowOfTime) {
    int status = 0;
    const std::string out = run_command(
        std::string(WEXRA_SIM) + " --uart A=none --uart B=echo --duration 200 --fast --vcd " +
            (dir_ / "run.vcd").string() +
            " --vcd-boards B --vcd-signals nsel,spi_sck,uart_tx --vcd-from 20 --vcd-to 60"
            " </dev/null 2>&1",
        status);
    ASSERT_EQ(status, 0) << out;
    const Trace tr = read_trace(dir_ / "run.vcd");
    std::vector<std::string> names;
    for (const auto &[id, name] : tr.names) {
        // The map is ordered by id, so the names are sorted before they are compared with the
        // expected list.
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B_nsel", "B_spi_sck", "B_uart_tx"}));
    ASSERT_FALSE(tr.stamps.empty());
    // The window's first stamp gives every kept signal's level then.
    EXPECT_EQ(tr.stamps.front(), 20'000'000U);
    // The closing mark is at 60 ms, yet changes must lie before it: the window includes its start
    // and excludes its end.
    EXPECT_EQ(tr.stamps.back(), 60'000'000U);
    std::map<std::string, int> at_start;
    for (const auto &c : tr.changes) {
        EXPECT_GE(c.t, 20'000'000U);
        EXPECT_LT(c.t, 60'000'000U);
        // A later change adds 0 but still creates the entry. A signal with no level at the start
        // therefore shows up as 0 below, and one dumped twice as 2.
        at_start[c.name] += c.t == 20'000'000U ? 1 : 0;
    }
    EXPECT_EQ(at_start.size(), 3U);
    for (const auto &[name, n] : at_start) {
        EXPECT_EQ(n, 1) << name;
    }
    // Three changes are just the starting levels; more than that means a signal really moved.
    EXPECT_GT(tr.changes.size(), 3U) << "nothing happened on B in the window";

    // One unknown name beside a valid one must reject the whole run, with exit code 2 and a
    // message that names the bad signal.
    const std::string bad = run_command(
        std::string(WEXRA_SIM) + " --vcd x.vcd --vcd-signals nsel,clock </dev/null 2>&1", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
    EXPECT_NE(bad.find("no signal \"clock\""), std::string::npos) << bad;
}

}  // namespace
