// Behaviours the reference manual gives and a lenient model would miss: what
// the far end of TX decodes at its own rate, USART IDLE, the GPIO lock, UG
// with UDIS.
#include <string>

#include "mcu_fixture.h"

namespace mcu_test {
namespace {

using sim::kMs;
using sim::kUs;

// An offset to add to a port's base address, while RCC_AHB1RSTR is a full address.
constexpr std::uint32_t LCKR = 0x1C;
constexpr std::uint32_t RCC_AHB1RSTR = 0x40023810;

// ------------------------------------------------------------------ the TX line

struct LineCase {
    const char *name;
    std::uint32_t brr;  ///< at PCLK2 100 MHz
    double far_baud;    ///< the receiver at the far end
    // True when the far end must read exactly the bytes sent; false only asks that they differ,
    // not for any particular garbage.
    bool exact;
};

// gtest finds this by its name and prints the case's name in a failure, instead of the struct's
// raw bytes.
void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.name;
}

class FarEndTest : public McuTest, public ::testing::WithParamInterface<LineCase> {
  protected:
    // Brings up PA9 as USART1 TX and sends the text byte by byte. The clocks come first, since
    // writes to an unclocked peripheral are lost, and the far end is attached before the
    // transmitter is enabled. The wait for TXE has no run_for, so it relies on the register reads
    // to let virtual time pass.
    void send(const std::string &text, std::uint32_t brr, double far_baud) {
        clock_100mhz();
        set_bits(RCC_AHB1ENR, 1U);
        set_bits(RCC_APB2ENR, 1U << 4);
        route(GPIOA, 9, 7);
        mcu.usart1().attach(&line, far_baud);
        wr(USART1_BRR, brr);
        wr(USART1_CR1, (1U << 13) | (1U << 3));
        for (const char ch : text) {
            while ((rd(USART1_SR) & (1U << 7)) == 0) {
            }
            wr(USART1_DR, static_cast<std::uint8_t>(ch));
        }
        // Up to two frames are still in the shift and data registers when the loop ends: about 2.1
        // ms at 9600 baud, so 5 ms drains them.
        mcu.run_for(5 * kMs);
    }
    sim::MemorySerial line;
};

TEST_P(FarEndTest, TheFarEndReadsTheLineAtItsOwnRate) {
    const LineCase &c = GetParam();
    const std::string text = "wexra-bridge ready\r\n";
    send(text, c.brr, c.far_baud);
    const std::vector<std::uint8_t> sent(text.begin(), text.end());
    if (c.exact) {
        EXPECT_EQ(line.data(), sent);
    } else {
        EXPECT_NE(line.data(), sent);
    }
}

// BRR holds the divider in sixteenths: 0x364 is 868, so 868 / 16 = 54.25 and 100 MHz / 868 =
// 115207 baud. The case names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rates, FarEndTest,
    ::testing::Values(LineCase{"Board54_25", 0x364, 115200, true},        // 115207 baud
                      LineCase{"ThreePercentFast", 0x34A, 115200, true},  // 52.625: 3 % fast
                      LineCase{"FivePercentFast", 0x339, 115200, false},  // 51.5625
                      LineCase{"At9600", 0x28B1, 115200, false},          // 651.0625
                      LineCase{"FarEndAt9600", 0x364, 9600, false},
                      LineCase{"BothAt9600", 0x28B1, 9600, true}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

// A plain TEST_F on a parameterised fixture has no parameter, so GetParam() must not be called
// here; send() takes its rates as arguments.
TEST_F(FarEndTest, BytesArriveWhenTheirFrameEnds) {
    const sim::Time t0 = kernel.now();
    send("AB", 0x364, 115200);
    ASSERT_EQ(line.bytes.size(), 2U);
    // Ten bits of 868 cycles at 100 MHz: 86.8 us.
    const double frame_ns = 10e9 / (100e6 / 868.0);
    // Only a lower bound, because t0 lies before the clock and pin setup in send().
    EXPECT_GT(static_cast<double>(line.bytes[0].first - t0), frame_ns);
    // The second byte waits in the data register while the first is shifted out, so the frames
    // follow with no gap.
    EXPECT_NEAR(static_cast<double>(line.bytes[1].first - line.bytes[0].first), frame_ns, 1.0);
}

TEST_F(FarEndTest, NineDataBitsOrParityReachTheFarEndAsTheyAre) {
    // 8E1 at the far end is not what it reads: with parity on, the 8th bit on
    // the line is the parity bit, so 'A' (two ones, even) arrives as 'A' and
    // 'C' (three ones) as 0xC3.
    clock_100mhz();
    set_bits(RCC_AHB1ENR, 1U);
    set_bits(RCC_APB2ENR, 1U << 4);
    route(GPIOA, 9, 7);
    mcu.usart1().attach(&line);
    wr(USART1_BRR, 0x364);
    // M stays 0, so the eight bits are seven of data and the parity: 'C' is 0x43, and its parity
    // bit 0x80 makes 0xC3.
    wr(USART1_CR1, (1U << 13) | (1U << 10) | (1U << 3));  // PCE, even
    wr(USART1_DR, 'A');
    // More than two frame times, so the data register is free again without polling TXE.
    mcu.run_for(200 * kUs);
    wr(USART1_DR, 'C');
    mcu.run_for(200 * kUs);
    EXPECT_EQ(line.data(), (std::vector<std::uint8_t>{'A', 0xC3}));
}

// ------------------------------------------------------------------ USART IDLE

class IdleTest : public McuTest {
  protected:
    IdleTest() {
        clock_100mhz();
        set_bits(RCC_AHB1ENR, 1U);
        set_bits(RCC_APB2ENR, 1U << 4);
        route(GPIOA, 10, 7);
        wr(USART1_BRR, 0x364);
        wr(USART1_CR1, (1U << 13) | (1U << 2));
    }
    // Not a pure query: the SR read is the first half of the sequence that clears IDLE, so a DR
    // read after it drops the flag.
    bool idle() { return (rd(USART1_SR) & (1U << 4)) != 0; }
    static constexpr double kFrameNs = 10e9 / 115200;
};

TEST_F(IdleTest, SetAFrameAfterTheLastByteAndNotAgainWithoutANewOne) {
    const sim::Time t0 = kernel.now();
    EXPECT_FALSE(idle()) << "never before a byte came";
    mcu.usart1().inject({0x11, 0x22});
    // Two frames back to back end about 173.6 us after t0, so IDLE is due near 260.4 us. The
    // checks stand 2 us either side of that.
    const auto end = t0 + static_cast<sim::Time>(2 * kFrameNs);
    mcu.run_until(end + 10 * kUs);
    EXPECT_FALSE(idle()) << "the second start bit followed at once";
    rd(USART1_DR);
    mcu.run_until(end + static_cast<sim::Time>(kFrameNs) - 2 * kUs);
    EXPECT_FALSE(idle());
    mcu.run_until(end + static_cast<sim::Time>(kFrameNs) + 2 * kUs);
    EXPECT_TRUE(idle()) << "a whole frame of idle line";
    rd(USART1_DR);  // SR then DR clears it
    EXPECT_FALSE(idle());
    mcu.run_for(1 * kMs);
    EXPECT_FALSE(idle()) << "not again before another byte";
    mcu.usart1().inject({0x33});
    mcu.run_for(1 * kMs);
    EXPECT_TRUE(idle());
}

TEST_F(IdleTest, IdleInterruptWhenEnabled) {
    enable_irq(kUsart1Irq, 1, 0);
    int idles = 0;
    // Reading SR and then DR clears the flag; without the DR read it would stay set and the
    // handler would be entered again.
    bind(kUsart1Irq, [&] {
        if ((rd(USART1_SR) & (1U << 4)) != 0) {
            ++idles;
        }
        rd(USART1_DR);
    });
    wr(USART1_CR1, rd(USART1_CR1) | (1U << 4));  // IDLEIE
    mcu.usart1().inject({1, 2, 3});
    mcu.run_for(2 * kMs);
    // Three bytes without a gap leave one idle period, hence one interrupt.
    EXPECT_EQ(idles, 1);
}

// ------------------------------------------------------------------ GPIO lock

class LockTest : public McuTest {
  protected:
    LockTest() { wr(RCC_AHB1ENR, 0x7); }
    // Writes LCKK as 1, 0, 1 with the same pins each time. The caller must then read LCKR, since
    // that read completes the lock.
    void key(std::uint32_t pins) {
        wr(GPIOB + LCKR, (1U << 16) | pins);
        wr(GPIOB + LCKR, pins);
        wr(GPIOB + LCKR, (1U << 16) | pins);
    }
    // Pulses port B's reset; the bit must be cleared again or the port stays held in reset.
    void reset_port() {
        wr(RCC_AHB1RSTR, 1U << 1);
        wr(RCC_AHB1RSTR, 0);
    }
};

TEST_F(LockTest, LockedPinsKeepTheirConfigurationUntilReset) {
    wr(GPIOB + MODER, 1U << (2 * 5));  // PB5 output
    key(1U << 5);
    EXPECT_NE(rd(GPIOB + LCKR) & (1U << 16), 0U) << "the read ends the key: LCKK";
    wr(GPIOB + MODER, 1U << (2 * 6));  // PB5 to input, PB6 to output
    wr(GPIOB + PUPDR, 0xFFFFFFFFU);    // pulls everywhere
    wr(GPIOB + AFRL, 0xFFFFFFFFU);
    // PB5's field was written as 00 but keeps 01, while PB6 takes its new 01: 0x1400.
    EXPECT_EQ(rd(GPIOB + MODER), (1U << (2 * 5)) | (1U << (2 * 6)));
    EXPECT_EQ(rd(GPIOB + PUPDR), 0xFFFFFFFFU & ~(3U << (2 * 5)));
    EXPECT_EQ(rd(GPIOB + AFRL), 0xFFFFFFFFU & ~(0xFU << (4 * 5)));
    wr(GPIOB + BSRR, 1U << 5);
    EXPECT_TRUE(mcu.gpio('B').pin_level(5)) << "the output data is not locked";
    // Even a complete new key sequence cannot change the locked pins.
    key(0);
    wr(GPIOB + LCKR, 0);
    EXPECT_EQ(rd(GPIOB + LCKR), (1U << 16) | (1U << 5)) << "LCKR itself is frozen";
    wr(RCC_AHB1RSTR, 1U << 1);
    wr(RCC_AHB1RSTR, 0);
    EXPECT_EQ(rd(GPIOB + LCKR), 0U);
    wr(GPIOB + MODER, 0);
    EXPECT_EQ(rd(GPIOB + MODER), 0U) << "unlocked by the reset";
}

TEST_F(LockTest, AWrongStepOfTheKeyLocksNothing) {
    const std::vector<std::vector<std::uint32_t>> sequences{
        {1U << 16 | 0x20, 0x20, 0x20},                        // third write without LCKK
        {1U << 16 | 0x20, 1U << 16 | 0x20, 1U << 16 | 0x20},  // no LCKK 0 step
        {1U << 16 | 0x20, 0x40, 1U << 16 | 0x20},             // LCK bits changed
        {0x20, 1U << 16 | 0x20, 0x20},                        // starts with LCKK 0
    };
    for (const auto &seq : sequences) {
        // Each sequence starts from a fresh port, so a lock or half-finished key from the one
        // before cannot affect it.
        reset_port();
        for (const std::uint32_t v : seq) {
            wr(GPIOB + LCKR, v);
        }
        // This read would complete a valid key, so a clear LCKK shows the sequence was refused.
        EXPECT_EQ(rd(GPIOB + LCKR) & (1U << 16), 0U);
        wr(GPIOB + MODER, 1U << (2 * 5));
        EXPECT_EQ(rd(GPIOB + MODER), 1U << (2 * 5));
        wr(GPIOB + MODER, 0);
        EXPECT_EQ(rd(GPIOB + MODER), 0U);
    }
    // A write between the third step and the read aborts it too.
    reset_port();
    key(0x20);
    wr(GPIOB + LCKR, 0x20);
    EXPECT_EQ(rd(GPIOB + LCKR) & (1U << 16), 0U);
}

// ------------------------------------------------------------------ TIM2 UG with UDIS

TEST_F(McuTest, UgWithUdisResetsTheCounterButTransfersNothing) {
    set_bits(RCC_APB1ENR, 1U);
    wr(TIM2_ARR, 999);
    wr(TIM2_PSC, 0);
    wr(TIM2_EGR, 1U);  // loads ARR 999 and PSC 0
    // The UG above also set the update flag, which would spoil the later check that none was
    // raised.
    wr(TIM2_SR, 0);
    wr(TIM2_CR1, (1U << 7) | 1U);  // ARPE, CEN
    mcu.run_for(20 * kUs);         // 320 counts at 16 MHz
    EXPECT_GT(rd(TIM2_CNT), 300U);
    // With ARPE set the new ARR waits in its preload register, as PSC does in any case, until an
    // update event.
    wr(TIM2_ARR, 9);
    wr(TIM2_PSC, 15);
    wr(TIM2_CR1, rd(TIM2_CR1) | (1U << 1));  // UDIS
    wr(TIM2_EGR, 1U);
    EXPECT_LT(rd(TIM2_CNT), 5U) << "counter re-initialised";
    EXPECT_EQ(rd(TIM2_SR) & 1U, 0U) << "no update event, no flag";
    mcu.run_for(20 * kUs);
    // At the new 1 MHz and reload 9 the counter could not pass 9, so over 300 shows that neither
    // value was taken.
    EXPECT_GT(rd(TIM2_CNT), 300U) << "still the old prescaler and reload";
    wr(TIM2_CR1, rd(TIM2_CR1) & ~(1U << 1));
    // With UDIS clear, the same UG is an update event: it loads both waiting values and sets the
    // flag.
    wr(TIM2_EGR, 1U);
    EXPECT_EQ(rd(TIM2_SR) & 1U, 1U);
    mcu.run_for(20 * kUs);
    EXPECT_LE(rd(TIM2_CNT), 9U) << "now the new ones";
}

}  // namespace
}  // namespace mcu_test
