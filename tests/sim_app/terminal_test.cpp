// The terminal endpoint's screen logic: what the board gets from the keys,
// and the rows a person sees, read back through a small screen model.
#include "terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace {

using sim::kMs;
using sim::app::LineMap;
using sim::app::Terminal;
using sim::app::TerminalOptions;

std::vector<std::uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}
std::string text(const std::vector<std::uint8_t> &b) {
    return {b.begin(), b.end()};
}

/// A screen that understands what Terminal writes: printable bytes, CR, LF,
/// BS, ESC [ K (erase to the end of the row), ESC [ n A (n rows up) and
/// ESC [ J (erase to the end of the screen). UTF-8 sequences count one
/// column. With a width, rows wrap as xterm's do: the cursor waits on the
/// last column until the next printable byte.
class Screen {
  public:
    explicit Screen(std::size_t width = 0) : width_(width) {}
    // Returns void because the ASSERT macros inside leave the function with a plain return.
    void write(const std::string &s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '\r') {
                col_ = 0;
            } else if (c == '\n') {
                // LF goes down without going back to column 0, so output that lacks a CR shows up
                // as text shifted to the right.
                ++row_;
            } else if (c == '\b') {
                // After a full row col_ equals width_, but the cursor still stands on the last
                // column, width_ - 1. One step left of that is width_ - 2: with 10 columns, from
                // 10 to 8.
                if (width_ > 0 && col_ == width_) {
                    col_ = width_ - 2;
                } else {
                    col_ = col_ > 0 ? col_ - 1 : 0;
                }
            } else if (c == '\x1b') {
                // at() throws when the string ends inside a sequence, so each escape sequence has
                // to arrive whole in one write().
                ASSERT_EQ(s.at(i + 1), '[');
                std::size_t j = i + 2;
                std::size_t n = 0;
                while (std::isdigit(static_cast<unsigned char>(s.at(j))) != 0) {
                    n = n * 10 + static_cast<std::size_t>(s[j++] - '0');
                }
                const char op = s.at(j);
                // The loop's own ++i then steps past the final letter.
                i = j;
                if (op == 'K') {
                    line().erase(offset(col_));
                } else if (op == 'J') {
                    // offset() makes the cursor's row exist first, so the resize after it can only
                    // drop the rows below.
                    line().erase(offset(col_));
                    rows_.resize(row_ + 1);
                } else {
                    ASSERT_EQ(op, 'A');
                    // A missing count means one row. The min stops at the top row; row_ is
                    // unsigned and would otherwise wrap to a huge index.
                    row_ -= std::min(row_, std::max<std::size_t>(n, 1));
                }
            } else {
                // The delayed wrap: ten characters on ten columns leave col_ at 10 on the same
                // row, and only the eleventh moves down.
                if (width_ > 0 && col_ == width_) {
                    ++row_;
                    col_ = 0;
                }
                std::string &l = line();
                // offset() calls line() again, but the row exists by now, so rows_ is not resized
                // and the reference l stays valid.
                const std::size_t at = offset(col_);
                // Bytes of the form 10xxxxxx continue a UTF-8 character: "\xc3\xa9" gives n = 2. A
                // character split over two writes would not be joined.
                std::size_t n = 1;
                while (i + n < s.size() &&
                       (static_cast<unsigned char>(s[i + n]) & 0xC0U) == 0x80U) {
                    ++n;
                }
                // The bytes of the character being overwritten, 0 at the end of the row. Writing
                // "e" over a two-byte character must remove both bytes, or a stray one would stay
                // in the row.
                std::size_t old = at < l.size() ? 1 : 0;
                while (at + old < l.size() &&
                       (static_cast<unsigned char>(l[at + old]) & 0xC0U) == 0x80U) {
                    ++old;
                }
                l.replace(at, old, s.substr(i, n));
                i += n - 1;
                ++col_;
            }
        }
    }
    /// Rows from the first to the cursor's, trailing blanks trimmed.
    [[nodiscard]] std::vector<std::string> rows() const {
        std::vector<std::string> r = rows_;
        // LF only moves row_, so the cursor's row may not be stored yet; the resize adds it, or
        // drops what lies below the cursor.
        r.resize(row_ + 1);
        for (auto &l : r) {
            // For a row of blanks the search gives npos, and npos + 1 is 0, so the whole row is
            // erased.
            l.erase(l.find_last_not_of(' ') + 1);
        }
        return r;
    }
    [[nodiscard]] std::size_t col() const { return col_; }

  private:
    std::string &line() {
        if (rows_.size() <= row_) {
            rows_.resize(row_ + 1);
        }
        return rows_[row_];
    }
    // Turns a column into a byte index, as a character may take several bytes. A row that is too
    // short is filled with blanks: column 5 on "ab" appends three and returns 5.
    std::size_t offset(std::size_t col) {
        std::string &l = line();
        std::size_t i = 0;
        for (std::size_t c = 0; c < col; ++c) {
            if (i >= l.size()) {
                l.append(col - c, ' ');
                return l.size();
            }
            ++i;
            while (i < l.size() && (static_cast<unsigned char>(l[i]) & 0xC0U) == 0x80U) {
                ++i;
            }
        }
        return i;
    }
    std::size_t width_;
    // One empty row: 1 does not convert to a std::string, so the braces choose the constructor
    // that takes a count.
    std::vector<std::string> rows_{1};
    std::size_t row_ = 0;
    std::size_t col_ = 0;
};

/// One step of a session: keys typed, or bytes from the board.
struct Step {
    bool keys;
    std::string data;
};
Step keys(std::string s) {
    return {true, std::move(s)};
}
Step board(std::string s) {
    return {false, std::move(s)};
}

// to_board joins everything sent over all steps. rows is the final screen down to the cursor's
// row, which is why a session that ends with a finished line has "" last.
struct Session {
    const char *name;
    std::vector<Step> steps;
    std::string to_board;
    std::vector<std::string> rows;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the object's bytes.
void PrintTo(const Session &s, std::ostream *os) {
    *os << s.name;
}

/// Plays a session's steps, `gap` apart, into `term` and its output onto
/// `screen`; returns what went to the board.
std::string play(const Session &s, Terminal &term, Screen &screen, sim::Time gap) {
    std::string sent;
    sim::Time t = 0;
    for (const Step &step : s.steps) {
        // The clock moves before each step, board steps included, though only type() is given the
        // time. A gap of 0 puts the whole session at time 0.
        t += gap;
        if (step.keys) {
            const Terminal::Keys k = term.type(bytes(step.data), t);
            // No session may contain Ctrl-C; the interrupt has its own test.
            EXPECT_FALSE(k.interrupt);
            sent += text(k.to_board);
            screen.write(k.screen);
        } else {
            screen.write(term.receive(bytes(step.data)));
        }
    }
    return sent;
}

class TerminalSession : public ::testing::TestWithParam<Session> {};

TEST_P(TerminalSession, BoardGetsWhatWasTypedAndRowsStayApart) {
    const Session &s = GetParam();
    Terminal term;
    Screen screen;
    // play() also draws the screen, so it has to run before rows() is read.
    EXPECT_EQ(play(s, term, screen, 100 * kMs), s.to_board);
    EXPECT_EQ(screen.rows(), s.rows);
}

// Typed text stands on the bottom row, after an unfinished board row if there is one, and is
// redrawn below new board output: with "tw" typed, "one\r" from the board gives "one" and then
// "tw" again. DEL and BS both erase one character: "hex" less one, plus "llo", less two, plus "p!"
// is "help!". \x15 drops the whole line. A tab is shown as two columns and goes with one DEL, as
// do both bytes of the accented letter.
INSTANTIATE_TEST_SUITE_P(
    Echo, TerminalSession,
    ::testing::Values(
        Session{
            "BannersThenTwoLinesEchoed",
            {board(" Start to work!\r\n"), board(" Start to work!\r\n"), keys("hello"), keys("\r"),
             board("hel"), board("lo\r"), keys("second line\r"), board("second line\r")},
            "hello\rsecond line\r",
            {" Start to work!", " Start to work!", "hello", "hello", "second line", "second line",
             ""}},
        Session{"EchoArrivesWhileTheNextLineIsTyped",
                {keys("one\r"), keys("tw"), board("one\r"), keys("o\r"), board("two\r")},
                "one\rtwo\r",
                {"one", "one", "two", "two", ""}},
        Session{"UnfinishedBoardRowStaysAboveTheTypedLine",
                {board("> "), keys("ab"), board("par"), board("tial\r\n"), keys("c\r")},
                "abc\r",
                {"> partial", "abc", ""}},
        Session{"BackspaceAndKillEditTheLineBeforeItGoes",
                {keys("hex\x7f"), keys("llo"), keys("\b\bp!"), keys("\r"), keys("junk\x15ok\r")},
                "help!\rok\r",
                {"help!", "ok", ""}},
        Session{"PastedCrLfIsOneEnterAndLfAloneIsOne",
                {keys("a\r\nb\nc\r")},
                "a\rb\rc\r",
                {"a", "b", "c", ""}},
        Session{"Utf8CharacterErasedWhole",
                {keys("caf\xc3\xa9\x7f"), keys("e\r")},
                "cafe\r",
                {"cafe", ""}},
        Session{"ControlKeysShownAsCaretAndErasedWhole",
                {keys("a\tb\x7f\x7f"), keys("\r")},
                "a\r",
                {"a", ""}},
        Session{"CrLfSplitAcrossReadsIsOneLineEnd",
                {board("x\r"), board("\ny\n"), board("z")},
                "",
                {"x", "y", "z"}}),
    [](const ::testing::TestParamInfo<Session> &info) { return std::string(info.param.name); });

// On a narrow terminal (10 columns) the bottom row wraps: redrawing it and
// editing it must start from its first screen row.
class NarrowTerminal : public ::testing::TestWithParam<Session> {};

TEST_P(NarrowTerminal, WrappedLineIsRedrawnWhole) {
    const Session &s = GetParam();
    TerminalOptions o;
    // Terminal and Screen need the same width, since Terminal works out from its own how many rows
    // to climb.
    o.columns = 10;
    Terminal term(o);
    Screen screen(10);
    EXPECT_EQ(play(s, term, screen, 0), s.to_board);
    EXPECT_EQ(screen.rows(), s.rows);
}

// 15 letters fill rows of 10 and 5, so board output must first climb one row to erase them. After
// exactly 10 letters the cursor waits on the last column, and a plain BS, blank, BS would wipe the
// "i" and leave the "j". "prompt> " and "abcd" take 12 columns together; once "ok" has filled the
// board's row to 10, the typed line needs a row of its own.
INSTANTIATE_TEST_SUITE_P(
    Columns10, NarrowTerminal,
    ::testing::Values(Session{"OutputWhileAWrappedLineIsTyped",
                              {keys("abcdefghijklmno"), board("out\r"), keys("\r")},
                              "abcdefghijklmno\r",
                              {"out", "abcdefghij", "klmno", ""}},
                      Session{"BackspaceBackOverTheWrap",
                              {keys("abcdefghijk"), keys("\x7f\x7f"), keys("X\r")},
                              "abcdefghiX\r",
                              {"abcdefghiX", ""}},
                      Session{"BackspaceOnAFullRow",
                              {keys("abcdefghij"), keys("\x7f"), keys("\r")},
                              "abcdefghi\r",
                              {"abcdefghi", ""}},
                      Session{"KillAWrappedLine",
                              {board("> "), keys("abcdefghijklm\x15xy\r")},
                              "xy\r",
                              {"> xy", ""}},
                      Session{"BoardRowAndLineWrapTogether",
                              {board("prompt> "), keys("abcd"), board("ok\r"), keys("\r")},
                              "abcd\r",
                              {"prompt> ok", "abcd", ""}}),
    [](const ::testing::TestParamInfo<Session> &info) { return std::string(info.param.name); });

TEST(Terminal, CtrlCInterruptsAndDropsWhatFollows) {
    for (const bool echo : {true, false}) {
        TerminalOptions o;
        o.echo = echo;
        Terminal term(o);
        // The literal is split because c and d are hex digits and would otherwise become part of
        // the \x03 escape.
        const Terminal::Keys k = term.type(bytes("ab\x03"
                                                 "cd\r"),
                                           0);
        EXPECT_TRUE(k.interrupt);
        // With echo the line is held until Enter, so the interrupt drops "ab" unsent. Without echo
        // both bytes have already gone out. "cd" is lost either way.
        EXPECT_EQ(text(k.to_board), echo ? "" : "ab");
        EXPECT_EQ(k.screen, echo ? "ab" : "");
    }
}

TEST(Terminal, WithoutEchoKeysGoAtOnceAndNothingIsShown) {
    TerminalOptions o;
    o.echo = false;
    Terminal term(o);
    const Terminal::Keys k = term.type(bytes("ab\x7f\r\n"), 0);
    // DEL is not an editing key here, and CR LF is not folded into one Enter: the board gets the
    // bytes as typed.
    EXPECT_EQ(text(k.to_board), "ab\x7f\r\n");
    EXPECT_EQ(k.screen, "");
}

TEST(Terminal, LineMaps) {
    struct Case {
        LineMap map;
        std::string in;
        std::string screen;
    };
    // kLines turns CR LF, a lone CR and a lone LF each into one CR LF, so "\n\r" counts as two
    // line ends. kCrCrLf only adds an LF after each CR, which turns "\r\n" into "\r\n\n" and
    // leaves a lone LF as it is.
    const Case cases[] = {
        {LineMap::kLines, "a\r\nb\rc\nd\n\re", "a\r\nb\r\nc\r\nd\r\n\r\ne"},
        {LineMap::kCrCrLf, "a\r\nb\rc\n", "a\r\n\nb\r\nc\n"},
        {LineMap::kNone, "a\r\nb\rc\n", "a\r\nb\rc\n"},
    };
    for (const Case &c : cases) {
        TerminalOptions o;
        o.map = c.map;
        Terminal term(o);
        EXPECT_EQ(term.receive(bytes(c.in)), c.screen) << static_cast<int>(c.map);
    }
    LineMap m{};
    EXPECT_TRUE(sim::app::parse_line_map("crcrlf", m));
    EXPECT_EQ(m, LineMap::kCrCrLf);
    // An unknown name is reported by the return value, not by an exception.
    EXPECT_FALSE(sim::app::parse_line_map("crlf", m));
}

TEST(Terminal, NoteWhenARunOfInputIsLongerThanTheBridgeCarriesWhole) {
    // Chunks typed at given times; the bytes of chunks that follow each other
    // without 25 ms of quiet line join one run.
    struct Chunk {
        sim::Time t;
        std::size_t n;  ///< bytes before the Enter (plus one CR)
    };
    struct Case {
        std::vector<Chunk> chunks;
        int notes;
    };
    // The limit is 256 bytes a run, each chunk counting its CR. Two chunks of 151 make 302 when 1
    // ms apart, but stay two runs of 151 when 100 ms apart. In the last case each run of 301 is
    // too long by itself, hence two notes.
    const Case cases[] = {
        {{{0, 255}}, 0},                    // 256 with the CR: whole
        {{{0, 256}}, 1},                    // 257
        {{{0, 600}}, 1},                    // one note per run
        {{{0, 150}, {kMs, 150}}, 1},        // the second joins the first
        {{{0, 150}, {100 * kMs, 150}}, 0},  // a pause between: two packets
        {{{0, 300}, {200 * kMs, 300}}, 2},
    };
    for (const bool echo : {true, false}) {
        for (const Case &c : cases) {
            TerminalOptions o;
            o.echo = echo;
            Terminal term(o);
            int notes = 0;
            std::size_t sent = 0, expected = 0;
            for (const Chunk &ch : c.chunks) {
                // The final CR makes a terminal with echo release its line, so both modes send n +
                // 1 bytes.
                const Terminal::Keys k = term.type(bytes(std::string(ch.n, 'x') + "\r"), ch.t);
                sent += k.to_board.size();
                expected += ch.n + 1;
                // Notes are looked for in the screen output, where they must appear even with echo
                // off. Searching on from at + 1 counts several notes in one output.
                for (std::size_t at = k.screen.find("[wexra-sim:"); at != std::string::npos;
                     at = k.screen.find("[wexra-sim:", at + 1)) {
                    ++notes;
                }
            }
            // The note only warns: bytes beyond the limit still go to the board.
            EXPECT_EQ(sent, expected);
            EXPECT_EQ(notes, c.notes) << "echo " << echo << ", first chunk " << c.chunks[0].n;
        }
    }
}

TEST(Terminal, NoteGetsARowOfItsOwn) {
    Terminal term;
    Screen screen;
    screen.write(term.receive(bytes("> ")));
    const Terminal::Keys k = term.type(bytes(std::string(300, 'y') + "\r"), 0);
    screen.write(k.screen);
    screen.write(term.receive(bytes("echo\r")));
    const auto rows = screen.rows();
    ASSERT_EQ(rows.size(), 4U);
    // Neither side has a width set here, so the 302 columns stay on one row.
    EXPECT_EQ(rows[0], "> " + std::string(300, 'y'));
    EXPECT_EQ(rows[1],
              "[wexra-sim: 301 bytes in one run; the bridge carries 256 whole: it may arrive split "
              "or short]");
    EXPECT_EQ(rows[2], "echo");
    EXPECT_EQ(rows[3], "");
}

}  // namespace

namespace {

using sim::kMs;
using sim::app::DropNotes;

TEST(DropNotes, OneNotePerEpisodeWithEveryByteAtMostOneASecond) {
    // Totals (receiver full, overruns) as a board's counts grow; the notes
    // that come out, and when.
    struct Step {
        sim::Time t;
        // Running totals since the start, not the loss since the last step.
        std::uint64_t full, overrun;
        const char *note;  // "" for none
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        const char *last;  // finish()
    };
    // A note comes once the totals have stood still for 100 ms: the last growth at 100 ms is still
    // silent at 199 and noted at 200. Notes are also at least a second apart: the second episode
    // is quiet by 400 ms, but the last note came at 100, so it waits until 1100. It then reports
    // only the new bytes, 14 - 10 = 4.
    const std::vector<Case> cases = {
        {"nothing lost", {{0, 0, 0, ""}, {5000 * kMs, 0, 0, ""}}, ""},
        {"one episode, noted once it is quiet",
         {{10 * kMs, 3, 0, ""},
          {50 * kMs, 281, 0, ""},
          {100 * kMs, 320, 0, ""},
          {199 * kMs, 320, 0, ""},
          {200 * kMs, 320, 0, "A lost 320 input bytes: its UART receiver was full"},
          {900 * kMs, 320, 0, ""}},
         ""},
        {"one byte to an overrun",
         {{10 * kMs, 0, 1, ""}, {110 * kMs, 0, 1, "A lost 1 input byte: overruns"}},
         ""},
        {"both causes in one episode",
         {{10 * kMs, 5, 0, ""},
          {20 * kMs, 5, 2, ""},
          {120 * kMs, 5, 2, "A lost 7 input bytes: 5 with its UART receiver full, 2 to overruns"}},
         ""},
        {"a second episode within the second waits for it",
         {{0, 10, 0, ""},
          {100 * kMs, 10, 0, "A lost 10 input bytes: its UART receiver was full"},
          {300 * kMs, 14, 0, ""},
          {400 * kMs, 14, 0, ""},
          {1099 * kMs, 14, 0, ""},
          {1100 * kMs, 14, 0, "A lost 4 input bytes: its UART receiver was full"}},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, because the totals start again from zero.
        DropNotes n("A");
        for (const Step &s : c.steps) {
            EXPECT_EQ(n.update(s.t, s.full, s.overrun), s.note) << "at " << s.t / kMs << " ms";
        }
        // Each case has noted its losses by now, so finish() has nothing left to tell, on the
        // first call or the second.
        EXPECT_EQ(n.finish(), c.last);
        EXPECT_EQ(n.finish(), "");
    }
}

TEST(DropNotes, LossesThatNeverStopGetANoteASecondWithEveryByte) {
    // 5 bytes lost every 20 ms for 3.5 s, looked at every 10 ms.
    DropNotes n("B");
    std::vector<std::pair<sim::Time, std::string>> notes;
    std::uint64_t lost = 0;
    // A loss every 20 ms never leaves 100 ms of quiet, so only the one-second rule can bring a
    // note out. Times 0 to 3500 hold 176 losses, 880 bytes in all.
    for (sim::Time t = 0; t <= 3500 * kMs; t += 10 * kMs) {
        lost += t % (20 * kMs) == 0 ? 5 : 0;
        if (std::string s = n.update(t, lost, 0); !s.empty()) {
            notes.emplace_back(t, s);
        }
    }
    // Collects what was lost after the last note at 3000 ms; without it the sum below would fall
    // short.
    const std::string last = n.finish();
    ASSERT_EQ(notes.size(), 3U);
    std::uint64_t noted = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].first, (i + 1) * 1000 * kMs);
        // stoull stops at the first character that is not a digit, so cutting off "B lost " is
        // enough to read the count.
        noted += std::stoull(notes[i].second.substr(std::string("B lost ").size()));
    }
    // substr() throws if last is empty, so this also requires finish() to report something.
    noted += std::stoull(last.substr(std::string("B lost ").size()));
    EXPECT_EQ(noted, lost);
}

TEST(Terminal, ALineAsLongAsTheLineBufferGoesOutAsItIs) {
    // A paste with no line end: every max_line bytes go to the board, so
    // what the terminal keeps stays bounded; the rest goes on Enter.
    sim::app::TerminalOptions o;
    o.max_line = 8;
    sim::app::Terminal term(o);
    const std::vector<std::uint8_t> paste(20, 'p');
    const auto k = term.type(paste, 0);
    // 20 bytes are 8 + 8 + 4: two full buffers go out with no CR added, and the last 4 wait in
    // line() for Enter.
    EXPECT_EQ(k.to_board, std::vector<std::uint8_t>(16, 'p'));
    EXPECT_EQ(term.line(), "pppp");
    EXPECT_EQ(term.type({'\r'}, 0).to_board, (std::vector<std::uint8_t>{'p', 'p', 'p', 'p', '\r'}));
}

TEST(Terminal, NoteTakesARowOfItsOwnAboveTheTypedLine) {
    sim::app::TerminalOptions o;
    sim::app::Terminal term(o);
    // The terminal has to remember this unfinished row, as the note makes it print the row again.
    EXPECT_EQ(term.receive({'o', 'k'}), "ok");
    EXPECT_EQ(term.type({'h', 'i'}, 0).screen, "hi");
    // The board's unfinished row ends, the note, then the typed line again.
    EXPECT_EQ(term.note("A lost 3 input bytes"),
              "\r\x1b[K"
              "ok\r\n[wexra-sim: A lost 3 input bytes]\r\nhi");
    EXPECT_EQ(term.line(), "hi");
}

}  // namespace
