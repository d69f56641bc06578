// The event kernel under the MCU: order, ties, cancellation and the inline
// advance that the interrupt points use.
#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel.h"

namespace {

using sim::Kernel;
using sim::kNever;
using sim::Time;

TEST(Kernel, EventsRunInTimeOrderTiesInSchedulingOrder) {
    Kernel k;
    std::vector<int> order;
    std::vector<Time> at;
    k.at(300, [&] { order.push_back(3); });
    k.at(100, [&] { order.push_back(1); });
    // The zero-delay event is queued while this one runs, and 21 already waits for instant 200, so
    // 22 goes behind it.
    k.at(200, [&] {
        order.push_back(2);
        at.push_back(k.now());
        k.after(0, [&] { order.push_back(22); });  // same instant, after the others
    });
    k.at(200, [&] { order.push_back(21); });
    // Both events up to 250 run and the one at 300 stays queued; the clock then rests on the
    // requested 250, not on the last event's 200.
    k.advance_to(250);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 21, 22}));
    EXPECT_EQ(at, std::vector<Time>{200});
    EXPECT_EQ(k.now(), 250U);
    k.advance_to(100);  // never backwards
    EXPECT_EQ(k.now(), 250U);
    EXPECT_TRUE(k.step());
    EXPECT_EQ(order.back(), 3);
    EXPECT_FALSE(k.step());
}

TEST(Kernel, CancelledEventAtTheFrontNeitherFiresNorBlocksTheFastPath) {
    Kernel k;
    int fired = 0;
    const auto id = k.at(100, [&] { ++fired; });
    k.at(500, [&] { ++fired; });
    EXPECT_EQ(k.next_event_hint(), 100U);
    EXPECT_TRUE(k.cancel(id));
    EXPECT_FALSE(k.cancel(id));
    // The withdrawn entry at 100 must no longer count as the next event, or advancing to 400 would
    // stop for nothing.
    EXPECT_EQ(k.next_event_time(), 500U);
    k.advance_to(400);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(k.now(), 400U);
    // The target instant is included: an event due exactly at 500 fires.
    k.advance_to(500);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(k.next_event_time(), kNever);
    EXPECT_EQ(k.pending(), 0U);
}

TEST(Kernel, PastTimesMeanNow) {
    Kernel k;
    k.advance_to(1000);
    Time seen = 0;
    k.at(10, [&] { seen = k.now(); });
    // A request for 10 at time 1000 is moved up to 1000, so even an advance that covers no time
    // has to run it.
    EXPECT_EQ(k.next_event_time(), 1000U);
    k.advance_to(1000);
    EXPECT_EQ(seen, 1000U);
}

}  // namespace
