/// Test helper that speaks the Si4438 protocol as a driver would: NSEL
/// frames with a byte every 0.8 us (a 10 MHz SPI clock), CTS polling with
/// virtual time passing between attempts, FIFO frames without CTS, and the
/// configuration lists the firmware loads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "sim/kernel.h"
#include "sim/si4438.h"
#include "../support/crc16.h"

namespace chiptest {

using Bytes = std::vector<std::uint8_t>;

using testsupport::crc16_8005;

/// The bytes after the sync word for a payload, as the firmware's packet
/// configuration lays them out: length, payload, CRC over both.
inline Bytes air_packet(const Bytes &payload) {
    Bytes out{static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    const std::uint16_t c = crc16_8005(out);
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

class ChipHost {
  public:
    static constexpr sim::Time kByteTime = 800;      ///< one SPI byte
    static constexpr double kSckHz = 10e6;           ///< the clock those bytes run at
    static constexpr sim::Time kGap = 1 * sim::kUs;  ///< between frames

    ChipHost(sim::Kernel &k, sim::Si4438 &chip) : k_(k), chip_(chip) {}

    /// One NSEL frame; returns what came back on MISO.
    Bytes frame(const Bytes &mosi) {
        k_.advance_by(kGap);
        chip_.set_nsel(false);
        Bytes miso;
        for (const std::uint8_t b : mosi) {
            k_.advance_by(kByteTime);
            miso.push_back(chip_.exchange(b, kSckHz));
        }
        chip_.set_nsel(true);
        return miso;
    }

    /// READ_CMD_BUFF until CTS; reads `reply_len` bytes in the CTS frame.
    /// Returns false if the chip never answered within `max_polls`.
    bool read_reply(Bytes &reply, std::size_t reply_len, unsigned max_polls = 10000) {
        for (unsigned i = 0; i < max_polls; ++i) {
            Bytes mosi(2 + reply_len, 0x00);
            mosi[0] = 0x44;
            const Bytes miso = frame(mosi);
            ++polls_;
            if (miso[1] == 0xFF) {
                reply.assign(miso.begin() + 2, miso.end());
                return true;
            }
        }
        return false;
    }

    bool wait_cts(unsigned max_polls = 10000) {
        Bytes r;
        return read_reply(r, 0, max_polls);
    }

    /// CTS, the command frame, then its reply (the transport's command with reply).
    Bytes cmd(const Bytes &c, std::size_t reply_len = 0) {
        if (!wait_cts()) {
            throw std::runtime_error("no CTS before command");
        }
        frame(c);
        Bytes r;
        if (!read_reply(r, reply_len)) {
            throw std::runtime_error("no CTS after command");
        }
        return r;
    }

    void set_property(std::uint8_t group, std::uint8_t start, const Bytes &values) {
        Bytes c{0x11, group, static_cast<std::uint8_t>(values.size()), start};
        c.insert(c.end(), values.begin(), values.end());
        cmd(c);
    }

    /// Field 2's CRC or field configuration on both sides of the field split
    /// (PKT_FIELD_2_* for transmit, PKT_RX_FIELD_2_* for receive), as the
    /// start-up list keeps them alike.
    void set_field2_crc(std::uint8_t v) {
        set_property(0x12, 0x14, {v});
        set_property(0x12, 0x28, {v});
    }
    void set_field2_config(std::uint8_t v) {
        set_property(0x12, 0x13, {v});
        set_property(0x12, 0x27, {v});
    }

    Bytes get_property(std::uint8_t group, std::uint8_t start, std::uint8_t n) {
        return cmd({0x12, group, n, start}, n);
    }

    /// GET_INT_STATUS with the three clear masks; the 8 reply bytes.
    Bytes int_status(std::uint8_t ph = 0, std::uint8_t modem = 0, std::uint8_t chip = 0) {
        return cmd({0x20, ph, modem, chip}, 8);
    }

    void write_tx_fifo(const Bytes &data) {
        Bytes f{0x66};
        f.insert(f.end(), data.begin(), data.end());
        frame(f);
    }

    Bytes read_rx_fifo(std::size_t n) {
        Bytes f(1 + n, 0x00);
        f[0] = 0x77;
        const Bytes miso = frame(f);
        return Bytes(miso.begin() + 1, miso.end());
    }

    /// FIFO_INFO: {RX_FIFO_COUNT, TX_FIFO_SPACE}.
    Bytes fifo_info(std::uint8_t reset = 0) { return cmd({0x15, reset}, 2); }

    /// How long the driver waits after SDN falls (the start-up article's
    /// 14 ms and a margin): a CTS poll cannot tell a chip still in its
    /// power-on reset, whose MISO floats up to 0xFF, from a ready one.
    static constexpr sim::Time kResetWait = 15 * sim::kMs;

    /// The SDN pulse and the wait for the chip to come out of reset.
    void reset() {
        chip_.set_sdn(true);
        k_.advance_by(20 * sim::kUs);
        chip_.set_sdn(false);
        k_.advance_by(kResetWait);
    }

    /// Reset, POWER_UP for a 30 MHz crystal, wait for CTS.
    void power_up() {
        reset();
        frame({0x02, 0x01, 0x00, 0x01, 0xC9, 0xC3, 0x80});
        if (!wait_cts(100000)) {
            throw std::runtime_error("POWER_UP never finished");
        }
    }

    /// Load a configuration list (length-prefixed commands, 0 ends it).
    void load(const Bytes &list) {
        std::size_t i = 0;
        while (i < list.size() && list[i] != 0) {
            const std::size_t len = list[i];
            const Bytes c(list.begin() + static_cast<std::ptrdiff_t>(i + 1),
                          list.begin() + static_cast<std::ptrdiff_t>(i + 1 + len));
            if (c[0] == 0x02) {
                frame(c);
                if (!wait_cts(100000)) {
                    throw std::runtime_error("POWER_UP never finished");
                }
            } else {
                cmd(c);
            }
            i += 1 + len;
        }
    }

    /// Run virtual time until `pred` holds or `limit` passes; true if it held.
    template <typename Pred>
    bool run_until(Pred pred, sim::Time limit) {
        const sim::Time end = k_.now() + limit;
        while (!pred()) {
            if (k_.now() >= end) {
                return false;
            }
            k_.advance_to(std::min(end, k_.now() + 10 * sim::kUs));
        }
        return true;
    }

    /// Reset, then the whole start-up list (POWER_UP first).
    void configure(const Bytes &startup) {
        reset();
        load(startup);
        int_status();
    }

    /// Carrier: FREQ_CONTROL INTE and FRAC as the driver writes them.
    void set_frequency(double hz) {
        const double temp = hz / 7'500'000.0;
        const auto inte = static_cast<std::uint8_t>(temp);
        const auto frac = static_cast<std::uint32_t>((temp - inte + 1.0) * 524288.0);
        set_property(
            0x40, 0x00,
            {static_cast<std::uint8_t>(inte - 1), static_cast<std::uint8_t>((frac >> 16) & 0x0F),
             static_cast<std::uint8_t>(frac >> 8), static_cast<std::uint8_t>(frac), 0x88, 0x89,
             0x20, 0xFE});
    }

    /// Arm the receiver as the driver does: the variable field's maximum
    /// back to 63, FIFO reset, START_RX with next states 0 / READY / READY
    /// (or another state after an invalid packet).
    void start_rx(std::uint8_t invalid_next = 0x03) {
        set_property(0x12, 0x11, {0x00, 0x3F});
        int_status();
        fifo_info(0x02);
        cmd({0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, invalid_next});
    }

    /// Queue a packet (length byte + payload), the payload's length into
    /// PKT_FIELD_2_LENGTH, and START_TX with TX_LEN 0 (the field layout).
    void send(const Bytes &payload) {
        cmd({0x34, 0x03});
        fifo_info(0x01);
        Bytes f{static_cast<std::uint8_t>(payload.size())};
        f.insert(f.end(), payload.begin(), payload.end());
        write_tx_fifo(f);
        set_property(0x12, 0x11, {0x00, static_cast<std::uint8_t>(payload.size())});
        cmd({0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    }

    /// The same bytes with START_TX's TX_LEN = length byte + payload: one
    /// plain field, no CRC.
    void send_tx_len(const Bytes &payload) {
        cmd({0x34, 0x03});
        fifo_info(0x01);
        Bytes f{static_cast<std::uint8_t>(payload.size())};
        f.insert(f.end(), payload.begin(), payload.end());
        write_tx_fifo(f);
        cmd({0x31, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(f.size()), 0x00, 0x00});
    }

    [[nodiscard]] unsigned polls() const { return polls_; }

  private:
    sim::Kernel &k_;
    sim::Si4438 &chip_;
    unsigned polls_ = 0;
};

}  // namespace chiptest
