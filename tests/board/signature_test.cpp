// The unique device ID through the firmware's device definitions: the block at
// its address reads what the virtual part carries.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "stm32f4xx.h"

namespace board_test {
namespace {

TEST_F(VirtualMcu, UniqueIdReadsThroughTheDeviceDefinitions) {
    const sim::Mcu::UniqueId id{0x12345678U, 0x9ABCDEF0U, 0x0F1E2D3CU};
    mcu.set_unique_id(id);
    EXPECT_EQ(UID->U_ID[0].read(), id[0]);
    EXPECT_EQ(UID->U_ID[1].read(), id[1]);
    EXPECT_EQ(UID->U_ID[2].read(), id[2]);
}

}  // namespace
}  // namespace board_test
