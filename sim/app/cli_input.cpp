/*
 * Turns untrusted text, files and termios flags into checked values, and writes output files with
 * failures reported. The parsers throw UsageError with a shortened, escaped quote of the input,
 * while failed reads and writes throw RuntimeError, so the caller can pick the exit status by
 * type. read_lines collects a whole input in memory under two size limits. LogFile owns one
 * descriptor from open to close, and close must be called explicitly for its error to be seen.
 */
#include "cli_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace sim::app {

namespace {

std::string quoted(std::string_view text) {
    return "\"" + excerpt(text) + "\"";
}

std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    std::size_t shown = 0;
    // shown counts input bytes while out.size() counts output characters: an escape adds four of
    // these for one byte. The cut mark therefore depends on input left over, not on the output's
    // length.
    for (; shown < text.size() && out.size() < max; ++shown) {
        const auto c = static_cast<unsigned char>(text[shown]);
        // The backslash is escaped as well, so a literal \x1b in the input cannot be mistaken for
        // an escaped byte 0x1b.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    if (shown < text.size()) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

double parse_real(std::string_view text, std::string_view what, double lo, double hi) {
    double v = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec == std::errc::result_out_of_range) {
        throw UsageError(std::string(what) + ": " + quoted(text) + " is out of range");
    }
    // Empty text fails here through ec, and trailing text such as "5ms" through ptr, which stops
    // at the "m".
    if (ec != std::errc{} || ptr != end) {
        throw UsageError(std::string(what) + ": " + quoted(text) + " is not a number");
    }
    // from_chars accepts "inf" and "nan". NaN compares false with both bounds, so the range check
    // below would let it through.
    if (!std::isfinite(v)) {
        throw UsageError(std::string(what) + ": " + quoted(text) + " is not a finite number");
    }
    if (v < lo || v > hi) {
        char range[96];
        std::snprintf(range, sizeof range, "%g to %g", lo, hi);
        throw UsageError(std::string(what) + ": " + quoted(text) + " is not within " + range);
    }
    return v;
}

std::uint64_t parse_unsigned(std::string_view text, std::string_view what, std::uint64_t lo,
                             std::uint64_t hi) {
    std::uint64_t v = 0;
    const char *end = text.data() + text.size();
    // from_chars takes no sign for an unsigned type: "-1" is refused, not wrapped.
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // The bounds count only when the whole text was a number: with hi = 26, "30" is reported as
    // out of range but "30x" as not an integer. On overflow v is not set, so ec alone decides.
    if (ec == std::errc::result_out_of_range || (ec == std::errc{} && ptr == end && v > hi) ||
        (ec == std::errc{} && ptr == end && v < lo)) {
        throw UsageError(std::string(what) + ": " + quoted(text) + " is not within " +
                         std::to_string(lo) + " to " + std::to_string(hi));
    }
    if (ec != std::errc{} || ptr != end) {
        throw UsageError(std::string(what) + ": " + quoted(text) + " is not an unsigned integer");
    }
    return v;
}

Time ms_to_time(double ms, std::string_view what) {
    // NaN must be caught by isfinite, since both comparisons are false for it.
    if (!std::isfinite(ms) || ms < 0 || ms > kMaxTimeMs) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", ms);
        throw UsageError(std::string(what) + ": " + buf + " ms is not within 0 to " +
                         std::to_string(static_cast<std::uint64_t>(kMaxTimeMs)) + " ms");
    }
    // Within range the product is below 2^60: the conversion cannot overflow.
    return static_cast<Time>(std::llround(ms * 1e6));
}

std::vector<std::string> read_lines(const std::string &path, const LineLimits &limits) {
    // "-": standard input (a copy of it), which may be a terminal as well.
    const bool std_in = path == "-";
    // Standard input is duplicated so that Closer can close the descriptor without closing the
    // process's own stdin.
    const int fd = std_in ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                          : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first, because building the message may change it.
        const int err = errno;
        throw UsageError("cannot open " + excerpt(path, 256) + ": " + errno_text(err));
    }
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor, not the path, so the type checked is that of the object
    // read.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        throw RuntimeError("cannot read " + excerpt(path, 256) + ": " + errno_text(err));
    }
    if (S_ISDIR(st.st_mode)) {
        throw UsageError(excerpt(path, 256) + " is a directory, not a file or pipe");
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !(std_in && S_ISCHR(st.st_mode))) {
        throw UsageError(excerpt(path, 256) + " is a device or socket, not a file or pipe");
    }
    std::vector<std::string> lines;
    std::string line;
    std::size_t total = 0;
    std::array<char, 65536> buf{};
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) {
                continue;
            }
            throw RuntimeError("cannot read " + excerpt(path, 256) + ": " + errno_text(err));
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
        // Checked after each read, so at most one buffer beyond the limit is ever held.
        if (total > limits.max_total) {
            throw UsageError(excerpt(path, 256) + ": longer than " +
                             std::to_string(limits.max_total) + " bytes");
        }
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            // Without a newline nl is npos and part is the rest of the chunk. It stays in line and
            // the next read continues it, so a line may span several reads.
            const std::string_view part = chunk.substr(0, nl);
            // Tested before appending, so line never grows past the limit. The line number is one
            // more than the lines finished so far.
            if (line.size() + part.size() > limits.max_line) {
                throw UsageError(excerpt(path, 256) + ":" + std::to_string(lines.size() + 1) +
                                 ": line longer than " + std::to_string(limits.max_line) +
                                 " bytes: " + quoted(line.empty() ? part : line));
            }
            line.append(part);
            if (nl == std::string_view::npos) {
                break;
            }
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is emptied before reuse.
            line.clear();
            chunk.remove_prefix(nl + 1);
        }
    }
    // Keeps a last line that has no newline. "a\n\nb" gives "a", "" and "b", while "a\n" gives
    // just "a".
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

void LogFile::open(const std::string &path) {
    // Closes any earlier file first. If that throws, path_ still names the old file and the new
    // one is not opened.
    close();
    // "-": standard output (a copy of it, closed like a file).
    fd_ = path == "-" ? ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                      : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int err = errno;
        throw RuntimeError("cannot write " + excerpt(path, 256) + ": " + errno_text(err));
    }
    path_ = path;
}

// A destructor must not throw, so a close error is dropped here.
LogFile::~LogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// A write may take only part of the text, so the loop goes on with the remainder. Empty text makes
// no system call.
void LogFile::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) {
                continue;
            }
            throw RuntimeError("cannot write " + excerpt(path_, 256) + ": " + errno_text(err));
        }
        // Without this a write that accepts nothing would loop forever.
        if (n == 0) {
            throw RuntimeError("cannot write " + excerpt(path_, 256) + ": nothing written");
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void LogFile::close() {
    if (fd_ < 0) {
        return;
    }
    const int fd = fd_;
    // Forgotten before closing, so a failed close is not repeated by the destructor on a number
    // that may by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        throw RuntimeError("cannot write " + excerpt(path_, 256) + ": " + errno_text(err));
    }
}

// On Linux the B constants are codes, not rates, hence the table. Callers must treat 0 as no
// usable rate.
double baud_of(unsigned speed) {
    struct Rate {
        unsigned speed;
        double baud;
    };
    static constexpr Rate kRates[] = {
        {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134.5},
        {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
        {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
        {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
        {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
        {B576000, 576000}, {B921600, 921600}, {B1000000, 1e6},   {B1152000, 1152000},
        {B1500000, 1.5e6}, {B2000000, 2e6},   {B2500000, 2.5e6}, {B3000000, 3e6},
        {B3500000, 3.5e6}, {B4000000, 4e6},
    };
    for (const Rate &r : kRates) {
        if (r.speed == speed) {
            return r.baud;
        }
    }
    return 0;
}

LineFormat line_format(unsigned cflag) {
    const unsigned size = cflag & CSIZE;
    LineFormat f;
    // CS5 to CS8 are values of one masked field, not separate flags, so they are compared whole.
    f.data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    // PARODD matters only when PARENB is set: CS7 | PARENB gives 7E1, and CS7 | PARODD gives 7N1.
    f.parity = (cflag & PARENB) == 0 ? 'N' : (cflag & PARODD) != 0 ? 'O' : 'E';
    f.stop_bits = (cflag & CSTOPB) != 0 ? 2 : 1;
    return f;
}

// Builds three characters from an initializer list, which works because both counts are single
// digits.
std::string format_name(const LineFormat &format) {
    return {static_cast<char>('0' + format.data_bits), format.parity,
            static_cast<char>('0' + format.stop_bits)};
}

}  // namespace sim::app
