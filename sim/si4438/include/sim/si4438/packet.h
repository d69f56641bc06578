/// The packet handler's field layout and CRC engine, shared by transmit and
/// receive. Part of the chip model (`sim::Si4438`), not for the bus side.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim::si4438 {

/// One of the five packet fields (PKT_FIELD_n_* or PKT_RX_FIELD_n_*).
struct Field {
    unsigned length = 0;      ///< bytes; the maximum for the variable field
    std::uint8_t config = 0;  ///< PKT_FIELD_n_CONFIG (whitening etc., not modelled)
    std::uint8_t crc = 0;     ///< PKT_FIELD_n_CRC_CONFIG
};

constexpr std::uint8_t kCrcStart = 0x80;
constexpr std::uint8_t kCrcSend = 0x20;
constexpr std::uint8_t kCrcCheck = 0x08;
constexpr std::uint8_t kCrcEnable = 0x02;

/// What the packet properties say about the layout.
struct Layout {
    std::array<Field, 5> fields{};
    unsigned variable_field = 0;  ///< 1..5; 0 = fixed length packet
    unsigned length_source = 0;   ///< field holding the length
    unsigned length_size = 1;     ///< 1 or 2 bytes
    bool length_big_endian = true;
    bool length_in_fifo = false;
    int length_adjust = 0;
};

/// The CRC selected by PKT_CRC_CONFIG and PKT_CONFIG1, computed MSB first.
class Crc {
  public:
    Crc(std::uint8_t crc_config, std::uint8_t pkt_config1);
    void reset() { value_ = seed_; }
    void feed(std::uint8_t byte);
    [[nodiscard]] bool enabled() const { return width_ != 0; }
    /// The CRC bytes as they go on the air.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const;

  private:
    unsigned width_ = 0;
    std::uint32_t poly_ = 0;
    std::uint32_t seed_ = 0;
    std::uint32_t value_ = 0;
    bool invert_ = false;
    bool msb_first_ = true;
};

/// Receive: the bytes after the sync word through the packet handler.
struct RxResult {
    bool valid = false;              ///< the length fits the variable field
    bool crc_ok = true;              ///< every checked CRC matched
    unsigned length = 0;             ///< the variable field's length (PACKET_INFO)
    std::vector<std::uint8_t> fifo;  ///< what goes into the RX FIFO
};

/// Transmit: take the packet out of the TX FIFO (front first), each field at
/// its configured length (a zero-length field ends the packet), with the CRC
/// after every field that sends it, and lay it out for the air.
struct TxResult {
    std::vector<std::uint8_t> air;
    bool underflow = false;  ///< the FIFO ran out; zeros were sent
};

TxResult build_tx(const Layout &l, const Crc &crc_proto, std::vector<std::uint8_t> &fifo);

/// The layout START_TX / START_RX use when given a non-zero length: `len`
/// bytes as one field under field 1's settings, without the packet handler's
/// field features (no CRC sent or checked, no length field).
Layout single_field(const Layout &l, unsigned len);

/// Receive: bytes the frame lacks are what the demodulator makes of the
/// noise after it (the chip cannot tell where a frame ended).
RxResult parse_rx(const Layout &l, const Crc &crc_proto, const std::vector<std::uint8_t> &air);

/// The bytes after the sync word that parse_rx takes as a good packet with
/// this payload in the variable field: the length field holding its size
/// (less the length adjust), other fixed fields zero, the CRC after every
/// field that checks or sends it.
std::vector<std::uint8_t> packet_for(const Layout &l, const Crc &crc_proto,
                                     const std::vector<std::uint8_t> &payload);

}  // namespace sim::si4438
