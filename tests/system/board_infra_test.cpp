// The board infrastructure on its own, with the stand-in image and a minimal
// bus of the test's own: private image copies, strict hand-off between the
// world and each firmware coroutine, clean ending.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sim/board/firmware_fiber.h"
#include "sim/board/image.h"

namespace {

constexpr std::uint32_t kGpioaOdr = 0x40020014U;
constexpr std::uint32_t kGpioaIdr = 0x40020010U;

/// A bus on which every access costs 10 ns of a private clock; at the horizon
/// it parks the firmware, like the virtual MCU does.
struct TickBus {
    std::uint64_t now = 0;
    std::uint64_t horizon = 0;
    std::uint32_t idr = 0;
    bool fault = false;  ///< the next read throws, as a model reporting a fault does
    std::vector<std::uint32_t> odr_writes;
    sim::board::FirmwareFiber *thread = nullptr;
    wexra_host_bus bus{};

    TickBus() {
        bus.ctx = this;
        bus.read = [](void *c, std::uint32_t addr, unsigned) -> std::uint32_t {
            auto *self = static_cast<TickBus *>(c);
            self->tick();
            if (self->fault) {
                throw std::runtime_error("model fault at a register read");
            }
            return addr == kGpioaIdr ? self->idr : 0;
        };
        bus.write = [](void *c, std::uint32_t addr, std::uint32_t v, unsigned) {
            auto *self = static_cast<TickBus *>(c);
            if (addr == kGpioaOdr) {
                self->odr_writes.push_back(v);
            }
            self->tick();
        };
        bus.core = [](void *c, int, std::uint32_t) -> std::uint32_t {
            static_cast<TickBus *>(c)->tick();
            return 0;
        };
    }
    void tick() {
        now += 10;
        if (now >= horizon) {
            thread->yield();
        }
    }
};

/// One stand-in board: its image copy, its bus and its firmware coroutine.
struct StandinBoard {
    sim::board::FirmwareImage image{WEXRA_STANDIN_IMAGE};
    TickBus tb;
    sim::board::FirmwareFiber thread{[this] {
        // Below the image's frames: its destructor runs only when the stack
        // is unwound (or the entry returns).
        struct Guard {
            bool &flag;
            ~Guard() { flag = true; }
        } guard{unwound};
        image.attach_fn()(&tb.bus);
        exit_code = image.main_fn()();
    }};
    int exit_code = -1;
    bool unwound = false;

    StandinBoard() { tb.thread = &thread; }
    void run_until(std::uint64_t t) {
        tb.horizon = t;
        thread.resume();
    }
};

TEST(FirmwareImage, EachBoardStartsFromResetWithItsOwnStatics) {
    auto a = std::make_unique<StandinBoard>();
    auto b = std::make_unique<StandinBoard>();
    EXPECT_NE(a->image.copy_path(), b->image.copy_path());
    EXPECT_NE(a->image.main_fn(), b->image.main_fn());
    a->run_until(100'000);
    b->run_until(100'000);
    ASSERT_FALSE(a->tb.odr_writes.empty());
    ASSERT_FALSE(b->tb.odr_writes.empty());
    // 7 * 16 + 1: the initialised static as linked, the zeroed one counted once.
    EXPECT_EQ(a->tb.odr_writes.front(), 113U);
    EXPECT_EQ(b->tb.odr_writes.front(), 113U);

    // A board made after another one ended starts from reset too.
    a.reset();
    auto c = std::make_unique<StandinBoard>();
    c->run_until(1'000);
    ASSERT_FALSE(c->tb.odr_writes.empty());
    EXPECT_EQ(c->tb.odr_writes.front(), 113U);
}

TEST(FirmwareImage, CopyIsAMemoryFileThatGoesWithTheBoard) {
    // Nothing in the temporary directory, ever: the copy is an anonymous
    // memory file, loaded by its /proc path.
    auto copies_on_disk = [] {
        int n = 0;
        for (const auto &e :
             std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
            n += e.path().filename().string().rfind("wexra-board-", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    const int before = copies_on_disk();
    std::filesystem::path copy;
    {
        StandinBoard b;
        copy = b.image.copy_path();
        EXPECT_EQ(copy.string().rfind("/proc/", 0), 0U) << copy;
        EXPECT_TRUE(std::filesystem::exists(copy));
        EXPECT_EQ(copies_on_disk(), before);
        b.run_until(5'000);
    }
    EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(FirmwareImage, MissingImageIsReported) {
    EXPECT_THROW(sim::board::FirmwareImage("/nonexistent/libnothing.so"), std::runtime_error);
}

TEST(FirmwareFiber, RunsExactlyToTheHorizonAndNoFurther) {
    StandinBoard b;
    for (std::uint64_t t = 1'000; t <= 50'000; t += 1'000) {
        b.run_until(t);
        // The bus parks the firmware at the first access at or past the horizon.
        EXPECT_GE(b.tb.now, t);
        EXPECT_LT(b.tb.now, t + 10);
    }
    // 50 us at 10 ns per access, one write per 256 loops of a few accesses.
    EXPECT_GT(b.tb.odr_writes.size(), 5U);
}

TEST(FirmwareFiber, LockstepBoardsAreDeterministic) {
    auto run = [] {
        StandinBoard a;
        StandinBoard b;
        for (std::uint64_t t = 100; t <= 20'000; t += 100) {
            a.run_until(t);
            b.run_until(t);
        }
        return std::make_pair(a.tb.odr_writes, b.tb.odr_writes);
    };
    const auto first = run();
    const auto second = run();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.first, first.second);
}

TEST(FirmwareFiber, EntryThatReturnsEndsTheBoard) {
    StandinBoard b;
    b.run_until(2'000);
    EXPECT_FALSE(b.thread.finished());
    b.tb.idr = 0xDEAD;
    b.run_until(4'000);
    EXPECT_TRUE(b.thread.finished());
    EXPECT_EQ(b.exit_code, 3);
    const auto now = b.tb.now;
    b.run_until(10'000);  // nothing left to run
    EXPECT_EQ(b.tb.now, now);
}

TEST(FirmwareFiber, StoppingAParkedBoardUnwindsItsStack) {
    // Ending boards many times over: each parked firmware unwinds through the
    // image's frames and its stack is given back (ASan watches the stacks).
    for (int i = 0; i < 20; ++i) {
        StandinBoard b;
        b.run_until(1'000 + 100 * i);
        EXPECT_FALSE(b.unwound);
        b.thread.stop();
        EXPECT_TRUE(b.thread.finished());
        EXPECT_TRUE(b.unwound);
        EXPECT_EQ(b.exit_code, -1);  // main never returned
        b.run_until(100'000);        // a stopped board runs no more
        EXPECT_LT(b.tb.now, 1'000U + 100 * i + 10);
    }
}

TEST(FirmwareFiber, NeverResumedBoardEndsQuietly) {
    StandinBoard b;
    b.thread.stop();
    EXPECT_TRUE(b.thread.finished());
}

TEST(FirmwareFiber, ExceptionFromAModelReachesTheWorld) {
    sim::board::FirmwareFiber t{[] { throw std::logic_error("chip model: bad frame"); }};
    EXPECT_THROW(t.resume(), std::logic_error);
    EXPECT_TRUE(t.finished());
    EXPECT_NO_THROW(t.resume());  // reported once; the board has ended
}

TEST(FirmwareFiber, ExceptionThroughTheImageFramesReachesTheWorld) {
    // Thrown by the bus under the image's main: it unwinds the image's frames
    // on the firmware's stack and is rethrown on the world's.
    StandinBoard b;
    b.run_until(2'000);
    b.tb.fault = true;
    EXPECT_THROW(b.run_until(4'000), std::runtime_error);
    EXPECT_TRUE(b.thread.finished());
    EXPECT_TRUE(b.unwound);
}

}  // namespace
