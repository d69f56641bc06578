// The reliable link's rules, frame by frame, against a fake radio: what it
// answers to a data frame (acknowledgement at once, in its turn after the
// receiver before it, busy when the write-out queue is full), what it takes
// for a duplicate (and what not: a new boot nonce, a hello), how it sends
// again, holds off and gives up. Time is the fake `tick_us`, moved by hand.
#include <gtest/gtest.h>

#include <vector>

#include "int.h"
#include "link.h"
#include "timer.h"

volatile std::uint16_t nus = 0;
volatile std::uint32_t tick_us = 1000;
std::uint32_t cpu_lock(void) {
    return 0;
}
void cpu_unlock(std::uint32_t) {}

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Fake {
    std::vector<Bytes> sent;     // radio_data_send
    std::vector<Bytes> answers;  // RADIO_TX_NOW
    int tx_now_result = RADIO_RET_OK;
};
Fake *g = nullptr;

int fake_send(void *, std::uint8_t *buf, std::uint8_t size) {
    g->sent.emplace_back(buf, buf + size);
    tick_us = tick_us + 1500;  // the send's listen, the frame on the air
    return RADIO_RET_OK;
}
int fake_ioctl(void *, int cmd, void *p_arg) {
    EXPECT_EQ(cmd, RADIO_TX_NOW);
    const auto *f = static_cast<const radio_tx_now_t *>(p_arg);
    g->answers.emplace_back(f->p_buf, f->p_buf + f->size);
    return g->tx_now_result;
}
constexpr radio_drv_funcs kTable = {
    nullptr, nullptr,   nullptr, nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, fake_send, nullptr, fake_ioctl, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr std::uint8_t kPeerA = 0x41, kPeerB = 0x42;

class Link : public ::testing::Test {
  protected:
    void SetUp() override {
        g = &fake;
        tick_us = 1000;
        link_init(&dev, kUid, 0);
        me = link_addr();
        // The hellos of boot go; the table is empty.
        for (int i = 0; i < 3; ++i) {
            link_poll();
            tick_us = tick_us + 200000;
        }
        fake.sent.clear();
        fake.answers.clear();
    }
    void TearDown() override { g = nullptr; }

    /// A frame from the air, as the radio interrupt hands it over.
    std::uint8_t heard(const Bytes &f, bool room = true, Bytes *payload = nullptr) {
        const std::uint8_t *p = nullptr;
        const std::uint8_t n =
            link_on_frame(f.data(), static_cast<std::uint8_t>(f.size()), room, &p);
        if (payload != nullptr && n != 0) {
            payload->assign(p, p + n);
        }
        return n;
    }
    Bytes data(std::uint8_t from, std::uint8_t nonce, std::uint8_t seq, const Bytes &to,
               const Bytes &payload) const {
        Bytes f = {static_cast<std::uint8_t>(0x10 | to.size()), from, nonce, seq};
        f.insert(f.end(), to.begin(), to.end());
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    Bytes answer(std::uint8_t type, std::uint8_t from, std::uint8_t to, std::uint8_t seq,
                 std::uint8_t nonce) const {
        return {static_cast<std::uint8_t>(type << 4), from, to, seq, nonce};
    }
    link_counters_t counters() const {
        link_counters_t c{};
        link_counters_get(&c);
        return c;
    }

    static constexpr std::uint32_t kUid[3] = {0x12345678U, 0x34333807U, 0x57584234U};
    Fake fake;
    radio_dev_t dev{&kTable, nullptr};
    std::uint8_t me = 0;
};

TEST_F(Link, DataForThisBoardIsAcknowledgedAtOnceAndWrittenOutOnce) {
    const Bytes payload = {1, 2, 3};
    Bytes got;
    EXPECT_EQ(heard(data(kPeerA, 7, 40, {me}, payload), true, &got), 3);
    EXPECT_EQ(got, payload);
    ASSERT_EQ(fake.answers.size(), 1U);
    EXPECT_EQ(fake.answers[0], answer(LINK_T_ACK, me, kPeerA, 40, 7));
    // The same frame again (its acknowledgement was lost): answered, dropped.
    EXPECT_EQ(heard(data(kPeerA, 7, 40, {me}, payload)), 0);
    EXPECT_EQ(fake.answers.size(), 2U);
    EXPECT_EQ(fake.answers[1], answer(LINK_T_ACK, me, kPeerA, 40, 7));
    EXPECT_EQ(counters().dups_dropped, 1U);
    // The next number is new; so is the old number under a new boot nonce.
    EXPECT_EQ(heard(data(kPeerA, 7, 41, {me}, payload)), 3);
    EXPECT_EQ(heard(data(kPeerA, 8, 41, {me}, payload)), 3);
    // A later hello of the same start keeps what was taken since; its first
    // hello (the sender started again) forgets it.
    heard({0x40, kPeerA, 8, 1});
    EXPECT_EQ(heard(data(kPeerA, 8, 41, {me}, payload)), 0);
    EXPECT_EQ(counters().dups_dropped, 2U);
    heard({0x40, kPeerA, 8, 0});
    EXPECT_EQ(heard(data(kPeerA, 8, 41, {me}, payload)), 3);
    EXPECT_EQ(counters().dups_dropped, 2U);
}

TEST_F(Link, FullQueueAnswersBusyAndTakesTheNextTry) {
    EXPECT_EQ(heard(data(kPeerA, 7, 5, {me}, {9, 9}), false), 0);
    ASSERT_EQ(fake.answers.size(), 1U);
    EXPECT_EQ(fake.answers[0], answer(LINK_T_BUSY, me, kPeerA, 5, 7));
    EXPECT_EQ(heard(data(kPeerA, 7, 5, {me}, {9, 9}), true), 2) << "not a duplicate";
    EXPECT_EQ(fake.answers[1], answer(LINK_T_ACK, me, kPeerA, 5, 7));
    EXPECT_EQ(counters().busy_sent, 1U);
}

TEST_F(Link, LaterReceiverAnswersOnceItHearsTheOneBeforeIt) {
    EXPECT_EQ(heard(data(kPeerA, 7, 5, {kPeerB, me}, {1})), 1);
    EXPECT_TRUE(fake.answers.empty()) << "not its turn yet";
    EXPECT_FALSE(link_can_send()) << "answers still due";
    // Another frame's answer, or another board's, is not the cue.
    heard(answer(LINK_T_ACK, kPeerB, kPeerA, 4, 7));
    heard(answer(LINK_T_ACK, 0x55, kPeerA, 5, 7));
    EXPECT_TRUE(fake.answers.empty());
    heard(answer(LINK_T_ACK, kPeerB, kPeerA, 5, 7));
    ASSERT_EQ(fake.answers.size(), 1U);
    EXPECT_EQ(fake.answers[0], answer(LINK_T_ACK, me, kPeerA, 5, 7));
    EXPECT_TRUE(link_can_send()) << "the last answer is out";
}

TEST_F(Link, HearerHoldsItsSendUntilTheLastAnswerOrTheSlotsAreOver) {
    heard(data(kPeerA, 7, 5, {kPeerB}, {1}));
    EXPECT_FALSE(link_can_send());
    heard(answer(LINK_T_ACK, kPeerB, kPeerA, 5, 7));
    EXPECT_TRUE(link_can_send());
    heard(data(kPeerA, 7, 6, {kPeerB, 0x55}, {1}));
    EXPECT_FALSE(link_can_send());
    tick_us = tick_us + LINK_ACK_FIRST_US + LINK_ACK_SLOT_US;
    EXPECT_TRUE(link_can_send()) << "an answer that never came does not hold it for ever";
}

// A frame to two neighbours: one answers, the other not; the tries again list
// only the missing one, LINK_TRIES in all, then it is given up, counted, and
// left out of the next frame until heard again.
TEST_F(Link, MissingReceiverIsTriedAgainThenGivenUpAndLeftOut) {
    heard({0x50, kPeerA, 1});
    heard({0x50, kPeerB, 2});
    fake.answers.clear();
    EXPECT_EQ(link_part_max(), 63 - 4 - 2);
    const Bytes payload = {5, 6, 7, 8};
    ASSERT_EQ(link_send(payload.data(), 4), RADIO_RET_OK);
    ASSERT_EQ(fake.sent.size(), 1U);
    const Bytes &f = fake.sent[0];
    ASSERT_EQ(f.size(), 4U + 2U + 4U);
    EXPECT_EQ(f[0], 0x12);
    EXPECT_EQ(f[1], me);
    const std::uint8_t nonce = f[2], seq = f[3];
    EXPECT_EQ(Bytes(f.begin() + 6, f.end()), payload);
    EXPECT_FALSE(link_can_send());
    heard(answer(LINK_T_ACK, f[4] == kPeerA ? kPeerA : kPeerB, me, seq, nonce));
    const std::uint8_t missing = f[4] == kPeerA ? kPeerB : kPeerA;
    // Keep the missing board in the table (it beacons) but never answering.
    for (int i = 0; i < 3 * LINK_TRIES && fake.sent.size() < LINK_TRIES + 2U; ++i) {
        tick_us = tick_us + LINK_ACK_FIRST_US + LINK_RETRY_JITTER_US + 1;
        link_poll();
    }
    ASSERT_GE(fake.sent.size(), static_cast<std::size_t>(LINK_TRIES));
    for (std::size_t i = 1; i < LINK_TRIES; ++i) {
        const Bytes &r = fake.sent[i];
        ASSERT_GE(r.size(), 5U);
        EXPECT_EQ(r[0], 0x11) << "try " << i << " lists only the missing one";
        EXPECT_EQ(r[3], seq);
        EXPECT_EQ(r[4], missing);
    }
    const link_counters_t c = counters();
    EXPECT_EQ(c.retries, LINK_TRIES - 1U);
    EXPECT_EQ(c.give_ups, 1U);
    EXPECT_EQ(c.give_up_bytes, 4U);
    EXPECT_TRUE(link_can_send());
    fake.sent.clear();
    ASSERT_EQ(link_send(payload.data(), 4), RADIO_RET_OK);
    ASSERT_EQ(fake.sent.size(), 1U);
    EXPECT_EQ(fake.sent[0][0], 0x11) << "the given-up board is not listed";
}

TEST_F(Link, BusyAnswerDelaysTheTryWithoutCountingIt) {
    heard({0x50, kPeerA, 1});
    const Bytes payload = {1};
    ASSERT_EQ(link_send(payload.data(), 1), RADIO_RET_OK);
    const std::uint8_t nonce = fake.sent[0][2], seq = fake.sent[0][3];
    for (int i = 0; i < 20; ++i) {
        heard(answer(LINK_T_BUSY, kPeerA, me, seq, nonce));
        tick_us = tick_us + LINK_BUSY_WAIT_US + 1;
        link_poll();
    }
    EXPECT_EQ(counters().busy_heard, 20U);
    EXPECT_EQ(counters().give_ups, 0U);
    EXPECT_EQ(fake.sent.size(), 21U) << "sent again after each busy answer";
    heard(answer(LINK_T_ACK, kPeerA, me, seq, nonce));
    link_poll();
    EXPECT_TRUE(link_can_send());
}

TEST_F(Link, SilentNeighbourLeavesTheTableAfterItsTimeOut) {
    heard({0x50, kPeerA, 1});
    EXPECT_EQ(link_peer_count(), 1U);
    // The table is looked over every 10 ms.
    tick_us = tick_us + LINK_PEER_TIMEOUT_US - 20000;
    link_poll();
    EXPECT_EQ(link_peer_count(), 1U);
    tick_us = tick_us + 30000;
    link_poll();
    EXPECT_EQ(link_peer_count(), 0U);
    EXPECT_EQ(link_part_max(), 63 - 4);
}

}  // namespace
