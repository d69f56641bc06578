// main against link-time fakes of everything it calls: the bring-up order,
// the banner through the firmware's printf and fputc, and both endings. main
// never returns, so the fake bridge entry and the idle loop's NOP (through a
// fake virtual MCU bus) jump back into the test.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "demo_wexra_int.h"
#include "int.h"
#include "si4438_radio_cfg.h"
#include "spi.h"
#include "stm32f4xx_it.h"
#include "stm32f4xx_nvic.h"
#include "timer.h"
#include "uart.h"
#include "wexra_gpio.h"
#include "wexra_host_bus.h"

extern "C" int wexra_fw_main(void);  // the firmware's main, renamed for this test

namespace {

struct Record {
    std::vector<std::string> log;
    std::string console;
    radio_handle_t make_handle = nullptr;
    radio_handle_t entry_handle = nullptr;
    int nops = 0;
    int nops_before_escape = 0;
    int kicks = 0;
};

Record g;
std::jmp_buf g_escape;

uint32_t bus_read(void *, uint32_t addr, unsigned) {
    ADD_FAILURE() << "main read a register at 0x" << std::hex << addr;
    return 0;
}
void bus_write(void *, uint32_t addr, uint32_t, unsigned) {
    ADD_FAILURE() << "main wrote a register at 0x" << std::hex << addr;
}
uint32_t bus_core(void *, int op, uint32_t) {
    if (op != WEXRA_CORE_NOP) {
        ADD_FAILURE() << "main used core operation " << op;
        return 0;
    }
    if (++g.nops == g.nops_before_escape) {
        std::longjmp(g_escape, 1);
    }
    return 0;
}
const wexra_host_bus kBus = {nullptr, bus_read, bus_write, bus_core};

}  // namespace

void NVIC_PriorityGroupConfig(std::uint32_t group) {
    char s[32];
    std::snprintf(s, sizeof s, "nvic_group 0x%x", static_cast<unsigned>(group));
    g.log.emplace_back(s);
}
void spi_init(void) {
    g.log.emplace_back("spi_init");
}
void timer_init(void) {
    g.log.emplace_back("timer_init");
}
int wexra_pin_init(void) {
    g.log.emplace_back("wexra_pin_init");
    return 0;
}
void uart_init(void) {
    g.log.emplace_back("uart_init");
}
void board_fault_report(void) {
    g.log.emplace_back("board_fault_report");
}
void board_watchdog_start(void) {
    g.log.emplace_back("board_watchdog_start");
}
void board_watchdog_kick(void) {
    ++g.kicks;
}
radio_handle_t radio_wexra_inst_init(void) {
    g.log.emplace_back("radio_wexra_inst_init");
    return g.make_handle;
}
void demo_wexra_int_entry(radio_handle_t handle) {
    g.log.emplace_back("demo_wexra_int_entry");
    g.entry_handle = handle;
    std::longjmp(g_escape, 1);
}
extern "C" int wexra_fputc(int ch, FILE *) {
    if (g.log.empty() || g.log.back() != "console") {
        g.log.emplace_back("console");
    }
    g.console.push_back(static_cast<char>(ch));
    return ch;
}

namespace {

radio_dev_t g_dev;

struct Case {
    const char *name;
    radio_handle_t handle;
    std::vector<std::string> last;  // what main calls after the radio construction
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class Main : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        g = Record{};
        wexra_host_attach(&kBus);
    }
    void TearDown() override { wexra_host_attach(nullptr); }
};

TEST_P(Main, BringsUpInOrderPrintsTheBannerAndNeverReturns) {
    const Case &c = GetParam();
    g.make_handle = c.handle;
    g.nops_before_escape = 1000;
    if (setjmp(g_escape) == 0) {
        wexra_fw_main();
        FAIL() << "main returned";
    }
    // The fault record's line (if any) right after the banner, before the
    // radio is touched; the watchdog only once the bridge is to run.
    std::vector<std::string> expect = {
        "nvic_group 0x500", "spi_init", "timer_init",         "wexra_pin_init",
        "uart_init",        "console",  "board_fault_report", "radio_wexra_inst_init"};
    expect.insert(expect.end(), c.last.begin(), c.last.end());
    EXPECT_EQ(g.log, expect);
    EXPECT_EQ(g.console, " Start to work!\r\n");
    EXPECT_EQ(g.console.size(), 17U);
    if (c.handle != nullptr) {
        EXPECT_EQ(g.entry_handle, c.handle);
        EXPECT_EQ(g.nops, 0);
    } else {
        // Idling: the NOP loop kept going, kicking the watchdog as it goes,
        // and nothing else was called.
        EXPECT_EQ(g.nops, 1000);
        EXPECT_EQ(g.kicks, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Handles, Main,
    ::testing::Values(Case{"WithRadio", &g_dev, {"board_watchdog_start", "demo_wexra_int_entry"}},
                      Case{"WithoutRadio", nullptr, {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
