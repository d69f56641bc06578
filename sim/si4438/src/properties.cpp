/*
 * Keeps the chip's properties as one byte array per group, filled from a table of reset values.
 * Writes and range reads are all or nothing: a range that leaves its group is rejected whole.
 * Single reads give 0 for anything that does not exist, and the wider reads are built on them.
 */
#include "sim/si4438/properties.h"

#include <algorithm>
#include <utility>

namespace sim::si4438 {

namespace {

/// The property space after reset: each group with its number of
/// properties and the values the chip starts with (the rest are 0).
struct GroupDefaults {
    std::uint8_t group;
    std::uint8_t size;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> values;
};

const std::vector<GroupDefaults> &defaults() {
    // Built on the first call and shared by all stores from then on.
    static const std::vector<GroupDefaults> d{
        {0x00, 0x0B, {{0x00, 0x40}, {0x02, 0x18}, {0x03, 0x20}, {0x06, 0x01}, {0x07, 0x60}}},
        {0x01, 0x04, {{0x00, 0x04}, {0x03, 0x04}}},
        {0x02, 0x04, {{0x00, 0x01}, {0x01, 0x02}, {0x02, 0x09}}},
        {0x10, 0x0E, {{0x00, 0x08}, {0x01, 0x14}, {0x03, 0x0F}, {0x04, 0x21}}},
        {0x11, 0x0B, {{0x00, 0x01}, {0x01, 0x2D}, {0x02, 0xD4}, {0x03, 0x2D}, {0x04, 0xD4}}},
        {0x12,
         0x40,
         {{0x01, 0x01}, {0x02, 0x08}, {0x03, 0xFF}, {0x04, 0xFF}, {0x0B, 0x30}, {0x0C, 0x30}}},
        {0x20, 0x60, {{0x00, 0x02}, {0x01, 0x80}, {0x02, 0x07}, {0x03, 0x0F}, {0x04, 0x42},
                      {0x05, 0x40}, {0x06, 0x01}, {0x07, 0xC9}, {0x08, 0xC3}, {0x09, 0x80},
                      {0x0C, 0x06}, {0x1E, 0x10}, {0x1F, 0x20}, {0x23, 0x4B}, {0x24, 0x06},
                      {0x25, 0xD3}, {0x26, 0xA0}, {0x4A, 0xFF}, {0x4E, 0x40}, {0x51, 0x08}}},
        {0x21, 0x24, {}},
        {0x22, 0x07, {{0x00, 0x08}, {0x01, 0x7F}, {0x03, 0x5D}, {0x04, 0x80}, {0x05, 0x23}}},
        {0x23,
         0x08,
         {{0x00, 0x2C},
          {0x01, 0x0E},
          {0x02, 0x0B},
          {0x03, 0x04},
          {0x04, 0x0C},
          {0x05, 0x73},
          {0x06, 0x03},
          {0x07, 0x05}}},
        {0x30, 0x0C, {}},
        {0x40, 0x08, {{0x00, 0x3C}, {0x01, 0x08}, {0x06, 0x20}, {0x07, 0xFF}}},
        {0x50, 0x43, {}},
        {0x51, 0x04, {}},
    };
    return d;
}

}  // namespace

void PropertyStore::reset() {
    groups_.clear();
    for (const GroupDefaults &g : defaults()) {
        std::vector<std::uint8_t> v(g.size, 0);
        for (const auto &[p, val] : g.values) {
            // The offset is not checked, so each one in the table must be below its group's size.
            v[p] = val;
        }
        groups_[g.group] = std::move(v);
    }
}

bool PropertyStore::set(std::uint8_t group, std::uint8_t start, const std::uint8_t *v, unsigned n) {
    const auto it = groups_.find(group);
    // The sum is not cut to 8 bits, so a large start cannot wrap back into range. In group 0x00
    // with 11 properties, start 0x0A takes one value but not two.
    if (it == groups_.end() || start + n > it->second.size()) {
        return false;
    }
    std::copy(v, v + n, it->second.begin() + start);
    return true;
}

std::vector<std::uint8_t> PropertyStore::get(std::uint8_t group, std::uint8_t start,
                                             unsigned n) const {
    const auto it = groups_.find(group);
    if (it == groups_.end() || start + n > it->second.size()) {
        // A count of 0 inside the group also gives an empty result, so callers that take empty as
        // failure must ask for at least one.
        return {};
    }
    return {it->second.begin() + start, it->second.begin() + start + n};
}

std::uint8_t PropertyStore::get(std::uint8_t group, std::uint8_t prop) const {
    const auto it = groups_.find(group);
    if (it == groups_.end() || prop >= it->second.size()) {
        return 0;
    }
    return it->second[prop];
}

unsigned PropertyStore::get16(std::uint8_t g, std::uint8_t p) const {
    // The lower property number holds the high byte: after reset, group 0x11 from 0x01 holds 2D D4
    // and reads 0x2DD4. A part past the group's end counts as 0.
    return (unsigned{get(g, p)} << 8) | get(g, static_cast<std::uint8_t>(p + 1));
}

std::uint32_t PropertyStore::get24(std::uint8_t g, std::uint8_t p) const {
    // After reset, group 0x20 from 0x03 holds 0F 42 40, which reads as 1,000,000.
    return (std::uint32_t{get(g, p)} << 16) | get16(g, static_cast<std::uint8_t>(p + 1));
}

std::uint32_t PropertyStore::get32(std::uint8_t g, std::uint8_t p) const {
    return (std::uint32_t{get(g, p)} << 24) | get24(g, static_cast<std::uint8_t>(p + 1));
}

std::size_t PropertyStore::group_size(std::uint8_t group) const {
    const auto it = groups_.find(group);
    return it == groups_.end() ? 0 : it->second.size();
}

}  // namespace sim::si4438
