// The radio interface wrappers over a recording fake driver: which slot each
// one reaches, with which arguments, what it refuses before touching the
// driver, and that the driver's result comes back unchanged.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "radio.h"

namespace {

struct Call {
    std::string slot;
    std::vector<std::uintptr_t> args;  // arguments after p_drv, pointers as addresses
    bool operator==(const Call &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Call &c) {
    os << c.slot << "(";
    for (auto a : c.args) {
        os << " 0x" << std::hex << a << std::dec;
    }
    return os << " )";
}

// The fake driver instance; the table's functions find it through p_drv, so a
// wrapper that passed anything else would crash or record nothing.
struct FakeDriver {
    std::vector<Call> calls;
    int result = RADIO_RET_OK;

    static FakeDriver &of(void *p_drv) { return *static_cast<FakeDriver *>(p_drv); }
    int record(void *p_drv, std::string slot, std::vector<std::uintptr_t> args) {
        EXPECT_EQ(p_drv, this);
        calls.push_back({std::move(slot), std::move(args)});
        return result;
    }
};

std::uintptr_t addr(const void *p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

int rec(void *p, const char *slot, std::vector<std::uintptr_t> args = {}) {
    return FakeDriver::of(p).record(p, slot, std::move(args));
}

constexpr radio_drv_funcs kFull = {
    [](void *p) { return rec(p, "reset"); },
    [](void *p, std::uint8_t *id, std::uint8_t len) {
        return rec(p, "id_set", {addr(id), len});
    },
    [](void *p, std::uint8_t *id, std::uint8_t *l) {
        return rec(p, "id_get", {addr(id), addr(l)});
    },
    [](void *p, std::uint16_t s) { return rec(p, "preamble_set", {s}); },
    [](void *p, std::uint16_t *l) { return rec(p, "preamble_get", {addr(l)}); },
    [](void *p, std::uint8_t level, float *pw) {
        return rec(p, "tx_power", {level, addr(pw)});
    },
    [](void *p, std::uint32_t f) { return rec(p, "freq", {f}); },
    [](void *p, std::uint8_t m) { return rec(p, "mode", {m}); },
    [](void *p, radio_state_t *s) { return rec(p, "state_get", {addr(s)}); },
    [](void *p, std::int16_t *r) { return rec(p, "rssi", {addr(r)}); },
    [](void *p, std::uint8_t *b, std::uint8_t s) {
        return rec(p, "send", {addr(b), s});
    },
    [](void *p, std::uint8_t *b, std::uint8_t *s) {
        return rec(p, "recv", {addr(b), addr(s)});
    },
    [](void *p, int c, void *a) {
        return rec(p, "ioctl", {static_cast<std::uintptr_t>(c), addr(a)});
    },
    [](void *p) { rec(p, "dio0"); },
    [](void *p) { rec(p, "dio1"); },
    [](void *p) { rec(p, "dio2"); },
    [](void *p) { rec(p, "dio3"); },
    [](void *p) { rec(p, "dio5"); },
};

// The Si4438 driver's shape: every interrupt slot empty.
constexpr radio_drv_funcs kNoIrq = [] {
    radio_drv_funcs f = kFull;
    f.pfn_radio_dio0_irq_func = nullptr;
    f.pfn_radio_dio1_irq_func = nullptr;
    f.pfn_radio_dio2_irq_func = nullptr;
    f.pfn_radio_dio3_irq_func = nullptr;
    f.pfn_radio_dio5_irq_func = nullptr;
    return f;
}();

std::array<std::uint8_t, 64> g_buf;
std::uint8_t g_size;
float g_power;

struct Case {
    const char *name;
    std::function<int(radio_handle_t)> call;
    const radio_drv_funcs *table;
    // Expected driver call; empty slot name: the wrapper must call nothing.
    Call expected;
    // Result when nothing is called; dispatching cases return the driver's result.
    int refused_result;
};

/// Parameter names in test names (never the object's bytes).
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

const Case kCases[] = {
    {"tx_power",
     [](radio_handle_t h) { return radio_tx_power_set(h, 5, &g_power); },
     &kFull,
     {"tx_power", {5, addr(&g_power)}},
     0},
    {"tx_power_null_p_power_reaches_driver",
     [](radio_handle_t h) { return radio_tx_power_set(h, 7, nullptr); },
     &kFull,
     {"tx_power", {7, 0}},
     0},
    {"freq",
     [](radio_handle_t h) { return radio_freq_set(h, 433000000U); },
     &kFull,
     {"freq", {433000000U}},
     0},
    {"mode",
     [](radio_handle_t h) { return radio_mode_set(h, RX_MODE); },
     &kFull,
     {"mode", {RX_MODE}},
     0},
    {"mode_not_checked",
     [](radio_handle_t h) { return radio_mode_set(h, 0xEE); },
     &kFull,
     {"mode", {0xEE}},
     0},
    {"send",
     [](radio_handle_t h) { return radio_data_send(h, g_buf.data(), 63); },
     &kFull,
     {"send", {addr(g_buf.data()), 63}},
     0},
    {"send_max_size_unchecked",
     [](radio_handle_t h) { return radio_data_send(h, g_buf.data(), 255); },
     &kFull,
     {"send", {addr(g_buf.data()), 255}},
     0},
    {"send_size_zero",
     [](radio_handle_t h) { return radio_data_send(h, g_buf.data(), 0); },
     &kFull,
     {},
     RADIO_RET_PARAM_INVALID},
    {"send_null_buf",
     [](radio_handle_t h) { return radio_data_send(h, nullptr, 10); },
     &kFull,
     {},
     RADIO_RET_PARAM_INVALID},
    {"recv",
     [](radio_handle_t h) { return radio_data_recv(h, g_buf.data(), &g_size); },
     &kFull,
     {"recv", {addr(g_buf.data()), addr(&g_size)}},
     0},
    {"recv_null_buf",
     [](radio_handle_t h) { return radio_data_recv(h, nullptr, &g_size); },
     &kFull,
     {},
     RADIO_RET_PARAM_INVALID},
    {"recv_null_p_size",
     [](radio_handle_t h) { return radio_data_recv(h, g_buf.data(), nullptr); },
     &kFull,
     {},
     RADIO_RET_PARAM_INVALID},
    {"dio1", [](radio_handle_t h) { return radio_dio1_irq_func(h); }, &kFull, {"dio1", {}}, 0},
    {"dio2", [](radio_handle_t h) { return radio_dio2_irq_func(h); }, &kFull, {"dio2", {}}, 0},
    {"dio1_empty_slot",
     [](radio_handle_t h) { return radio_dio1_irq_func(h); },
     &kNoIrq,
     {},
     RADIO_RET_MODULE_NOT_SUPPORT},
    {"dio2_empty_slot",
     [](radio_handle_t h) { return radio_dio2_irq_func(h); },
     &kNoIrq,
     {},
     RADIO_RET_MODULE_NOT_SUPPORT},
};

class RadioWrapper : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { g_buf.fill(0xA5); }
    FakeDriver drv;
    radio_dev_t dev{GetParam().table, &drv};
};

// The driver's own result codes, and values no driver should produce, all come
// back untouched; the interrupt wrappers answer RADIO_RET_OK whatever happens.
TEST_P(RadioWrapper, ReachesItsSlotOrRefusesWithoutTouchingTheDriver) {
    const Case &c = GetParam();
    const bool dispatches = !c.expected.slot.empty();
    const bool irq = c.expected.slot.rfind("dio", 0) == 0;
    for (int result :
         {RADIO_RET_OK, RADIO_RET_ERR, RADIO_RET_CFG_OUT_OF_RANGE, RADIO_RET_RX_CRC_ERR, 42}) {
        SCOPED_TRACE(result);
        drv.calls.clear();
        drv.result = result;
        const int got = c.call(&dev);
        if (!dispatches) {
            EXPECT_EQ(got, c.refused_result);
            EXPECT_TRUE(drv.calls.empty());
        } else {
            EXPECT_EQ(got, irq ? RADIO_RET_OK : result);
            EXPECT_EQ(drv.calls, std::vector<Call>{c.expected});
        }
    }
    // A refused receive leaves the caller's buffer as it was.
    for (auto b : g_buf) {
        ASSERT_EQ(b, 0xA5);
    }
}

// Every wrapper answers a null handle first, before it could look at a table.
TEST_P(RadioWrapper, NullHandleIsRefusedFirst) {
    EXPECT_EQ(GetParam().call(nullptr), RADIO_RET_PARAM_INVALID);
    EXPECT_TRUE(drv.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Wrappers, RadioWrapper, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
