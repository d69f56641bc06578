// The clock query and the USART divisor, both taken from the registers as
// they are, checked against the MCU model's own clock tree and baud meter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_usart.h"

namespace board_test {
namespace {

// Puts the simulated part on various clock trees and USART settings, then compares what the
// library works out from the registers with what the model derives or measures independently.
// ClockSetup::configure applies one clock tree and is shared by the clock query and by the divisor
// cases that need the board's clock; it has to run before the library call under test, which works
// from the registers as they stand. The flag tests stay on the reset clock and follow single bytes
// through the receive and transmit flags.
struct ClockCase {
    const char *name;
    bool use_pll;
    std::uint32_t pllcfgr;   ///< M, N, P, Q (HSI source)
    std::uint32_t dividers;  ///< HPRE, PPRE1, PPRE2 codes
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const ClockCase &c, std::ostream *os) {
    *os << c.name;
}

// Packs the factors as PLLCFGR holds them. P is stored as p / 2 - 1, so it must be 2, 4, 6 or 8 (4
// becomes 1), and the source bit stays 0 for HSI. pll(16, 400, 4, 7) gives 16 MHz / 16 * 400 / 4 =
// 100 MHz.
constexpr std::uint32_t pll(std::uint32_t m, std::uint32_t n, std::uint32_t p, std::uint32_t q) {
    return m | (n << 6) | (((p / 2) - 1) << 16) | (q << 24);
}

class ClockSetup : public VirtualMcu {
  protected:
    // Expects the reset state, with the PLL off. It returns void because ASSERT_TRUE requires
    // that; a failed wait leaves only this function, and the calling test runs on, marked as
    // failed.
    void configure(const ClockCase &c) {
        // The flash wait states go up before the clock does, or the core would fetch faster than
        // the flash can deliver.
        FLASH->ACR = FLASH_ACR_LATENCY_3WS;
        (void)FLASH->ACR.read();
        // The PWR registers need their clock before the voltage scale can be written, and the
        // scale has to be chosen while the PLL is still off. It takes effect once the PLL runs,
        // which is why VOSRDY is awaited after PLLON.
        RCC->APB1ENR |= RCC_APB1ENR_PWREN;
        PWR->CR |= PWR_CR_VOS;
        std::uint32_t sw = RCC_CFGR_SW_HSI;
        if (c.use_pll) {
            // The factors must be written before PLLON, as the hardware locks them while the PLL
            // runs.
            RCC->PLLCFGR = c.pllcfgr;
            RCC->CR |= RCC_CR_PLLON;
            ASSERT_TRUE(mcu.run_until([] { return (RCC->CR & RCC_CR_PLLRDY) != 0U; }, 1 * kMs));
            ASSERT_TRUE(mcu.run_until([] { return (PWR->CSR & PWR_CSR_VOSRDY) != 0U; }, 1 * kMs));
            sw = RCC_CFGR_SW_PLL;
        }
        // Prescalers and clock switch go in with one write. The hardware reports the clock really
        // in use in SWS, two bits above SW, hence the shift by 2 in the wait.
        RCC->CFGR = c.dividers | sw;
        ASSERT_TRUE(
            mcu.run_until([&] { return ((RCC->CFGR & RCC_CFGR_SWS) >> 2) == sw; }, 1 * kMs));
    }
};

class ClockQuery : public ClockSetup, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockQuery, AgreesWithTheClockTreeTheRegistersMake) {
    configure(GetParam());
    RCC_ClocksTypeDef clocks{};
    RCC_GetClocksFreq(&clocks);
    // Whole hertz from the library, exact fractions from the model.
    EXPECT_NEAR(clocks.SYSCLK_Frequency, mcu.sysclk_hz(), 1.0);
    EXPECT_NEAR(clocks.HCLK_Frequency, mcu.hclk_hz(), 1.0);
    EXPECT_NEAR(clocks.PCLK1_Frequency, mcu.pclk1_hz(), 1.0);
    EXPECT_NEAR(clocks.PCLK2_Frequency, mcu.pclk2_hz(), 1.0);
}

// The pll_odd_m row has a PLL input that is not a whole number of hertz: 16 MHz / 13 * 200 / 6 is
// about 41,025,641 Hz. Cutting 16 MHz / 13 to whole hertz before multiplying would give about
// 41,025,633 Hz, outside the 1 Hz tolerance. The ahb_512 row takes the largest AHB divider, down
// to 31,250 Hz.
INSTANTIATE_TEST_SUITE_P(
    Trees, ClockQuery,
    ::testing::Values(ClockCase{"hsi_undivided", false, 0, 0},
                      ClockCase{"hsi_ahb2_apb1_4_apb2_2", false, 0,
                                RCC_CFGR_HPRE_DIV2 | RCC_CFGR_PPRE1_DIV4 | RCC_CFGR_PPRE2_DIV2},
                      ClockCase{"pll_100_board", true, pll(16, 400, 4, 7), RCC_CFGR_PPRE1_DIV2},
                      ClockCase{"pll_84", true, pll(16, 336, 4, 7), RCC_CFGR_PPRE1_DIV2},
                      ClockCase{"pll_96_p2_ahb4", true, pll(8, 96, 2, 4),
                                RCC_CFGR_HPRE_DIV4 | RCC_CFGR_PPRE2_DIV4},
                      ClockCase{"pll_odd_m", true, pll(13, 200, 6, 5),
                                RCC_CFGR_PPRE1_DIV2 | RCC_CFGR_PPRE2_DIV2},
                      ClockCase{"ahb_512", false, 0, 0xFU << RCC_CFGR_HPRE_Pos}),
    [](const auto &info) { return std::string(info.param.name); });

struct BaudCase {
    const char *name;
    bool board_clock;  ///< after SystemInit-like 100 MHz, else reset HSI
    bool over8;
    std::uint32_t baud;
    std::uint32_t brr;  ///< the divisor rounded to the nearest step
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const BaudCase &c, std::ostream *os) {
    *os << c.name;
}

class UsartDivisor : public ClockSetup, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(UsartDivisor, ComesFromTheActualApb2ClockRoundedToTheNearestStep) {
    const BaudCase c = GetParam();
    // The clock has to change before USART_Init, since the divisor is worked out from APB2 as it
    // is at that call. The other rows stay on the 16 MHz reset clock.
    if (c.board_clock) {
        configure(ClockCase{"board", true, pll(16, 400, 4, 7), RCC_CFGR_PPRE1_DIV2});
    }
    RCC->APB2ENR |= RCC_APB2ENR_USART1EN;
    // Set before USART_Init because the oversampling mode changes the layout of the divisor.
    if (c.over8) {
        USART1->CR1 |= USART_CR1_OVER8;
    }
    USART_InitTypeDef init{};
    init.USART_BaudRate = c.baud;
    init.USART_WordLength = USART_WordLength_8b;
    init.USART_StopBits = USART_StopBits_1;
    init.USART_Parity = USART_Parity_No;
    init.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    init.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_Init(USART1, &init);
    USART_Cmd(USART1, ENABLE);

    EXPECT_EQ(USART1->BRR & 0xFFFFU, c.brr);
    // The rounding to the nearest step keeps the error well inside what 8N1 tolerates.
    EXPECT_NEAR(mcu.usart1().baud(), c.baud, c.baud * 0.005);
    EXPECT_EQ(USART1->CR1 & (USART_CR1_M | USART_CR1_PCE | USART_CR1_TE | USART_CR1_RE),
              USART_CR1_TE | USART_CR1_RE);
}

// With 16-fold oversampling BRR is the clock over the baud rate: 100 MHz / 115200 = 868.06, so 868
// = 0x364. With 8-fold, 100 MHz / (8 * 115200) = 108.507: 108 = 0x6C goes above the low nibble and
// 0.507 * 8, rounded to 4, into it, giving 0x6C4. The 921600 row lies closest to the 0.5 % limit:
// 108.5 rounds up to 109, about 0.45 % slow.
INSTANTIATE_TEST_SUITE_P(
    Rates, UsartDivisor,
    ::testing::Values(BaudCase{"b115200_at_100MHz", true, false, 115200, 0x364},
                      BaudCase{"b9600_at_100MHz", true, false, 9600, 0x28B1},
                      BaudCase{"b921600_at_100MHz", true, false, 921600, 0x06D},
                      BaudCase{"b115200_at_16MHz", false, false, 115200, 0x08B},
                      BaudCase{"b115200_over8_at_100MHz", true, true, 115200, 0x6C4},
                      BaudCase{"b57600_over8_at_16MHz", false, true, 57600, 0x226}),
    [](const auto &info) { return std::string(info.param.name); });

class UsartFlags : public VirtualMcu {
  protected:
    UsartFlags() {
        RCC->APB2ENR |= RCC_APB2ENR_USART1EN;
        RCC->AHB1ENR |= RCC_AHB1ENR_GPIOAEN;
        // PA9/PA10 on AF7, so the line reaches the USART.
        GPIOA->MODER = (GPIOA->MODER & ~(0xFU << 18)) | (0xAU << 18);
        // AFR[1] serves pins 8 to 15 with four bits each, so PA9 and PA10 are bits 4 to 11.
        GPIOA->AFR[1] = (GPIOA->AFR[1] & ~0xFF0U) | 0x770U;
        // The fields left at zero mean 8 data bits, one stop bit, no parity and no flow control.
        USART_InitTypeDef init{};
        init.USART_BaudRate = 115200;
        init.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
        USART_Init(USART1, &init);
        USART_Cmd(USART1, ENABLE);
    }
};

TEST_F(UsartFlags, ReceiveSourceIsSetOnlyWhenItsByteWaitsAndItIsEnabled) {
    EXPECT_EQ(USART_GetITStatus(USART1, USART_IT_RXNE), RESET);
    mcu.usart1().inject({0x3C});
    ASSERT_TRUE(
        mcu.run_until([] { return USART_GetFlagStatus(USART1, USART_FLAG_RXNE) == SET; }, 1 * kMs));
    EXPECT_EQ(USART_GetITStatus(USART1, USART_IT_RXNE), RESET) << "a byte waits, source off";
    __disable_irq();  // no handler: keep the enabled source from being taken
    USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
    // Checked before the data is read, because the read clears RXNE and with it the interrupt
    // source.
    EXPECT_EQ(USART_GetITStatus(USART1, USART_IT_RXNE), SET);
    EXPECT_EQ(USART_ReceiveData(USART1), 0x3C);
    EXPECT_EQ(USART_GetITStatus(USART1, USART_IT_RXNE), RESET) << "reading the data clears it";
    USART_ITConfig(USART1, USART_IT_RXNE, DISABLE);
    EXPECT_EQ(USART1->CR1 & USART_CR1_RXNEIE, 0U);
    __enable_irq();
}

TEST_F(UsartFlags, TransmitFlagsFollowTheByteThroughTheShiftRegister) {
    sim::MemorySerial line;
    mcu.usart1().attach(&line);
    // This also reads the status register, and a status read followed by a data write is the
    // sequence that clears TC.
    ASSERT_EQ(USART_GetFlagStatus(USART1, USART_FLAG_TXE), SET);
    const Time t0 = now();
    USART_SendData(USART1, 0x1A5);  // 9 bits in, 8 data bits on the line
    EXPECT_EQ(USART_GetFlagStatus(USART1, USART_FLAG_TC), RESET);
    ASSERT_TRUE(
        mcu.run_until([] { return USART_GetFlagStatus(USART1, USART_FLAG_TC) == SET; }, 1 * kMs));
    EXPECT_GE(now() - t0, kByteTime - 1 * kUs) << "complete only once the stop bit is out";
    EXPECT_EQ(line.data(), std::vector<std::uint8_t>{0xA5});
}

}  // namespace
}  // namespace board_test
