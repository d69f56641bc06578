/// The firmware of one virtual board on its own thread, under strict
/// hand-off with the simulator: exactly one of the two runs at any moment.
///
/// resume() passes the baton to the firmware thread (starting it the first
/// time) and blocks until the firmware gives it back, which it does from the
/// MCU's horizon hook by calling yield(), or by returning from its entry. So
/// the firmware runs as ordinary code on an ordinary stack, yet virtual time
/// and all model state are touched by one thread at a time, deterministically.
///
/// Ending a board that is parked in yield(): stop() wakes it with a stop
/// request, yield() throws a private exception that unwinds the firmware's
/// frames (they carry unwind tables on the host) up to the thread's entry,
/// where it is caught, and the thread ends.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

namespace sim::board {

class FirmwareThread {
  public:
    using Entry = std::function<void()>;

    explicit FirmwareThread(Entry entry);
    ~FirmwareThread();
    FirmwareThread(const FirmwareThread &) = delete;
    FirmwareThread &operator=(const FirmwareThread &) = delete;

    /// World side: run the firmware until it yields or ends. Rethrows, once,
    /// an exception that escaped the firmware entry (a model's fault report).
    void resume();
    /// Firmware side (horizon hook): give the baton back and wait for the next
    /// resume(). Does not return when the board is being stopped.
    void yield();
    /// World side: unwind a parked firmware thread and join it. Idempotent.
    void stop();

    /// The entry has returned (or was unwound).
    [[nodiscard]] bool finished() const { return finished_; }
    /// True while called from this board's firmware thread.
    [[nodiscard]] bool on_firmware_thread() const;

  private:
    enum Turn : int { kWorld = 0, kFirmware = 1 };
    void pass(Turn to);
    void wait_for(Turn mine);
    void thread_main();

    Entry entry_;
    std::atomic<int> turn_{kWorld};
    bool started_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace sim::board
