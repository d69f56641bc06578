/*
 * Converts between FIFO bytes, payloads and the bytes on the air, walking up to five configured
 * fields in order. build_tx() consumes the TX FIFO, parse_rx() turns a received frame into RX FIFO
 * bytes, and packet_for() wraps a payload in the variable field. Each works on its own copy of the
 * CRC it is given, which runs on across fields until one of them restarts it.
 */
#include "sim/si4438/packet.h"

#include <algorithm>

namespace sim::si4438 {

namespace {

struct Polynomial {
    unsigned width;
    std::uint32_t poly;
};

// PKT_CRC_CONFIG bits 3:0 select the polynomial.
constexpr std::array<Polynomial, 9> kPolynomials{{
    {0, 0},            // 0: no CRC
    {8, 0x07},         // 1: ITU-T CRC-8
    {16, 0x5B93},      // 2: IEC-16
    {16, 0x90D9},      // 3: Baicheva-16
    {16, 0x8005},      // 4: CRC-16 (IBM)
    {16, 0x1021},      // 5: CCITT-16
    {32, 0x741B8CD7},  // 6: Koopman
    {32, 0x04C11DB7},  // 7: IEEE 802.3
    {32, 0x1EDC6F41},  // 8: Castagnoli
}};

// The variable field's length as the length field of `len` bytes at `field`
// says it, after the length adjust (never below 0).
unsigned length_field_value(const Layout &l, const std::uint8_t *field, unsigned len) {
    // Bytes 01 2C give 300 high byte first and 11265 low byte first. With an adjust of -2, a value
    // of 12 becomes 10 and a value of 1 becomes 0.
    unsigned v = 0;
    for (unsigned i = 0; i < l.length_size && i < len; ++i) {
        const unsigned byte = field[i];
        v = l.length_big_endian || l.length_size == 1 ? (v << 8) | byte : v | (byte << (8 * i));
    }
    const int adj = static_cast<int>(v) + l.length_adjust;
    return adj < 0 ? 0U : static_cast<unsigned>(adj);
}

std::uint32_t mask_of(unsigned width) {
    // Shifting a 32-bit value by 32 is undefined, so the full width has its own case. Width 0
    // gives an empty mask.
    return width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
}

}  // namespace

Crc::Crc(std::uint8_t crc_config, std::uint8_t pkt_config1) {
    const unsigned sel = crc_config & 0x0F;
    // A selector beyond the table leaves width and polynomial at their initial values.
    if (sel < kPolynomials.size()) {
        width_ = kPolynomials[sel].width;
        poly_ = kPolynomials[sel].poly;
    }
    // The seed is all ones or zero and depends on width_, so it has to follow the table lookup.
    seed_ = (crc_config & 0x80) ? mask_of(width_) : 0;
    invert_ = (pkt_config1 & 0x04) != 0;
    msb_first_ = (pkt_config1 & 0x02) != 0;
    value_ = seed_;
}

void Crc::feed(std::uint8_t byte) {
    // Without this return the shifts below would use a width of 0 minus 1 or minus 8.
    if (width_ == 0) {
        return;
    }
    const std::uint32_t top = 1u << (width_ - 1);
    // The byte is lined up with the register's top bits and worked off highest bit first. With
    // CRC-8 and a value of 0, byte 0x01 reaches 0x80 after seven steps, and the eighth gives
    // 0x107.
    value_ ^= static_cast<std::uint32_t>(byte) << (width_ - 8);
    for (int i = 0; i < 8; ++i) {
        value_ = (value_ & top) ? ((value_ << 1) ^ poly_) : (value_ << 1);
    }
    // Bits shifted out above the width pile up during the loop without affecting the test of the
    // top bit, so one mask at the end is enough: 0x107 becomes 0x07.
    value_ &= mask_of(width_);
}

std::vector<std::uint8_t> Crc::bytes() const {
    std::vector<std::uint8_t> out;
    // The inversion touches only this copy, so feeding can go on afterwards. A 16-bit value of
    // 0x1234 comes out as 12 34 or, low byte first, as 34 12.
    const std::uint32_t v = (invert_ ? ~value_ : value_) & mask_of(width_);
    const unsigned n = width_ / 8;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned shift = msb_first_ ? 8 * (n - 1 - i) : 8 * i;
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return out;
}

TxResult build_tx(const Layout &l, const Crc &crc_proto, std::vector<std::uint8_t> &fifo) {
    TxResult r;
    Crc crc = crc_proto;
    std::size_t taken = 0;
    auto take = [&]() -> std::uint8_t {
        // An empty FIFO does not shorten the frame: zeros fill the rest and the underflow is
        // reported. `taken` stops at the FIFO's size, which keeps the erase below within range.
        if (taken >= fifo.size()) {
            r.underflow = true;
            return 0;
        }
        return fifo[taken++];
    };
    // On transmit every field goes out at its PKT_FIELD_n_LENGTH: the length
    // byte of a variable-length packet is plain field data from the host.
    for (unsigned n = 1; n <= 5; ++n) {
        const Field &fd = l.fields[n - 1];
        if (fd.length == 0) {
            break;  // a zero-length field ends the packet
        }
        if (fd.crc & kCrcStart) {
            crc.reset();
        }
        for (unsigned i = 0; i < fd.length; ++i) {
            const std::uint8_t b = take();
            r.air.push_back(b);
            if (fd.crc & kCrcEnable) {
                crc.feed(b);
            }
        }
        if ((fd.crc & kCrcSend) && crc.enabled()) {
            for (const std::uint8_t c : crc.bytes()) {
                r.air.push_back(c);
            }
        }
    }
    // Only bytes actually taken leave the caller's FIFO; anything beyond the packet stays for the
    // next one.
    fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(taken));
    return r;
}

Layout single_field(const Layout &l, unsigned len) {
    Layout one;
    one.fields[0].length = len;
    one.fields[0].config = l.fields[0].config;
    // Without CRC flags nothing is computed, sent or checked. Apart from field 1's config, no
    // setting of the given layout is carried over.
    one.fields[0].crc = 0;
    return one;
}

RxResult parse_rx(const Layout &l, const Crc &crc_proto, const std::vector<std::uint8_t> &air) {
    RxResult r;
    Crc crc = crc_proto;
    std::size_t pos = 0;
    // Past the frame's end: a fixed pseudo-random sequence seeded by the
    // frame (the same frame always meets the same noise).
    std::uint32_t noise = 2166136261u;
    for (const std::uint8_t b : air) {
        noise = (noise ^ b) * 16777619u;
    }
    auto next = [&]() -> std::uint8_t {
        // A frame that is too short does not stop the parse: the missing bytes are made up, and it
        // is left to the CRC check to notice.
        if (pos < air.size()) {
            return air[pos++];
        }
        ++pos;
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return static_cast<std::uint8_t>(noise >> 24);
    };
    bool have_length = false;
    unsigned var_len = 0;
    std::vector<std::uint8_t> field;
    for (unsigned n = 1; n <= 5; ++n) {
        const Field &fd = l.fields[n - 1];
        const bool is_var = n == l.variable_field;
        unsigned len = fd.length;
        if (is_var) {
            // The chip refuses a length it has no room for in the variable field.
            if (!have_length || var_len > fd.length) {
                // Leaves before `valid` is set, so callers must test that first: bytes of earlier
                // fields may already be in the result. The length field has to precede the
                // variable one. With room for 64, a length of 70 ends here, while 0 is accepted
                // and does not end the packet.
                return r;
            }
            len = var_len;
            r.length = var_len;
        } else if (len == 0) {
            break;  // a zero-length field ends the packet
        }
        if (fd.crc & kCrcStart) {
            crc.reset();
        }
        field.clear();
        for (unsigned i = 0; i < len; ++i) {
            const std::uint8_t b = next();
            field.push_back(b);
            if (fd.crc & kCrcEnable) {
                crc.feed(b);
            }
            const bool is_length_field = n == l.length_source;
            if (!is_length_field || l.length_in_fifo) {
                r.fifo.push_back(b);
            }
        }
        if (n == l.length_source && l.variable_field != 0) {
            var_len = length_field_value(l, field.data(), len);
            have_length = true;
        }
        if ((fd.crc & kCrcCheck) && crc.enabled()) {
            for (const std::uint8_t w : crc.bytes()) {
                // Each CRC byte is read even after a mismatch, so the next field starts at the
                // right place. A bad CRC only clears the flag, and the data is still returned.
                if (next() != w) {
                    r.crc_ok = false;
                }
            }
        }
    }
    if (l.variable_field == 0) {
        r.length = static_cast<unsigned>(r.fifo.size());
    }
    r.valid = true;
    return r;
}

std::vector<std::uint8_t> packet_for(const Layout &l, const Crc &crc_proto,
                                     const std::vector<std::uint8_t> &payload) {
    std::vector<std::uint8_t> out;
    Crc crc = crc_proto;
    for (unsigned n = 1; n <= 5; ++n) {
        const Field &fd = l.fields[n - 1];
        const bool is_var = n == l.variable_field;
        std::vector<std::uint8_t> field;
        if (is_var) {
            field = payload;
        } else if (fd.length == 0) {
            break;  // a zero-length field ends the packet
        } else {
            field.assign(fd.length, 0x00);
            if (n == l.length_source && l.variable_field != 0) {
                // The reverse of length_field_value(): with an adjust of -2, a payload of 10 bytes
                // is announced as 12, which the receiver turns back into 10.
                const int v = static_cast<int>(payload.size()) - l.length_adjust;
                const auto value = static_cast<unsigned>(std::max(v, 0));
                for (unsigned i = 0; i < l.length_size && i < fd.length; ++i) {
                    const unsigned shift = l.length_big_endian || l.length_size == 1
                                               ? 8 * (l.length_size - 1 - i)
                                               : 8 * i;
                    field[i] = static_cast<std::uint8_t>(value >> shift);
                }
            }
        }
        if (fd.crc & kCrcStart) {
            crc.reset();
        }
        for (const std::uint8_t b : field) {
            if (fd.crc & kCrcEnable) {
                crc.feed(b);
            }
            out.push_back(b);
        }
        // Either flag appends the CRC, because the layout may be the receive one, where a field is
        // marked for checking and not for sending.
        if ((fd.crc & (kCrcCheck | kCrcSend)) && crc.enabled()) {
            const std::vector<std::uint8_t> c = crc.bytes();
            out.insert(out.end(), c.begin(), c.end());
        }
    }
    return out;
}

}  // namespace sim::si4438
