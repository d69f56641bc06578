// wexra-sim's input checks: numbers, excerpts, schedule files, the log file.
#include "cli_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace {

using sim::app::RuntimeError;
using sim::app::UsageError;

TEST(CliInput, ExcerptIsBoundedAndShowsControlBytes) {
    EXPECT_EQ(sim::app::excerpt("short"), "short");
    // The explicit length of 5 keeps the NUL inside the string; built from the literal alone it
    // would end after "a\nb". Both control bytes must come back as visible \x escapes.
    EXPECT_EQ(sim::app::excerpt(std::string("a\nb\0c", 5)), "a\\x0ab\\x00c");
    const std::string big(5'000'000, 'x');
    const std::string e = sim::app::excerpt(big, 40);
    // 40 bytes of the text plus the size note must fit in 80, however long the input is.
    EXPECT_LT(e.size(), 80U);
    EXPECT_NE(e.find("(5000000 bytes)"), std::string::npos) << e;
}

TEST(CliInput, RealNumbersAreFiniteWholeAndInRange) {
    struct Case {
        const char *text;
        bool ok;
        double value;
    };
    // 1.5 and -0.1 lie just outside the 0 to 1 passed below, 1e999 overflows a double, and "0.5x"
    // has a number only at its front. " 0.5" must fail too, although strtod would skip the blank.
    for (const Case &c : {Case{"0.25", true, 0.25}, Case{"1", true, 1.0}, Case{"0", true, 0.0},
                          Case{"1e-9", true, 1e-9}, Case{"nan", false, 0}, Case{"NaN", false, 0},
                          Case{"inf", false, 0}, Case{"-infinity", false, 0}, Case{"1.5", false, 0},
                          Case{"-0.1", false, 0}, Case{"", false, 0}, Case{"0.5x", false, 0},
                          Case{" 0.5", false, 0}, Case{"1e999", false, 0}}) {
        SCOPED_TRACE(c.text);
        if (c.ok) {
            EXPECT_EQ(sim::app::parse_real(c.text, "--loss", 0.0, 1.0), c.value);
        } else {
            EXPECT_THROW(sim::app::parse_real(c.text, "--loss", 0.0, 1.0), UsageError);
        }
    }
}

TEST(CliInput, UnsignedNumbersRefuseSignsAndOverflow) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(sim::app::parse_unsigned("18446744073709551615", "--seed", 0, kMax), kMax);
    EXPECT_EQ(sim::app::parse_unsigned("0", "--seed", 0, kMax), 0U);
    // 18446744073709551616 is kMax + 1 and would wrap to 0, and "-1" would wrap to kMax; both
    // results are in range, so the text itself has to be refused.
    for (const char *bad : {"-1", "18446744073709551616", "+1", "1.0", "0x10", "", "7 "}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(sim::app::parse_unsigned(bad, "--seed", 0, kMax), UsageError);
    }
    EXPECT_THROW(sim::app::parse_unsigned("27", "--boards", 1, 26), UsageError);
    EXPECT_THROW(sim::app::parse_unsigned("0", "--boards", 1, 26), UsageError);
}

TEST(CliInput, MillisecondsConvertOnlyWithinTheirRange) {
    // Milliseconds times 1,000,000: 200.5 becomes 200,500,000, so fractions of a millisecond
    // survive.
    EXPECT_EQ(sim::app::ms_to_time(200.5, "t_ms"), 200'500'000U);
    EXPECT_EQ(sim::app::ms_to_time(sim::app::kMaxTimeMs, "t_ms"), 1'000'000'000'000'000U);
    // 2e13 ms would be 2e19 units, more than 64 unsigned bits hold (about 1.8e19). NaN needs its
    // own care, because every ordered comparison with it is false.
    for (const double bad :
         {-1.0, 1e300, 2e13, std::nan(""), double{INFINITY}, -double{INFINITY}}) {
        EXPECT_THROW(sim::app::ms_to_time(bad, "t_ms"), UsageError) << bad;
    }
}

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the path, so two tests of this fixture don't write to the
        // same f.txt.
        dir_ = std::filesystem::temp_directory_path() /
               ("wexra-cli-input-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string &text) {
        auto p = dir_ / "f.txt";
        // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
        // statement, so the data is in the file before a caller reads it. A second call replaces
        // the first text.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(Files, LinesComeBackWithoutTheirEnds) {
    // Only '\n' ends a line: the '\r' stays, the empty line counts, and so does a last line with
    // no end.
    const auto lines = sim::app::read_lines(write("one\ntwo\r\n\nlast"));
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "two\r");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "last");
}

TEST_F(Files, LimitsDevicesAndReadErrorsAreErrors) {
    // At most 10 bytes a line and 30 in all. The third file below has short lines, but with their
    // ends they make 3 * 10 + 3 = 33 bytes.
    const sim::app::LineLimits small{10, 30};
    EXPECT_NO_THROW(sim::app::read_lines(write("0123456789\n0123456789\n"), small));
    EXPECT_THROW(sim::app::read_lines(write("01234567890\n"), small), UsageError);
    EXPECT_THROW(sim::app::read_lines(write("012345678\n012345678\n012345678\n012"), small),
                 UsageError);
    // This device never ends and holds no '\n', so reading until a line end would not return.
    EXPECT_THROW(sim::app::read_lines("/dev/zero"), UsageError);
    EXPECT_THROW(sim::app::read_lines(dir_.string()), UsageError);
    EXPECT_THROW(sim::app::read_lines((dir_ / "none").string()), UsageError);
    // A regular file whose read fails (EIO).
    EXPECT_THROW(sim::app::read_lines("/proc/self/mem"), RuntimeError);
    // The message about a long line quotes only a little of it.
    try {
        sim::app::read_lines(write(std::string(5'000'000, 'q')));
        FAIL();
    } catch (const UsageError &e) {
        EXPECT_LT(std::string(e.what()).size(), 300U) << e.what();
    }
}

TEST_F(Files, LogWritesThatFailAreErrors) {
    sim::app::LogFile full;
    // /dev/full opens normally and fails on writing. The error is expected from write() itself, so
    // a single byte may not wait in a buffer until close().
    full.open("/dev/full");
    EXPECT_THROW(full.write("x"), RuntimeError);
    sim::app::LogFile missing;
    // The directory "no" was never made, and open() must not create it.
    EXPECT_THROW(missing.open((dir_ / "no" / "log").string()), RuntimeError);
    sim::app::LogFile ok;
    ok.open((dir_ / "log").string());
    ok.write("line\n");
    ok.close();
    std::ifstream in(dir_ / "log");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "line");
}

}  // namespace
