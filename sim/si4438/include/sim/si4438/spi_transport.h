/// The chip's SPI side: NSEL frames with their byte log, the shift register
/// that lags a bit when clocked past the chip's limit, and the command
/// buffer a CTS poll (READ_CMD_BUFF) reads: CTS, then the last command's
/// reply from its first byte. Part of the chip model (`sim::Si4438`); what a
/// byte means is the chip's business, this unit only moves bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/kernel.h"

namespace sim::si4438 {

/// One NSEL frame as the chip saw it.
struct SpiTransaction {
    Time start, end;
    std::vector<std::uint8_t> mosi, miso;
};

class SpiFrames {
  public:
    /// Frames kept; past this the older half is dropped (0 = none kept).
    explicit SpiFrames(std::size_t log_limit) : log_limit_(log_limit) {}

    /// NSEL fell: a new frame.
    void open(Time now);
    /// NSEL rose: the frame ends and is logged; false if none was open.
    bool close(Time now);
    [[nodiscard]] bool in_frame() const { return in_frame_; }
    /// The frame being clocked (or the last one, once closed).
    [[nodiscard]] const SpiTransaction &current() const { return cur_; }

    /// One byte from the master: what the chip's shift register takes in.
    /// Clocked too fast, every bit lands one place late: the previous byte's
    /// last bit comes first (model choice: a deterministic garbling).
    std::uint8_t take_in(std::uint8_t mosi_on_wire, bool too_fast);
    /// The chip's answer to that byte as the master reads it: one place
    /// early when clocked too fast.
    std::uint8_t put_out(std::uint8_t miso, bool too_fast);

    [[nodiscard]] const std::vector<SpiTransaction> &log() const { return log_; }
    void clear_log() { log_.clear(); }

  private:
    std::size_t log_limit_;
    bool in_frame_ = false;
    bool last_bit_ = true;  ///< last MOSI bit, shifted in late by a too fast clock
    SpiTransaction cur_;
    std::vector<SpiTransaction> log_;
};

/// CTS and the reply of the last command.
class CommandBuffer {
  public:
    /// A command was taken: its reply, and the number of polls after which
    /// CTS shows (0 or 1: the first).
    void accept(unsigned polls_needed);
    void set_reply(std::vector<std::uint8_t> reply) { reply_ = std::move(reply); }
    void clear_reply() { reply_.clear(); }
    /// A new frame: the reply reads from its first byte again.
    void open_frame();
    /// READ_CMD_BUFF's second byte: counts as a poll; 0xFF (and the reply
    /// follows) when the chip is ready and the polls needed are done, else 0x00.
    std::uint8_t poll(bool chip_ready);
    /// The next reply byte of a frame whose poll read ready; 0x00 past the
    /// reply or after a busy poll.
    std::uint8_t reply_byte();
    /// What a poll would read now without counting as one.
    [[nodiscard]] bool would_show(bool chip_ready) const;
    /// The reply byte a frame whose poll read ready would read next, without
    /// taking it.
    [[nodiscard]] std::uint8_t peek_reply_byte() const;
    /// Reset and POWER_UP: no reply, no polls owed.
    void reset();

  private:
    std::vector<std::uint8_t> reply_;
    std::size_t reply_pos_ = 0;
    bool ready_in_frame_ = false;
    unsigned polls_since_cmd_ = 0;
    unsigned polls_needed_ = 0;
};

}  // namespace sim::si4438
