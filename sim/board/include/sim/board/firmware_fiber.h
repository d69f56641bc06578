/// The firmware of one virtual board as a stackful coroutine on the world's
/// thread, under strict hand-off with the simulator: exactly one of the two
/// runs at any moment, and switching between them is a few register moves, so
/// it costs nanoseconds and never waits on the OS scheduler.
///
/// resume() switches to the firmware's own stack (starting the entry the first
/// time) and returns when the firmware gives control back, which it does from
/// the MCU's horizon hook by calling yield(), or by returning from its entry.
/// So the firmware runs as ordinary code on an ordinary stack, yet virtual
/// time and all model state are touched by one flow of control.
///
/// Ending a board that is parked in yield(): stop() resumes it with a stop
/// request, yield() throws a private exception that unwinds the firmware's
/// frames (they carry unwind tables on the host) up to the coroutine's entry,
/// where it is caught, and the coroutine ends.
#pragma once

#include <boost/context/fiber.hpp>
#include <cstddef>
#include <exception>
#include <functional>

namespace sim::board {

class FirmwareFiber {
  public:
    using Entry = std::function<void()>;

    /// The firmware's stack. Generous: the host build runs the firmware under
    /// AddressSanitizer, whose frames are several times the target's, and the
    /// host printf formats on it. Pages are only committed once touched.
    static constexpr std::size_t kStackSize = 8U << 20;

    explicit FirmwareFiber(Entry entry);
    ~FirmwareFiber();
    FirmwareFiber(const FirmwareFiber &) = delete;
    FirmwareFiber &operator=(const FirmwareFiber &) = delete;

    /// World side: run the firmware until it yields or ends. Rethrows, once,
    /// an exception that escaped the firmware entry (a model's fault report).
    void resume();
    /// Firmware side (horizon hook): give control back and wait for the next
    /// resume(). Does not return when the board is being stopped.
    void yield();
    /// World side: unwind a parked firmware and end it. Idempotent.
    void stop();

    /// The entry has returned (or was unwound).
    [[nodiscard]] bool finished() const { return finished_; }
    /// True while the firmware runs (called from its own stack).
    [[nodiscard]] bool in_firmware() const { return in_firmware_; }

  private:
    boost::context::fiber body(boost::context::fiber &&world);
    void switch_to_firmware();
    void switch_to_world();

    Entry entry_;
    boost::context::fiber firmware_;  ///< the parked firmware (world side)
    boost::context::fiber world_;     ///< the parked world (firmware side)
    bool started_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    bool in_firmware_ = false;
    std::exception_ptr error_;

    // AddressSanitizer has to be told which stack runs (unused without it).
    void *fake_stack_ = nullptr;
    const void *world_bottom_ = nullptr;
    std::size_t world_size_ = 0;
    const void *fw_bottom_ = nullptr;
    std::size_t fw_size_ = 0;
};

}  // namespace sim::board
