/// A gdb remote stub for one ARM-engine board: `gdb-multiarch` or
/// `arm-none-eabi-gdb` on the target `.elf` connects over TCP (localhost)
/// and breaks, steps, and reads and writes registers and memory of the
/// running image. While the core is stopped for the debugger the whole
/// world waits (the stub serves gdb on the thread that runs the board).
///
/// Served: the M-profile register set (r0-r12, sp, lr, pc, xpsr; the target
/// description through qXfer), `g`, `p`, `P`, `m`, `M`, `c`, `s`,
/// `Z0`/`z0` (breakpoints), `?`, `D`, `k` (both let the board run on
/// without the debugger), and an interrupt (Ctrl-C) while the core runs,
/// looked for once every lockstep quantum.
#pragma once

#include <cstdint>
#include <string>

namespace sim::arm {

class ArmCore;

class GdbStub {
  public:
    /// Listens on 127.0.0.1:`port` (0: a free port, see port()); throws
    /// std::runtime_error when it cannot.
    GdbStub(ArmCore &core, std::uint16_t port);
    ~GdbStub();
    GdbStub(const GdbStub &) = delete;
    GdbStub &operator=(const GdbStub &) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    /// Waits for gdb (the first time) and serves it until it lets the core
    /// run. `signal` is the stop reason reported (5: SIGTRAP).
    void serve(int signal);
    /// While the core runs: true when gdb asked to stop it (Ctrl-C).
    bool interrupted();
    /// gdb has gone (detached or killed): the core runs free.
    [[nodiscard]] bool detached() const { return detached_; }

  private:
    bool read_packet(std::string &out);
    void send_packet(const std::string &body);
    std::string handle(const std::string &packet, bool &resume);
    std::string read_registers() const;
    std::string read_memory(std::uint32_t addr, std::uint32_t len) const;
    bool write_memory(std::uint32_t addr, const std::string &hex);

    ArmCore &core_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool detached_ = false;
};

}  // namespace sim::arm
