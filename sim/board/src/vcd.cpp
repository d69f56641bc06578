#include "sim/board/vcd.h"

#include <algorithm>
#include <cmath>

namespace sim::board {

namespace {

/// VCD identifier codes: printable ASCII from '!' on, in base 94.
std::string vcd_id(unsigned n) {
    std::string id;
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n != 0);
    return id;
}

Time at(double t) {
    return t <= 0 ? 0 : static_cast<Time>(std::llround(t));
}

// Changes are held back at least this long (a world quantum and a margin:
// boards run up to a quantum ahead of one another).
constexpr Time kMinWindow = 10 * kMs;

}  // namespace

class VcdWriter::Tap : public PinObserver {
  public:
    Tap(VcdWriter &w, unsigned board) : w_(w), base_(board * kSignals) {}

    void on_uart(bool to_mcu, std::uint8_t byte, Time stop_end, double baud) override {
        if (baud <= 0) {
            return;
        }
        const unsigned s = base_ + (to_mcu ? kUartRx : kUartTx);
        const double bit = 1e9 / baud;
        const double start = static_cast<double>(stop_end) - 10 * bit;
        w_.note_span(at(10 * bit));
        w_.add(s, at(start), false);  // start bit
        for (int i = 0; i < 8; ++i) {
            w_.add(s, at(start + (i + 1) * bit), ((byte >> i) & 1U) != 0);
        }
        w_.add(s, at(start + 9 * bit), true);  // stop bit, then idle high
    }

    void on_spi(std::uint8_t mosi, std::uint8_t miso, Time last_edge, double sck_hz) override {
        if (sck_hz <= 0) {
            return;
        }
        const double period = 1e9 / sck_hz;
        const double start = static_cast<double>(last_edge) - 8 * period;
        w_.note_span(at(8 * period));
        for (int i = 0; i < 8; ++i) {
            const double t = start + i * period;
            // Mode 0: both sides put the bit out on the falling edge before
            // (for the first bit, when the byte begins), the other samples it
            // on the rising edge half a period later.
            w_.add(base_ + kSpiMosi, at(t), ((mosi >> (7 - i)) & 1U) != 0);
            w_.add(base_ + kSpiMiso, at(t), ((miso >> (7 - i)) & 1U) != 0);
            w_.add(base_ + kSpiSck, at(t), false);
            w_.add(base_ + kSpiSck, at(t + period / 2), true);
        }
        w_.add(base_ + kSpiSck, last_edge, false);
    }

    void on_line(Line line, bool high, Time t) override {
        const Signal s = line == Line::kNsel ? kNsel : line == Line::kSdn ? kSdn : kNirq;
        w_.add(base_ + s, t, high);
    }

  private:
    VcdWriter &w_;
    unsigned base_;
};

const char *VcdWriter::signal_name(Signal s) {
    static const char *const names[kSignals] = {"uart_tx",  "uart_rx", "spi_sck", "spi_mosi",
                                                "spi_miso", "nsel",    "nirq",    "sdn"};
    return names[s];
}

VcdWriter::VcdWriter(std::ostream &out, const std::vector<std::string> &boards)
    : out_(out), level_(boards.size() * kSignals, -1), window_(kMinWindow) {
    out_ << "$version wexra-sim $end\n$timescale 1 ns $end\n";
    for (unsigned b = 0; b < boards.size(); ++b) {
        const std::string &name = boards[b];
        out_ << "$scope module " << name << " $end\n";
        for (unsigned s = 0; s < kSignals; ++s) {
            out_ << "$var wire 1 " << vcd_id(b * kSignals + s) << ' ' << name << '_'
                 << signal_name(static_cast<Signal>(s)) << " $end\n";
        }
        out_ << "$upscope $end\n";
    }
    out_ << "$enddefinitions $end\n";
    // Idle levels until the models say otherwise: the UART lines high, SCK,
    // MOSI and MISO low; the control lines come from the boards at once.
    for (unsigned b = 0; b < boards.size(); ++b) {
        for (const Signal s : {kUartTx, kUartRx}) {
            add(b * kSignals + s, 0, true);
        }
        for (const Signal s : {kSpiSck, kSpiMosi, kSpiMiso}) {
            add(b * kSignals + s, 0, false);
        }
        taps_.push_back(std::make_unique<Tap>(*this, b));
    }
}

VcdWriter::~VcdWriter() = default;

PinObserver &VcdWriter::observer(unsigned board) {
    return *taps_.at(board);
}

void VcdWriter::note_span(Time span) {
    window_ = std::max(window_, 2 * span + kMinWindow);
}

void VcdWriter::add(unsigned signal, Time t, bool high) {
    // A report older than what is written already (a byte longer than any
    // before it) is put at the last time written, so that time never goes
    // backwards in the file.
    if (time_written_ && t < written_until_) {
        t = written_until_;
    }
    pending_.emplace(t, Change{signal, high});
}

void VcdWriter::write_until(Time limit) {
    auto it = pending_.begin();
    while (it != pending_.end() && it->first < limit) {
        const Time t = it->first;
        bool stamped = false;
        for (; it != pending_.end() && it->first == t; ++it) {
            const Change &c = it->second;
            const int v = c.high ? 1 : 0;
            if (level_[c.signal] == v) {
                continue;
            }
            if (!stamped && (!time_written_ || t != written_until_)) {
                out_ << '#' << t << '\n';
            }
            stamped = true;
            time_written_ = true;
            written_until_ = t;
            level_[c.signal] = v;
            out_ << v << vcd_id(c.signal) << '\n';
            ++written_;
        }
    }
    pending_.erase(pending_.begin(), it);
}

void VcdWriter::flush(Time now) {
    if (now > window_) {
        write_until(now - window_);
    }
}

void VcdWriter::finish(Time end) {
    write_until(kNever);
    if (!time_written_ || end > written_until_) {
        out_ << '#' << end << '\n';
    }
    out_.flush();
}

}  // namespace sim::board
