// The VCD writer: signal names, waveforms rebuilt from byte reports (checked
// by sampling them as a receiver would), time order across boards.
#include "sim/board/vcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim::kMs;
using sim::kUs;
using sim::Time;
using sim::board::Line;
using sim::board::VcdWriter;

/// A parsed dump: every signal's changes, by name.
struct Dump {
    std::vector<std::string> names;  ///< in declaration order
    std::string timescale;
    std::map<std::string, std::vector<std::pair<Time, int>>> changes;
    std::vector<Time> stamps;

    /// The level of `name` at `t` (after the changes at `t`).
    [[nodiscard]] int at(const std::string &name, Time t) const {
        int v = -1;
        for (const auto &[ct, cv] : changes.at(name)) {
            if (ct > t) {
                break;
            }
            v = cv;
        }
        return v;
    }
};

Dump parse(const std::string &text) {
    Dump d;
    std::istringstream in(text);
    std::map<std::string, std::string> by_id;
    std::string tok;
    Time now = 0;
    while (in >> tok) {
        if (tok == "$var") {
            std::string type, width, id, name, end;
            in >> type >> width >> id >> name >> end;
            by_id[id] = name;
            d.names.push_back(name);
        } else if (tok == "$timescale") {
            std::string a, b;
            in >> a >> b;
            d.timescale = a;
            d.timescale += ' ';
            d.timescale += b;
        } else if (tok[0] == '#') {
            now = std::stoull(tok.substr(1));
            d.stamps.push_back(now);
        } else if (tok[0] == '0' || tok[0] == '1') {
            d.changes[by_id.at(tok.substr(1))].emplace_back(now, tok[0] - '0');
        }
    }
    return d;
}

TEST(VcdWriter, DeclaresEveryBoardsPinsByTheirNamesOnA1nsScale) {
    std::ostringstream out;
    VcdWriter w(out, {"A", "B", "C"});
    for (unsigned b = 0; b < 3; ++b) {
        w.observer(b).on_line(Line::kNsel, true, 0);
        w.observer(b).on_line(Line::kSdn, true, 0);
        w.observer(b).on_line(Line::kNirq, true, 0);
    }
    w.finish(kMs);
    const Dump d = parse(out.str());
    EXPECT_EQ(d.timescale, "1 ns");
    std::vector<std::string> expected;
    for (const char *b : {"A", "B", "C"}) {
        for (const char *s :
             {"uart_tx", "uart_rx", "spi_sck", "spi_mosi", "spi_miso", "nsel", "nirq", "sdn"}) {
            expected.push_back(std::string(b) + "_" + s);
        }
    }
    EXPECT_EQ(d.names, expected);
    // Every signal has a level from the start: UART lines idle high, SPI low.
    for (const std::string &n : expected) {
        ASSERT_FALSE(d.changes.at(n).empty()) << n;
        EXPECT_EQ(d.changes.at(n).front().first, 0U) << n;
        const bool idle_high = n.find("uart") != std::string::npos ||
                               n.find("_n") != std::string::npos ||
                               n.find("sdn") != std::string::npos;
        EXPECT_EQ(d.changes.at(n).front().second, idle_high ? 1 : 0) << n;
    }
    EXPECT_EQ(d.stamps.back(), kMs);
}

/// Samples an 8N1 line as a receiver does: the start bit's falling edge,
/// then each bit in its middle.
int receive_uart(const Dump &d, const std::string &line, Time from, double baud, bool &framing) {
    Time edge = 0;
    bool found = false;
    for (const auto &[t, v] : d.changes.at(line)) {
        if (t >= from && v == 0) {
            edge = t;
            found = true;
            break;
        }
    }
    if (!found) {
        return -1;
    }
    const double bit = 1e9 / baud;
    int byte = 0;
    for (int i = 0; i < 8; ++i) {
        byte |= d.at(line, static_cast<Time>(edge + (i + 1.5) * bit)) << i;
    }
    framing = d.at(line, static_cast<Time>(edge + 9.5 * bit)) != 1 ||
              d.at(line, static_cast<Time>(edge + 0.5 * bit)) != 0;
    return byte;
}

TEST(VcdWriter, UartCharactersEndAtTheirStopBitAndReadBackAtTheirRate) {
    struct Case {
        std::uint8_t byte;
        double baud;
    };
    const Case cases[] = {{0x55, 115200}, {0x00, 115200}, {0xFF, 115200},
                          {0x80, 9600},   {0x01, 1e6},    {0xA7, 57600}};
    for (const bool rx : {false, true}) {
        for (const Case &c : cases) {
            std::ostringstream out;
            VcdWriter w(out, {"A"});
            const Time stop_end = 5 * kMs;
            w.observer(0).on_uart(rx, c.byte, stop_end, c.baud);
            w.finish(10 * kMs);
            const Dump d = parse(out.str());
            const std::string line = rx ? "A_uart_rx" : "A_uart_tx";
            bool framing = true;
            EXPECT_EQ(receive_uart(d, line, 0, c.baud, framing), c.byte) << c.baud;
            EXPECT_FALSE(framing);
            // The start bit begins ten bit times before the stop bit ends, and
            // the line is high from the stop bit on.
            const auto start = static_cast<Time>(std::llround(stop_end - 10 * 1e9 / c.baud));
            EXPECT_EQ(d.changes.at(line).at(1), std::make_pair(start, 0));
            EXPECT_EQ(d.changes.at(line).back().second, 1);
            EXPECT_LE(d.changes.at(line).back().first, stop_end);
            // The other line stays idle.
            EXPECT_EQ(d.changes.at(rx ? "A_uart_tx" : "A_uart_rx").size(), 1U);
        }
    }
}

TEST(VcdWriter, SpiBytesAreMode0MsbFirstEndingAtTheLastClockEdge) {
    struct Byte {
        std::uint8_t mosi, miso;
    };
    const std::vector<Byte> bytes = {{0x44, 0xFF}, {0x00, 0xFF}, {0xA5, 0x3C}, {0x80, 0x01}};
    const double sck = 781250;
    const double period = 1e9 / sck;
    std::ostringstream out;
    VcdWriter w(out, {"A"});
    w.observer(0).on_line(Line::kNsel, true, 0);
    w.observer(0).on_line(Line::kNsel, false, 100 * kUs);
    Time end = 100 * kUs + 2 * kUs;
    std::vector<Time> ends;
    for (const Byte &b : bytes) {
        end += static_cast<Time>(std::llround(8 * period));  // back to back
        ends.push_back(end);
        w.observer(0).on_spi(b.mosi, b.miso, end, sck);
    }
    w.observer(0).on_line(Line::kNsel, true, end + kUs);
    w.finish(kMs);
    const Dump d = parse(out.str());

    // A mode-0 receiver: sample both data lines on every rising SCK edge
    // while NSEL is low.
    std::vector<int> mosi, miso;
    int bits = 0, m = 0, s = 0;
    std::vector<Time> rising;
    for (const auto &[t, v] : d.changes.at("A_spi_sck")) {
        if (v == 1 && d.at("A_nsel", t) == 0) {
            rising.push_back(t);
            m = m << 1 | d.at("A_spi_mosi", t);
            s = s << 1 | d.at("A_spi_miso", t);
            if (++bits == 8) {
                mosi.push_back(m);
                miso.push_back(s);
                bits = m = s = 0;
            }
        }
    }
    ASSERT_EQ(mosi.size(), bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(mosi[i], bytes[i].mosi) << i;
        EXPECT_EQ(miso[i], bytes[i].miso) << i;
        // Eight rising edges half a period into each bit; SCK low at the end.
        EXPECT_EQ(rising[i * 8 + 7], static_cast<Time>(std::llround(ends[i] - period / 2)));
        EXPECT_EQ(d.at("A_spi_sck", ends[i]), 0);
    }
    // Data lines change only while SCK is low (never on a rising edge).
    for (const char *line : {"A_spi_mosi", "A_spi_miso"}) {
        for (const auto &[t, v] : d.changes.at(line)) {
            EXPECT_EQ(d.at("A_spi_sck", t), 0) << line << " changes at " << t;
        }
    }
}

TEST(VcdWriter, ReportsFromBoardsAtDifferentTimesComeOutInTimeOrder) {
    std::ostringstream out;
    VcdWriter w(out, {"A", "B"});
    // B reports a line change before A reports a byte that began earlier; an
    // input byte is reported long before its time.
    w.observer(0).on_uart(true, 0x41, 50 * kMs, 115200);
    w.observer(1).on_line(Line::kNirq, false, 2 * kMs);
    w.observer(0).on_uart(false, 0x42, 2 * kMs + 50 * kUs, 115200);
    w.flush(3 * kMs);  // still inside the window: nothing may be final yet
    const auto before = w.changes_written();
    w.flush(30 * kMs);
    EXPECT_GT(w.changes_written(), before);
    w.finish(60 * kMs);
    const Dump d = parse(out.str());
    for (std::size_t i = 1; i < d.stamps.size(); ++i) {
        EXPECT_LT(d.stamps[i - 1], d.stamps[i]);
    }
    bool framing = true;
    EXPECT_EQ(receive_uart(d, "A_uart_tx", 0, 115200, framing), 0x42);
    EXPECT_FALSE(framing);
    EXPECT_EQ(receive_uart(d, "A_uart_rx", 0, 115200, framing), 0x41);
    EXPECT_FALSE(framing);
    EXPECT_EQ(d.at("B_nirq", 2 * kMs), 0);
    EXPECT_EQ(d.stamps.back(), 60 * kMs);
}

}  // namespace
