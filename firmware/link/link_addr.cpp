// The short address: pure arithmetic on the unique ID, apart from the rest
// of the link so that host tools can check it against the simulator's IDs.
#include "link.h"

// FNV-1a with the offset basis 0x811C9DCA (the standard one plus 5), folded
// to 8 bits. Eight bits cannot tell every possible ID apart: with n boards of
// arbitrary IDs two share an address with a chance of about n(n-1)/508. This
// basis gives the 26 boards the simulator names (A to Z, their IDs from
// sim::board::unique_id_for) 26 different addresses, which a system test
// checks; the standard basis already repeats one among the first eight.
std::uint8_t link_short_addr(const std::uint32_t uid[3]) {
    std::uint32_t h = 0x811C9DCAU;
    for (int w = 0; w < 3; ++w) {
        for (int b = 0; b < 4; ++b) {
            h = (h ^ ((uid[w] >> (8 * b)) & 0xFFU)) * 0x01000193U;
        }
    }
    auto a = static_cast<std::uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
    if (a == 0x00) {
        a = 0x01;
    } else if (a == 0xFF) {
        a = 0xFE;
    }
    return a;
}
