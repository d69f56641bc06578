// Every virtual board carries its own unique device ID, laid out as the
// STM32 lays it out, the same in every run.
#include <cctype>
#include <set>

#include "system_fixture.h"

namespace systest {
namespace {

bool is_bcd(std::uint32_t v) {
    for (int d = 0; d < 4; ++d) {
        if (((v >> (4 * d)) & 0xFU) > 9) {
            return false;
        }
    }
    return true;
}

TEST(UniqueId, EveryBoardNameGivesItsOwnWellFormedId) {
    std::set<sim::Mcu::UniqueId> seen;
    constexpr unsigned kNames = 26 + 26 * 26;  // A ... ZZ
    for (unsigned i = 0; i < kNames; ++i) {
        const std::string name = World::board_name(i);
        SCOPED_TRACE(name);
        const sim::Mcu::UniqueId id = sim::board::unique_id_for(name);
        EXPECT_TRUE(seen.insert(id).second) << "the same ID as an earlier board";
        EXPECT_EQ(id, sim::board::unique_id_for(name));
        EXPECT_TRUE(is_bcd(id[0] & 0xFFFFU) && is_bcd(id[0] >> 16)) << std::hex << id[0];
        const std::uint32_t wafer = id[1] & 0xFFU;
        EXPECT_GE(wafer, 1U);
        EXPECT_LE(wafer, 25U);
        // The lot number: seven ASCII characters in bits 95:40.
        const std::uint64_t lot = (static_cast<std::uint64_t>(id[2]) << 24) | (id[1] >> 8);
        for (int c = 0; c < 7; ++c) {
            EXPECT_NE(std::isalnum(static_cast<int>((lot >> (8 * c)) & 0xFFU)), 0) << c;
        }
    }
}

TEST(UniqueId, BoardsOfAWorldCarryTheirNamesIds) {
    WorldOptions o;
    o.boards = 8;
    World w(o);
    for (std::size_t i = 0; i < w.size(); ++i) {
        Board &b = w.board(i);
        EXPECT_EQ(b.mcu().unique_id(), sim::board::unique_id_for(b.name())) << b.name();
    }
    EXPECT_NE(w.board(0).mcu().unique_id(), w.board(1).mcu().unique_id());
}

}  // namespace
}  // namespace systest
