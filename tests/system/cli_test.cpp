// wexra-sim as scripts use it: a scripted run with --inject, --log,
// --duration and --fast, checked through its log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct SimRun {
    int status;
    std::string out;
    std::vector<nlohmann::json> log;
};

class WexraSim : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("wexra-sim-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    SimRun run(const std::string &args, const std::string &inject) {
        const fs::path inj = dir_ / "inject.jsonl";
        const fs::path log = dir_ / "log.jsonl";
        std::ofstream(inj) << inject;
        const std::string cmd = std::string(WEXRA_SIM) + " --inject " + inj.string() + " --log " +
                                log.string() + " " + args + " </dev/null 2>&1";
        SimRun r;
        FILE *p = ::popen(cmd.c_str(), "r");
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            r.out.append(buf, n);
        }
        r.status = ::pclose(p);
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            r.log.push_back(nlohmann::json::parse(line));
        }
        return r;
    }

    fs::path dir_;
};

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
    const std::string back = "and back";
    const SimRun r =
        run("--uart A=none --uart B=none --duration 400 --fast",
            "{\"t_ms\": 100, \"board\": \"A\", \"hex\": \"" + hex_of(hello) +
                "\"}\n{\"t_ms\": 200.5, \"board\": \"B\", \"hex\": \"" + hex_of(back) + "\"}\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(r.log.empty());
    std::map<std::string, int> seen;
    std::uint64_t last_t = 0;
    for (const auto &e : r.log) {
        ASSERT_TRUE(e.contains("t_ns") && e.contains("board") && e.contains("event") &&
                    e.contains("hex"))
            << e.dump();
        const std::uint64_t t = e["t_ns"];
        EXPECT_GE(t, last_t) << "log out of order at " << e.dump();
        last_t = t;
        EXPECT_LE(t, 400'000'000U);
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
            EXPECT_EQ(e["t_ns"].template get<std::uint64_t>(), 100'000'000U + 86'806U);
        }
    }
}

TEST_F(WexraSim, WithoutDurationStopsWhenTheScheduleIsDoneAndAllIsQuiet) {
    const SimRun r = run("--uart A=none --uart B=echo",
                         "{\"t_ms\": 50, \"board\": \"A\", \"hex\": \"" + hex_of("ping") + "\"}\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(r.log.empty());
    // ping goes A -> B, B echoes it into its own input, it comes back to A.
    int back_on_a = 0;
    for (const auto &e : r.log) {
        if (e["board"] == "A" && e["event"] == "uart_out" && e["hex"] == hex_of("ping")) {
            ++back_on_a;
        }
    }
    EXPECT_EQ(back_on_a, 1);
    EXPECT_LT(r.log.back()["t_ns"].template get<std::uint64_t>(), 400'000'000U);
}

TEST_F(WexraSim, SameSeedSameLog) {
    const std::string inj =
        "{\"t_ms\": 40, \"board\": \"A\", \"hex\": \"" + hex_of("0123456789abcdef0123") + "\"}\n" +
        "{\"t_ms\": 90, \"board\": \"B\", \"hex\": \"" + hex_of("fedcba9876543210") + "\"}\n";
    const std::string args =
        "--uart A=none --uart B=none --duration 200 --loss 0.3 --ber 0.001 "
        "--seed 5";
    const SimRun a = run(args, inj);
    const SimRun b = run(args, inj);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.log, b.log);
}

TEST_F(WexraSim, BadArgumentsAreRefused) {
    struct Case {
        const char *args;
        const char *inject;
    };
    for (const auto &c :
         {Case{"--uart A=serial --duration 10", ""}, Case{"--uart Q=echo --duration 10", ""},
          Case{"--duration 10", "{\"t_ms\": 1, \"board\": \"A\", \"hex\": \"abc\"}\n"},
          Case{"--duration 10", "{\"t_ms\": 1, \"board\": \"Z\", \"hex\": \"ab\"}\n"},
          Case{"--loss 2 --duration 10", ""}}) {
        const SimRun r = run(c.args, c.inject);
        EXPECT_NE(r.status, 0) << c.args << " / " << c.inject;
    }
}

}  // namespace
