#include "sim/board/vcd.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

    void on_line(Line line, bool high, Time t) override { w_.add(base_ + signal(line), t, high); }
    void on_line_floating(Line line, Time t) override {
        w_.add(base_ + signal(line), t, kFloating);
    }

  private:
    static Signal signal(Line line) {
        return line == Line::kNsel ? kNsel : line == Line::kSdn ? kSdn : kNirq;
    }
    VcdWriter &w_;
    unsigned base_;
};

const char *VcdWriter::signal_name(Signal s) {
    static const char *const names[kSignals] = {"uart_tx",  "uart_rx", "spi_sck", "spi_mosi",
                                                "spi_miso", "nsel",    "nirq",    "sdn"};
    return names[s];
}

VcdWriter::Signal VcdWriter::signal_of(const std::string &name) {
    for (unsigned s = 0; s < kSignals; ++s) {
        if (name == signal_name(static_cast<Signal>(s))) {
            return static_cast<Signal>(s);
        }
    }
    return kSignals;
}

VcdWriter::VcdWriter(std::ostream &out, const std::vector<std::string> &boards,
                     const VcdOptions &options)
    : out_(out),
      level_(boards.size() * kSignals, -1),
      kept_(boards.size() * kSignals, true),
      from_(options.from),
      to_(options.to),
      window_(kMinWindow) {
    for (const std::string &b : options.boards) {
        if (std::find(boards.begin(), boards.end(), b) == boards.end()) {
            throw std::invalid_argument("no board \"" + b + "\"");
        }
    }
    std::vector<bool> signal_kept(kSignals, options.signals.empty());
    for (const std::string &s : options.signals) {
        const Signal sig = signal_of(s);
        if (sig == kSignals) {
            throw std::invalid_argument("no signal \"" + s + "\"");
        }
        signal_kept[sig] = true;
    }
    out_ << "$version wexra-sim $end\n$timescale 1 ns $end\n";
    for (unsigned b = 0; b < boards.size(); ++b) {
        const std::string &name = boards[b];
        const bool board_kept =
            options.boards.empty() ||
            std::find(options.boards.begin(), options.boards.end(), name) != options.boards.end();
        for (unsigned s = 0; s < kSignals; ++s) {
            kept_[b * kSignals + s] = board_kept && signal_kept[s];
        }
        if (!board_kept) {
            continue;
        }
        out_ << "$scope module " << name << " $end\n";
        for (unsigned s = 0; s < kSignals; ++s) {
            if (signal_kept[s]) {
                out_ << "$var wire 1 " << vcd_id(b * kSignals + s) << ' ' << name << '_'
                     << signal_name(static_cast<Signal>(s)) << " $end\n";
            }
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

void VcdWriter::add(unsigned signal, Time t, int value) {
    // A report older than what is written already (a byte longer than any
    // before it) is put at the last time written, so that time never goes
    // backwards in the file.
    if (time_written_ && t < written_until_) {
        t = written_until_;
    }
    pending_.emplace(t, Change{signal, value});
}

void VcdWriter::stamp(Time t) {
    if (!time_written_ || t != written_until_) {
        out_ << '#' << t << '\n';
    }
    time_written_ = true;
    written_until_ = t;
}

void VcdWriter::write_until(Time limit) {
    static constexpr char kValue[] = {'0', '1', 'z'};
    auto it = pending_.begin();
    while (it != pending_.end() && it->first < limit) {
        const Time t = it->first;
        if (t >= to_) {
            it = pending_.lower_bound(limit);  // past the window: dropped unwritten
            break;
        }
        if (t > from_ && !window_open_) {
            open_window();
        }
        bool stamped = false;
        for (; it != pending_.end() && it->first == t; ++it) {
            const Change &c = it->second;
            if (!kept_[c.signal] || level_[c.signal] == c.value) {
                continue;
            }
            level_[c.signal] = c.value;
            if (!window_open_) {
                continue;  // up to the window's start: its level is written then
            }
            if (!stamped) {
                stamp(t);
                stamped = true;
            }
            out_ << kValue[c.value] << vcd_id(c.signal) << '\n';
            ++written_;
        }
    }
    pending_.erase(pending_.begin(), it);
    if (!window_open_ && limit > from_ && limit != kNever && limit <= to_) {
        open_window();
    }
}

void VcdWriter::open_window() {
    // Every kept signal's level at the window's start.
    static constexpr char kValue[] = {'0', '1', 'z'};
    window_open_ = true;
    stamp(from_);
    for (std::size_t s = 0; s < level_.size(); ++s) {
        if (kept_[s] && level_[s] >= 0) {
            out_ << kValue[level_[s]] << vcd_id(static_cast<unsigned>(s)) << '\n';
            ++written_;
        }
    }
}

void VcdWriter::flush(Time now) {
    if (now > window_) {
        write_until(now - window_);
    }
}

void VcdWriter::finish(Time end) {
    write_until(kNever);
    end = std::min(end, to_);
    if (!window_open_ && end >= from_) {
        open_window();
    }
    if (!time_written_ || end > written_until_) {
        out_ << '#' << end << '\n';
    }
    out_.flush();
}

}  // namespace sim::board
