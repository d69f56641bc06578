// The internal RC oscillator off nominal: the board has no crystal, so
// USART1's baud rate moves with the HSI against a host at exactly 115200.
// The datasheet gives the HSI as ±1 % at 25 °C and several per cent over
// temperature; the receiver's 16x oversampling takes about ±3.75 % of
// difference between the two ends in one 8N1 frame. A board whose HSI is off
// by `error` prints its banner to the host, and takes a burst from the host
// and hands it over the air to a board at nominal, or garbles them.
#include <string>

#include "system_fixture.h"

namespace systest {
namespace {

struct HsiCase {
    const char *name;
    double error;    ///< fraction of 16 MHz
    bool banner_ok;  ///< the host reads the banner exactly
    bool input_ok;   ///< the board takes the host's burst exactly
    bool clean;      ///< with no receive error flagged (noise, framing, overrun)
};

void PrintTo(const HsiCase &c, std::ostream *os) {
    *os << c.name;
}

class HsiError : public ::testing::TestWithParam<HsiCase> {};

TEST_P(HsiError, TheUartToA115200HostHoldsWithinTheReceiversMargin) {
    const HsiCase &c = GetParam();
    WorldOptions o;
    o.hsi_errors = {{0, c.error}};
    auto w = std::make_unique<World>(o);
    Board &a = w->board(0);
    Board &b = w->board(1);
    ASSERT_TRUE(w->run_until([&] { return bridge_up(a) && bridge_up(b); }, 3 * kSec));
    EXPECT_NEAR(a.mcu().sysclk_hz(), 100e6 * (1 + c.error), 1.0);
    const std::string banner = a.uart_out_text().substr(0, kBanner.size());
    EXPECT_EQ(banner == kBanner, c.banner_ok) << "banner as the host read it: " << banner;

    const Bytes burst = pattern(40, 5);
    const std::size_t mark = b.uart_out().size();
    a.uart_send(burst, w->now());
    w->run_for(200 * kMs);
    EXPECT_EQ(b.uart_out_bytes(mark) == burst, c.input_ok);
    EXPECT_EQ(a.uart_errors().size() == 0, c.clean)
        << a.uart_errors().size() << " receive errors on A";
}

// Within ±2.5 % both ways hold; from ±3.5 % on, one way fails: a fast
// board's output is read wrong, a slow board's receiver flags noise and then
// loses bytes (its samples fall late in the host's bits).
INSTANTIATE_TEST_SUITE_P(Margins, HsiError,
                         ::testing::Values(HsiCase{"Nominal", 0.0, true, true, true},
                                           HsiCase{"Plus1", 0.01, true, true, true},
                                           HsiCase{"Minus1", -0.01, true, true, true},
                                           // A hair slow: the configured 100 MHz, scaled
                                           // back to the nominal HSI, must stay 100 MHz.
                                           HsiCase{"Minus0_05", -0.0005, true, true, true},
                                           HsiCase{"Minus1_79", -0.0179, true, true, true},
                                           HsiCase{"Plus2_5", 0.025, true, true, true},
                                           HsiCase{"Minus2_5", -0.025, true, true, true},
                                           HsiCase{"Plus3_5", 0.035, false, true, true},
                                           HsiCase{"Minus3_5", -0.035, true, true, false},
                                           HsiCase{"Plus4_5", 0.045, false, true, true},
                                           HsiCase{"Minus4_5", -0.045, true, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace systest
