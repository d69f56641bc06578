#include "sim/board/firmware_fiber.h"

#include <boost/context/protected_fixedsize_stack.hpp>
#include <memory>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define WEXRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define WEXRA_ASAN 1
#endif
#endif

namespace sim::board {

namespace ctx = boost::context;

namespace {

/// Thrown by yield() to unwind a firmware that is being stopped. Not a
/// std::exception, and only ever caught by FirmwareFiber::body.
struct BoardStopped {};

/// A stack allocator that also tells where the stack it hands out lies, for
/// AddressSanitizer's stack switch notes.
struct NotedStack {
    ctx::protected_fixedsize_stack inner;
    const void **bottom;
    std::size_t *size;

    ctx::stack_context allocate() {
        ctx::stack_context sc = inner.allocate();
        // The stack grows down from sc.sp.
        *bottom = static_cast<const char *>(sc.sp) - sc.size;
        *size = sc.size;
        return sc;
    }
    void deallocate(ctx::stack_context &sc) noexcept { inner.deallocate(sc); }
};

}  // namespace

FirmwareFiber::FirmwareFiber(Entry entry) : entry_(std::move(entry)) {}

FirmwareFiber::~FirmwareFiber() {
    stop();
}

// The two switch points. Under AddressSanitizer each switch is announced
// (the stack it goes to) and completed (the stack it came from), so that the
// sanitizer checks accesses against the stack that actually runs.
void FirmwareFiber::switch_to_firmware() {
#ifdef WEXRA_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, fw_bottom_, fw_size_);
#endif
    in_firmware_ = true;
    firmware_ = std::move(firmware_).resume();
    in_firmware_ = false;
#ifdef WEXRA_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void FirmwareFiber::switch_to_world() {
#ifdef WEXRA_ASAN
    __sanitizer_start_switch_fiber(&fake_stack_, world_bottom_, world_size_);
#endif
    world_ = std::move(world_).resume();
#ifdef WEXRA_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_, &world_bottom_, &world_size_);
#endif
}

ctx::fiber FirmwareFiber::body(ctx::fiber &&world) {
#ifdef WEXRA_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &world_bottom_, &world_size_);
#endif
    world_ = std::move(world);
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
#ifdef WEXRA_ASAN
    // Last switch away from this stack: no fake stack to keep.
    __sanitizer_start_switch_fiber(nullptr, world_bottom_, world_size_);
#endif
    return std::move(world_);
}

void FirmwareFiber::resume() {
    if (finished_) {
        return;
    }
    if (!started_) {
        started_ = true;
        firmware_ = ctx::fiber(
            std::allocator_arg,
            NotedStack{ctx::protected_fixedsize_stack(kStackSize), &fw_bottom_, &fw_size_},
            [this](ctx::fiber &&w) { return body(std::move(w)); });
    }
    switch_to_firmware();
    if (error_) {
        std::rethrow_exception(std::exchange(error_, nullptr));
    }
}

void FirmwareFiber::yield() {
    switch_to_world();
    if (stopping_) {
        throw BoardStopped{};
    }
}

void FirmwareFiber::stop() {
    if (!started_) {
        finished_ = true;
        return;
    }
    if (!finished_) {
        stopping_ = true;
        switch_to_firmware();
    }
    // A finished coroutine has given its stack back (the fiber is empty).
    error_ = nullptr;
}

}  // namespace sim::board
