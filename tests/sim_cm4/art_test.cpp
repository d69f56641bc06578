// The ART accelerator's wait states: which flash reads the prefetch buffer and the caches hide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cm4/timing.h"

namespace cm4_test {
namespace {

using sim::cm4::Art;

// Plays scripted sequences of register writes, code fetches, data reads and resets on the ART
// model and checks how many wait states each access reports. A case's steps run in order on one
// model, so a step's cost depends on what the earlier steps left in the current line, the prefetch
// buffer and the caches. Every case starts by writing FLASH_ACR, because the latency and the
// enable bits decide what the later accesses cost. Loops build the two eviction cases, which must
// first fill a whole cache.
constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kLat3 = 3;
constexpr std::uint32_t kPrften = 1U << 8;
constexpr std::uint32_t kIcen = 1U << 9;
constexpr std::uint32_t kDcen = 1U << 10;
constexpr std::uint32_t kIcrst = 1U << 11;
constexpr std::uint32_t kDcrst = 1U << 12;

struct Step {
    enum Op { kAcr, kFetch, kData, kReset } op;
    std::uint32_t addr;  // or FLASH_ACR for kAcr
    // Bytes fetched, which may span several lines; data reads take no size, so their steps pass 0.
    std::uint32_t size;
    // Compared for kFetch and kData only.
    std::uint32_t wait;  // expected
};

// A line's address: 16 bytes each, far enough apart that no prefetch reaches the next one.
constexpr std::uint32_t line(std::uint32_t n) {
    // The 32-byte stride leaves an unused 16-byte line after each one: line(0) is 0x08001000 and
    // line(1) is 0x08001020, so 0x08001010 is never asked for.
    return kFlash + 0x1000 + n * 32;
}

struct ArtCase {
    const char *name;
    std::vector<Step> steps;
};

std::vector<Step> fill_icache_then_evict() {
    // 64 distinct lines fill the cache; line 0 touched again is the most recent, so line 64
    // evicts line 1, the least recently used; line 1 back evicts line 2, and line 3 stays.
    std::vector<Step> s = {{Step::kAcr, kLat3 | kIcen, 0, 0}};
    for (std::uint32_t n = 0; n < Art::kInsnLines; ++n) {
        s.push_back({Step::kFetch, line(n), 2, 3});
    }
    s.push_back({Step::kFetch, line(0), 2, 0});
    s.push_back({Step::kFetch, line(Art::kInsnLines), 2, 3});
    s.push_back({Step::kFetch, line(0), 2, 0});
    s.push_back({Step::kFetch, line(1), 2, 3});
    s.push_back({Step::kFetch, line(3), 2, 0});
    s.push_back({Step::kFetch, line(2), 2, 3});
    return s;
}

std::vector<Step> fill_dcache_then_evict() {
    std::vector<Step> s = {{Step::kAcr, kLat3 | kDcen, 0, 0}};
    for (std::uint32_t n = 0; n < Art::kDataLines; ++n) {
        s.push_back({Step::kData, line(n) + 4, 0, 3});
    }
    s.push_back({Step::kData, line(0) + 8, 0, 0});  // the same line, another word: a hit
    s.push_back({Step::kData, line(Art::kDataLines), 0, 3});
    s.push_back({Step::kData, line(1), 0, 3});  // evicted
    s.push_back({Step::kData, line(0), 0, 0});
    return s;
}

TEST(Cm4Art, WaitStatesFollowTheLatencyThePrefetchAndTheCaches) {
    // A 64-byte fetch from kFlash covers four 16-byte lines: at LATENCY 3 it costs 4 * 3 = 12
    // without the prefetch, but 3 with it, as only the first line waits.
    const std::vector<ArtCase> cases = {
        {"cold miss costs LATENCY, then the instruction cache hits",
         {{Step::kAcr, kLat3 | kIcen, 0, 0},
          {Step::kFetch, kFlash, 4, 3},
          {Step::kFetch, kFlash + 0x100, 2, 3},
          {Step::kFetch, kFlash + 8, 2, 0}}},
        {"caches and prefetch off: each new line costs LATENCY, the current one nothing",
         {{Step::kAcr, kLat3, 0, 0},
          {Step::kFetch, kFlash, 2, 3},
          {Step::kFetch, kFlash + 2, 12, 0},
          {Step::kFetch, kFlash + 0x100, 2, 3},
          {Step::kFetch, kFlash, 2, 3}}},
        {"sequential code: the prefetch hides every line after the first",
         {{Step::kAcr, kLat3 | kPrften, 0, 0},
          {Step::kFetch, kFlash, 64, 3},
          {Step::kFetch, kFlash + 64, 16, 0},
          {Step::kFetch, kFlash + 0x100, 2, 3}}},
        {"sequential code without the prefetch: every line",
         {{Step::kAcr, kLat3, 0, 0}, {Step::kFetch, kFlash, 64, 12}}},
        {"a branch back with ICEN off misses again; with the cache it hits",
         {{Step::kAcr, kLat3 | kPrften, 0, 0},
          {Step::kFetch, kFlash, 32, 3},
          {Step::kFetch, kFlash, 4, 3},
          {Step::kAcr, kLat3 | kPrften | kIcen, 0, 0},
          {Step::kFetch, kFlash + 0x200, 32, 3},
          {Step::kFetch, kFlash + 0x200, 4, 0}}},
        {"LATENCY 0: nothing to hide",
         {{Step::kAcr, 0, 0, 0},
          {Step::kFetch, kFlash, 64, 0},
          {Step::kData, kFlash + 0x400, 0, 0},
          {Step::kAcr, kPrften | kIcen | kDcen, 0, 0},
          {Step::kFetch, kFlash + 0x800, 64, 0}}},
        {"64 lines, least recently used replaced", fill_icache_then_evict()},
        {"the alias at 0 is the same flash",
         {{Step::kAcr, kLat3 | kIcen, 0, 0},
          {Step::kFetch, kFlash + 0x100, 4, 3},
          {Step::kFetch, kFlash + 0x300, 4, 3},
          {Step::kFetch, 0x100, 4, 0}}},
        {"ICRST empties the instruction cache only while it is disabled",
         {{Step::kAcr, kLat3 | kIcen, 0, 0},
          {Step::kFetch, line(0), 2, 3},
          {Step::kFetch, line(1), 2, 3},
          {Step::kAcr, kLat3 | kIcen | kIcrst, 0, 0},
          {Step::kFetch, line(0), 2, 0},
          {Step::kAcr, kLat3 | kIcrst, 0, 0},
          {Step::kAcr, kLat3 | kIcen, 0, 0},
          {Step::kFetch, line(1), 2, 3}}},
        {"data reads: 8 lines, least recently used replaced", fill_dcache_then_evict()},
        {"data reads without DCEN always wait; DCRST empties the data cache",
         {{Step::kAcr, kLat3, 0, 0},
          {Step::kData, kFlash, 0, 3},
          {Step::kData, kFlash, 0, 3},
          {Step::kAcr, kLat3 | kDcen, 0, 0},
          {Step::kData, kFlash, 0, 3},
          {Step::kData, kFlash + 12, 0, 0},
          {Step::kAcr, kLat3 | kDcrst, 0, 0},
          {Step::kAcr, kLat3 | kDcen, 0, 0},
          {Step::kData, kFlash, 0, 3}}},
        {"data reads leave the instruction side alone",
         {{Step::kAcr, kLat3 | kIcen | kDcen, 0, 0},
          {Step::kFetch, kFlash, 4, 3},
          {Step::kData, kFlash + 0x300, 0, 3},
          {Step::kFetch, kFlash, 4, 0}}},
        {"reset: FLASH_ACR 0 and empty caches",
         {{Step::kAcr, kLat3 | kIcen | kDcen, 0, 0},
          {Step::kFetch, kFlash, 4, 3},
          {Step::kReset, 0, 0, 0},
          {Step::kFetch, kFlash + 0x100, 4, 0},
          {Step::kAcr, kLat3 | kIcen, 0, 0},
          {Step::kFetch, kFlash, 4, 3}}},
    };
    for (const ArtCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so no cached line carries over from the case before.
        Art art;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const Step &s = c.steps[k];
            switch (s.op) {
                case Step::kAcr:
                    art.set_acr(s.addr);
                    // The register must read back exactly as written, the cache reset bits
                    // included.
                    EXPECT_EQ(art.acr(), s.addr);
                    break;
                case Step::kFetch:
                    // The result is one sum over all the lines the range touches. A mismatch does
                    // not stop the case, and step numbers count from 0 with the register writes
                    // included.
                    EXPECT_EQ(art.fetch(s.addr, s.size), s.wait) << "step " << k;
                    break;
                case Step::kData:
                    EXPECT_EQ(art.data_read(s.addr), s.wait) << "step " << k;
                    break;
                case Step::kReset:
                    // The reset case then shows both effects: a new line costs 0 because LATENCY
                    // is 0, and kFlash, cached before the reset, costs 3 once the wait states are
                    // back.
                    art.reset();
                    EXPECT_EQ(art.acr(), 0U);
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace cm4_test
