#include "sim/board/firmware_thread.h"

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WEXRA_CPU_RELAX() _mm_pause()
#else
#define WEXRA_CPU_RELAX() ((void)0)
#endif

namespace sim::board {

namespace {

/// Thrown by yield() to unwind a firmware thread that is being stopped. Not a
/// std::exception, and only ever caught by FirmwareThread::thread_main.
struct BoardStopped {};

// A hand-off usually comes back within a few microseconds (one quantum of a
// board), so the waiting side spins a little before it sleeps on the futex.
constexpr int kSpins = 20000;

}  // namespace

FirmwareThread::FirmwareThread(Entry entry) : entry_(std::move(entry)) {}

FirmwareThread::~FirmwareThread() {
    stop();
}

bool FirmwareThread::on_firmware_thread() const {
    return started_ && std::this_thread::get_id() == thread_.get_id();
}

void FirmwareThread::pass(Turn to) {
    turn_.store(to, std::memory_order_release);
    turn_.notify_one();
}

void FirmwareThread::wait_for(Turn mine) {
    for (int i = 0; i < kSpins; ++i) {
        if (turn_.load(std::memory_order_acquire) == mine) {
            return;
        }
        WEXRA_CPU_RELAX();
        if ((i & 63) == 63) {
            std::this_thread::yield();  // leave the core to the running side if cores are short
        }
    }
    for (;;) {
        const int t = turn_.load(std::memory_order_acquire);
        if (t == mine) {
            return;
        }
        turn_.wait(t, std::memory_order_acquire);
    }
}

void FirmwareThread::thread_main() {
    wait_for(kFirmware);
    try {
        if (!stopping_) {
            entry_();
        }
    } catch (const BoardStopped &) {
        // The world ended this board; the firmware's frames are unwound.
    } catch (...) {
        error_ = std::current_exception();
    }
    finished_ = true;
    pass(kWorld);
}

void FirmwareThread::resume() {
    if (finished_) {
        return;
    }
    if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { thread_main(); });
    }
    pass(kFirmware);
    wait_for(kWorld);
    if (error_) {
        std::rethrow_exception(std::exchange(error_, nullptr));
    }
}

void FirmwareThread::yield() {
    pass(kWorld);
    wait_for(kFirmware);
    if (stopping_) {
        throw BoardStopped{};
    }
}

void FirmwareThread::stop() {
    if (!started_) {
        finished_ = true;
        return;
    }
    if (!finished_) {
        stopping_ = true;
        pass(kFirmware);
        wait_for(kWorld);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace sim::board
