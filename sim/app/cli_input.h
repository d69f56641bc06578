/// wexra-sim's checks of everything that comes from outside: option values,
/// the schedule file and the log file. Every number is checked for NaN,
/// infinity, range and overflow before it is converted; files are read and
/// written with every error reported; error messages quote at most a short
/// excerpt of the input they complain about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel.h"
#include "sim/mcu/serial_line.h"

namespace sim::app {

/// Exit status of a run: usage errors (a bad option, a bad schedule line)
/// and runtime errors (a read or write failed, the simulation failed).
constexpr int kExitUsage = 2;
constexpr int kExitRuntime = 1;

/// The input is wrong: the run does not start (exit status 2).
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Something failed while reading, writing or running (exit status 1).
class RuntimeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// At most `max` characters of `text`, control and non-ASCII bytes shown as
/// \xNN, with "... (N bytes)" when it was cut.
std::string excerpt(std::string_view text, std::size_t max = 60);

/// A real number written in full (no trailing text), finite and within
/// [lo, hi]; `what` names it in the message.
double parse_real(std::string_view text, std::string_view what, double lo, double hi);

/// An unsigned decimal integer within [lo, hi] (no sign, no overflow).
std::uint64_t parse_unsigned(std::string_view text, std::string_view what, std::uint64_t lo,
                             std::uint64_t hi);

/// Longest virtual time accepted from outside, in ms (about 11.6 days).
constexpr double kMaxTimeMs = 1e9;

/// Milliseconds (finite, 0 to kMaxTimeMs) to virtual time.
Time ms_to_time(double ms, std::string_view what);

/// Limits of a schedule file.
struct LineLimits {
    std::size_t max_line = std::size_t{1} << 20;    ///< bytes in one line
    std::size_t max_total = std::size_t{16} << 20;  ///< bytes in the whole file
};

/// The lines of a regular file or a pipe (devices are refused), without
/// their line ends; "-" is standard input (a terminal too). Throws UsageError for a file that
/// cannot be used or is over a limit, RuntimeError for a read that fails.
std::vector<std::string> read_lines(const std::string &path, const LineLimits &limits = {});

/// A log file that reports every failed write (a full disk, /dev/full).
class LogFile {
  public:
    LogFile() = default;
    /// Creates or truncates `path` ("-": standard output); throws RuntimeError.
    void open(const std::string &path);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    /// Writes all of `text`; throws RuntimeError naming the file and the cause.
    void write(std::string_view text);
    /// Closes the file; throws RuntimeError if the last writes failed.
    void close();

  private:
    int fd_ = -1;
    std::string path_;
};

/// The rate of a termios speed (B9600: 9600); 0 for B0 or one not known.
double baud_of(unsigned speed);
/// A termios c_cflag's frame (CSIZE, PARENB, PARODD, CSTOPB).
LineFormat line_format(unsigned cflag);
/// "8N1", "7E1", "8O2", ...
std::string format_name(const LineFormat &format);

}  // namespace sim::app
