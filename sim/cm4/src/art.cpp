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
    for (std::size_t i = 0; i < N; ++i) {
        if (used[i] != 0 && line[i] == l) {
            used[i] = ++clock;
            return true;
        }
    }
    return false;
}

template <std::size_t N>
void Art::Lines<N>::insert(std::uint32_t l) {
    // An empty way has used == 0 and so is the least recently used.
    const auto victim =
        static_cast<std::size_t>(std::min_element(used.begin(), used.end()) - used.begin());
    line[victim] = l;
    used[victim] = ++clock;
}

template <std::size_t N>
void Art::Lines<N>::clear() {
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
    const std::uint32_t first = addr / kLineBytes;
    const std::uint32_t last = (addr + std::max<std::uint32_t>(size, 1) - 1) / kLineBytes;
    std::uint32_t wait = 0;
    for (std::uint32_t l = first; l <= last; ++l) {
        if (l == current_) {
            continue;  // still reading the 128-bit line the interface holds
        }
        const bool hit = (icache && icache_.lookup(l)) || (prefetch && l == prefetched_);
        if (!hit) {
            wait += latency;
        }
        if (icache && !icache_.lookup(l)) {
            icache_.insert(l);
        }
        current_ = l;
        // The prefetch reads the next sequential line while this one executes.
        prefetched_ = prefetch ? l + 1 : kNone;
    }
    return wait;
}

std::uint32_t Art::data_read(std::uint32_t addr) {
    const std::uint32_t latency = acr_ & kLatencyMask;
    if ((acr_ & kDcen) == 0) {
        return latency;
    }
    const std::uint32_t l = addr / kLineBytes;
    if (dcache_.lookup(l)) {
        return 0;
    }
    dcache_.insert(l);
    return latency;
}

}  // namespace sim::cm4
