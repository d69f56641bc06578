// The ART accelerator's effect on time: which flash reads cost LATENCY wait states and which
// the prefetch buffer or the caches hide. The approximation is in this component's README.
#include <algorithm>

#include "sim/cm4/timing.h"

namespace sim::cm4 {
namespace {

// FLASH_ACR (RM0383 3.8.1).
constexpr std::uint32_t kLatencyMask = 0xFU;
constexpr std::uint32_t kPrften = 1U << 8;
constexpr std::uint32_t kIcen = 1U << 9;
constexpr std::uint32_t kDcen = 1U << 10;
constexpr std::uint32_t kIcrst = 1U << 11;
constexpr std::uint32_t kDcrst = 1U << 12;

}  // namespace

template <std::size_t N>
bool Art::Lines<N>::lookup(std::uint32_t l) {
    const unsigned w = way_of[l];
    if (w == 0) {
        return false;
    }
    used[w - 1] = ++clock;
    return true;
}

template <std::size_t N>
void Art::Lines<N>::insert(std::uint32_t l) {
    // An empty way has used == 0 and so is the least recently used.
    const auto victim =
        static_cast<std::size_t>(std::min_element(used.begin(), used.end()) - used.begin());
    if (used[victim] != 0) {
        way_of[line[victim]] = 0;
    }
    line[victim] = l;
    used[victim] = ++clock;
    way_of[l] = static_cast<std::uint8_t>(victim + 1);
}

template <std::size_t N>
void Art::Lines<N>::clear() {
    for (std::size_t i = 0; i < N; ++i) {
        if (used[i] != 0) {
            way_of[line[i]] = 0;
        }
    }
    used.fill(0);
    clock = 0;
}

void Art::reset() {
    acr_ = 0;
    current_ = kNone;
    prefetched_ = kNone;
    icache_.clear();
    dcache_.clear();
}

void Art::set_acr(std::uint32_t acr) {
    // A cache is reset only while it is disabled (the reset bits are ignored otherwise).
    if ((acr & kIcrst) != 0 && (acr & kIcen) == 0) {
        icache_.clear();
    }
    if ((acr & kDcrst) != 0 && (acr & kDcen) == 0) {
        dcache_.clear();
    }
    if ((acr & kPrften) == 0) {
        prefetched_ = kNone;
    }
    acr_ = acr;
}

std::uint32_t Art::fetch(std::uint32_t addr, std::uint32_t size) {
    const std::uint32_t latency = acr_ & kLatencyMask;
    const bool prefetch = (acr_ & kPrften) != 0;
    const bool icache = (acr_ & kIcen) != 0;
    const std::uint32_t first = line_of(addr);
    const std::uint32_t last = line_of(addr + std::max<std::uint32_t>(size, 1) - 1);
    std::uint32_t wait = 0;
    for (std::uint32_t l = first;; l = (l + 1) % kFlashLines) {
        if (l != current_) {
            // A line not in the interface's buffer: free from the instruction cache or the
            // prefetch buffer, LATENCY from the flash.
            if (!(icache && icache_.lookup(l))) {
                if (!(prefetch && l == prefetched_)) {
                    wait += latency;
                }
                if (icache) {
                    icache_.insert(l);
                }
            }
            current_ = l;
            // The prefetch reads the next sequential line while this one executes.
            prefetched_ = prefetch ? (l + 1) % kFlashLines : kNone;
        }
        if (l == last) {
            break;
        }
    }
    return wait;
}

std::uint32_t Art::data_read(std::uint32_t addr) {
    const std::uint32_t latency = acr_ & kLatencyMask;
    if ((acr_ & kDcen) == 0) {
        return latency;
    }
    const std::uint32_t l = line_of(addr);
    if (dcache_.lookup(l)) {
        return 0;
    }
    dcache_.insert(l);
    return latency;
}

}  // namespace sim::cm4
