/*
 * Records SPI frames byte by byte, with one-bit lag when asked, and gates command replies behind a
 * ready poll. A frame runs from open through take_in and put_out to close. A reply can be read
 * only after poll has succeeded in the same frame, since open_frame withdraws readiness and
 * rewinds the reply.
 */
#include "sim/si4438/spi_transport.h"

#include <utility>

namespace sim::si4438 {

void SpiFrames::open(Time now) {
    cur_ = SpiTransaction{now, now, {}, {}};
    in_frame_ = true;
    last_bit_ = false;
}

bool SpiFrames::close(Time now) {
    if (!in_frame_) {
        return false;
    }
    in_frame_ = false;
    cur_.end = now;
    if (log_limit_ != 0) {
        if (log_.size() >= log_limit_) {
            // Drops the older half at once: with a limit of 8, the 4 newest stay.
            log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_.size() / 2));
        }
        log_.push_back(cur_);
    }
    return true;
}

std::uint8_t SpiFrames::take_in(std::uint8_t mosi_on_wire, bool too_fast) {
    std::uint8_t mosi = mosi_on_wire;
    if (too_fast) {
        // The previous wire byte's last bit leads: 0x01 then 0x80 gives 0xC0.
        mosi = static_cast<std::uint8_t>((last_bit_ ? 0x80U : 0U) | (mosi_on_wire >> 1U));
    }
    last_bit_ = (mosi_on_wire & 1U) != 0;
    cur_.mosi.push_back(mosi);
    return mosi;
}

std::uint8_t SpiFrames::put_out(std::uint8_t miso, bool too_fast) {
    if (too_fast) {
        miso = static_cast<std::uint8_t>((miso << 1U) | 1U);
    }
    cur_.miso.push_back(miso);
    return miso;
}

void CommandBuffer::accept(unsigned polls_needed) {
    polls_since_cmd_ = 0;
    polls_needed_ = polls_needed;
}

void CommandBuffer::open_frame() {
    reply_pos_ = 0;
    ready_in_frame_ = false;
}

std::uint8_t CommandBuffer::poll(bool chip_ready) {
    ++polls_since_cmd_;
    ready_in_frame_ = chip_ready && polls_since_cmd_ >= polls_needed_;
    if (ready_in_frame_) {
        // Once met, the poll count no longer delays later polls; only chip_ready does.
        polls_needed_ = 0;
    }
    return ready_in_frame_ ? 0xFF : 0x00;
}

std::uint8_t CommandBuffer::reply_byte() {
    if (!ready_in_frame_) {
        return 0x00;
    }
    const std::uint8_t b = reply_pos_ < reply_.size() ? reply_[reply_pos_] : 0x00;
    ++reply_pos_;
    return b;
}

std::uint8_t CommandBuffer::peek_reply_byte() const {
    if (!ready_in_frame_) {
        return 0x00;
    }
    return reply_pos_ < reply_.size() ? reply_[reply_pos_] : 0x00;
}

bool CommandBuffer::would_show(bool chip_ready) const {
    // The +1 counts the poll not yet made, so this matches what poll would return next.
    return chip_ready && polls_since_cmd_ + 1 >= polls_needed_;
}

void CommandBuffer::reset() {
    reply_.clear();
    polls_since_cmd_ = polls_needed_ = 0;
}

}  // namespace sim::si4438
