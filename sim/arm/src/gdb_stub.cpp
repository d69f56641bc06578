// The gdb remote serial protocol over TCP, for one ARM-engine board.
#include "sim/arm/gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "sim/arm/core.h"

namespace sim::arm {

namespace {

// The M-profile core's registers as gdb numbers them: r0-r15, then xPSR.
constexpr unsigned kRegs = 17;
// The registers stand in the order read_registers() sends them. One without a regnum takes the
// number after its predecessor, so r0 to pc are 0 to 15 and xpsr jumps to 25; a change here must
// be matched in kRegs and in the 'p' and 'P' cases.
constexpr const char *kTargetXml =
    "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
    "<target version=\"1.0\"><architecture>arm</architecture>"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">"
    "<reg name=\"r0\" bitsize=\"32\"/><reg name=\"r1\" bitsize=\"32\"/>"
    "<reg name=\"r2\" bitsize=\"32\"/><reg name=\"r3\" bitsize=\"32\"/>"
    "<reg name=\"r4\" bitsize=\"32\"/><reg name=\"r5\" bitsize=\"32\"/>"
    "<reg name=\"r6\" bitsize=\"32\"/><reg name=\"r7\" bitsize=\"32\"/>"
    "<reg name=\"r8\" bitsize=\"32\"/><reg name=\"r9\" bitsize=\"32\"/>"
    "<reg name=\"r10\" bitsize=\"32\"/><reg name=\"r11\" bitsize=\"32\"/>"
    "<reg name=\"r12\" bitsize=\"32\"/>"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>"
    "<reg name=\"lr\" bitsize=\"32\"/>"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
    "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>"
    "</feature></target>";

// Two digits per byte, lowest byte first: 0x08000101 becomes "01010008".
std::string hex32(std::uint32_t v) {
    // Little-endian byte order, as the target's memory holds it.
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFFU, (v >> 8) & 0xFFU, (v >> 16) & 0xFFU,
                  v >> 24);
    return b;
}

// Leaves pos on the first character that is not a hex digit, which is how handle() finds the
// separator after a number. With no digits the result is 0 and pos stays put; beyond eight digits
// only the low 32 bits remain.
std::uint32_t parse_hex(const std::string &s, std::size_t &pos) {
    std::uint32_t v = 0;
    while (pos < s.size() && std::isxdigit(static_cast<unsigned char>(s[pos])) != 0) {
        const char c = s[pos++];
        // Setting bit 0x20 folds capitals to lower case, so 'B' and 'b' both give 11.
        v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

// The inverse of hex32(): "01010008" gives 0x08000101. Bytes absent from a short string stay zero.
std::uint32_t parse_le32(const std::string &s) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4 && 2 * i + 1 < s.size(); ++i) {
        std::size_t pos = 0;
        const std::string byte = s.substr(2 * i, 2);
        v |= parse_hex(byte, pos) << (8 * i);
    }
    return v;
}

}  // namespace

GdbStub::GdbStub(ArmCore &core, std::uint16_t port) : core_(core) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error(std::string("gdb stub: socket: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Bound to loopback, so only programs on this host can connect.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        // The error text is taken before close(), which may change errno.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("gdb stub: cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 ": " + why);
    }
    // With port 0 the system picks a free port at bind, so the real number has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
}

GdbStub::~GdbStub() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
}

// Polls with a zero timeout, so it returns at once whether or not gdb has sent something. It
// reports nothing before gdb connects or after it detaches.
bool GdbStub::interrupted() {
    if (fd_ < 0 || detached_) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char c = 0;
    // The byte is only peeked at and is taken off the socket just when it is the interrupt; the
    // '$' of a packet must stay there for read_packet().
    if (::recv(fd_, &c, 1, MSG_PEEK) == 1 && c == 0x03) {
        ::recv(fd_, &c, 1, 0);
        return true;
    }
    return false;
}

bool GdbStub::read_packet(std::string &out) {
    // $body#cs; a lone 0x03 is an interrupt (the core is stopped already).
    out.clear();
    char c = 0;
    for (;;) {
        // Everything before '$' is dropped, including leftover acks. False means that the
        // connection closed or failed, which ends serve().
        if (::recv(fd_, &c, 1, 0) != 1) {
            return false;
        }
        if (c == '$') {
            break;
        }
    }
    for (;;) {
        if (::recv(fd_, &c, 1, 0) != 1) {
            return false;
        }
        if (c == '#') {
            break;
        }
        out.push_back(c);
    }
    char cs[2];
    // MSG_WAITALL because TCP may deliver the two checksum digits separately.
    if (::recv(fd_, cs, 2, MSG_WAITALL) != 2) {
        return false;
    }
    ::send(fd_, "+", 1, MSG_NOSIGNAL);
    return true;
}

void GdbStub::send_packet(const std::string &body) {
    unsigned sum = 0;
    for (const char c : body) {
        sum += static_cast<unsigned char>(c);
    }
    char tail[4];
    // The checksum is the byte sum modulo 256: "OK" is 0x4F + 0x4B = 0x9A, sent as "$OK#9a".
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFFU);
    const std::string p = "$" + body + tail;
    ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
    // Waits for one byte back from gdb before going on, which takes the ack off the stream.
    char ack = 0;
    ::recv(fd_, &ack, 1, 0);  // '+'
}

// Answers packets while the core is stopped and returns when it may run again. The first call
// waits for gdb to connect and sends no stop reply, since gdb asks for the state itself with '?'.
// A later call means the core has stopped again, and the S packet is the delayed answer to the
// earlier 'c' or 's'. Once detached_ is set, calls return at once.
void GdbStub::serve(int signal) {
    if (detached_) {
        return;
    }
    if (fd_ < 0) {
        std::fprintf(stderr, "wexra-sim: waiting for gdb on 127.0.0.1:%u\n", port_);
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) {
            // A failed accept counts as a detach, so the board runs without a debugger instead of
            // waiting again at the next stop.
            detached_ = true;
            return;
        }
    } else {
        char stop[8];
        std::snprintf(stop, sizeof stop, "S%02x", signal);
        send_packet(stop);
    }
    std::string packet;
    while (read_packet(packet)) {
        bool resume = false;
        const std::string reply = handle(packet, resume);
        // Resuming sends nothing now: gdb takes the next packet as the stop reply, so even an
        // empty one would be mistaken for it.
        if (resume) {
            return;
        }
        send_packet(reply);
        // Tested after the send so that 'D' still gets its OK.
        if (detached_) {
            return;
        }
    }
    detached_ = true;  // the connection went: the board runs on
}

std::string GdbStub::read_registers() const {
    std::string s;
    // Index 16 is xPSR here, not gdb's 25; the reply is 17 * 8 = 136 digits.
    for (unsigned n = 0; n < kRegs; ++n) {
        s += hex32(core_.debug_reg(n));
    }
    return s;
}

std::string GdbStub::read_memory(std::uint32_t addr, std::uint32_t len) const {
    std::string s;
    for (std::uint32_t i = 0; i < len; ++i) {
        std::uint8_t b = 0;
        if (!core_.debug_read(addr + i, b)) {
            // A failure on the first byte is an error, but a later one returns what was read so
            // far: if the third of four bytes is unreadable, gdb gets four digits, for two bytes.
            return s.empty() ? "E01" : s;
        }
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        s += h;
    }
    return s;
}

// Takes two digits per byte, so "0a1b" puts 0x0a at addr and 0x1b at addr + 1. When a write is
// refused, the bytes before it stay written.
bool GdbStub::write_memory(std::uint32_t addr, const std::string &hex) {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        std::size_t pos = 0;
        const std::string byte = hex.substr(i, 2);
        if (!core_.debug_write(addr + static_cast<std::uint32_t>(i / 2),
                               static_cast<std::uint8_t>(parse_hex(byte, pos)))) {
            return false;
        }
    }
    return true;
}

// Returns the reply's body for send_packet() to frame. An empty body tells gdb that the request is
// not supported, except when resume is set, where serve() discards it.
std::string GdbStub::handle(const std::string &p, bool &resume) {
    if (p.empty()) {
        return "";
    }
    std::size_t pos = 1;
    switch (p[0]) {
        case '?':
            // Signal 5 is SIGTRAP, gdb's usual reason for a stop.
            return "S05";
        case 'g':
            return read_registers();
        case 'p': {
            const std::uint32_t n = parse_hex(p, pos);
            // gdb numbers xPSR 25 in the description above.
            return hex32(core_.debug_reg(n == 25 ? 16 : n));
        }
        case 'P': {
            const std::uint32_t n = parse_hex(p, pos);
            // After the number pos is on '=', so the value starts one further. "P19=00000001" has
            // n = 0x19 = 25 and writes 0x01000000 to index 16.
            core_.set_debug_reg(n == 25 ? 16 : n, parse_le32(p.substr(pos + 1)));
            return "OK";
        }
        case 'm': {
            const std::uint32_t addr = parse_hex(p, pos);
            ++pos;
            const std::uint32_t len = parse_hex(p, pos);
            // 4096 bytes make 8192 digits, within the packet size of hex 4000 (16384) announced
            // under qSupported. gdb accepts a shorter reply than it asked for.
            return read_memory(addr, len > 4096 ? 4096 : len);
        }
        case 'M': {
            const std::uint32_t addr = parse_hex(p, pos);
            // The number of bytes written follows from the digits after the colon, not from the
            // length field before it.
            const std::size_t colon = p.find(':');
            return colon != std::string::npos && write_memory(addr, p.substr(colon + 1)) ? "OK"
                                                                                         : "E01";
        }
        case 'c':
            resume = true;
            return "";
        case 's':
            // The step has to be requested before serve() returns, as the core runs on from there.
            core_.request_step();
            resume = true;
            return "";
        case 'Z':
        case 'z':
            // Only type 0, the software breakpoint, is taken. In "Z0,8000100,2" the address starts
            // at index 3, and the kind after it is not used.
            if (p.size() > 3 && p[1] == '0' && p[2] == ',') {
                pos = 3;
                const std::uint32_t addr = parse_hex(p, pos);
                if (p[0] == 'Z') {
                    core_.add_breakpoint(addr);
                } else {
                    core_.remove_breakpoint(addr);
                }
                return "OK";
            }
            return "";  // other kinds not served
        case 'D':
            detached_ = true;
            return "OK";
        // No reply is expected to a kill, so resume suppresses it, while detached_ keeps later
        // stops from being reported.
        case 'k':
            detached_ = true;
            resume = true;
            return "";
        case 'H':
            return "OK";
        case 'q':
            if (p.rfind("qSupported", 0) == 0) {
                return "PacketSize=4000;qXfer:features:read+";
            }
            if (constexpr std::string_view kXfer = "qXfer:features:read:target.xml:";
                p.rfind(kXfer, 0) == 0) {
                pos = kXfer.size();
                const std::uint32_t off = parse_hex(p, pos);
                ++pos;
                const std::uint32_t len = parse_hex(p, pos);
                const std::string xml = kTargetXml;
                // 'l' marks the last part and 'm' says more follows; an offset at or past the end
                // gets a bare 'l'.
                if (off >= xml.size()) {
                    return "l";
                }
                const std::string part = xml.substr(off, len);
                // substr() shortens the part at the end of the text. For a 1500-character text
                // read 1024 at a time, the first reply is 'm' with 1024 characters and the second
                // 'l' with 476.
                return (off + part.size() >= xml.size() ? "l" : "m") + part;
            }
            if (p == "qAttached") {
                return "1";
            }
            if (p == "qC") {
                return "QC1";
            }
            // The core is shown as a single thread with id 1, matching qC; the 'l' for
            // qsThreadInfo ends the list.
            if (p == "qfThreadInfo") {
                return "m1";
            }
            if (p == "qsThreadInfo") {
                return "l";
            }
            return "";
        // With no support reported for vCont, gdb falls back to the plain 'c' and 's' packets
        // handled above.
        case 'v':
            if (p.rfind("vMustReplyEmpty", 0) == 0) {
                return "";
            }
            return "";
        default:
            return "";
    }
}

}  // namespace sim::arm
