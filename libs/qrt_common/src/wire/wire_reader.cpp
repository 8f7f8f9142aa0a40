#include "wire/wire_reader.h"

#include <cstring>

namespace qrt_common {

WireReader::WireReader(std::span<const std::uint8_t> input, int recursion_limit)
    : data_(input.data()), size_(input.size()), recursion_limit_(recursion_limit) {}

bool WireReader::fail(DecodeErrorKind kind, std::int64_t value) {
    if (!error_) error_ = DecodeError{kind, value};
    return false;
}

// Bytes that may still be read: up to the current limit, and never past the
// input (a limit taken from a length prefix may point beyond it).
std::size_t WireReader::until_end() const {
    std::size_t end = limit_ < size_ ? limit_ : size_;
    return end - pos_;
}

bool WireReader::read_tag(std::uint32_t& tag, bool& at_end) {
    at_end = false;
    if (pos_ == limit_ || (limit_ == no_limit && pos_ == size_)) {
        at_end = true;
        return true;
    }
    std::uint64_t value = 0;
    if (!read_varint(value)) return false;
    if (value > UINT32_MAX) return fail(DecodeErrorKind::incorrect_varint);
    tag = static_cast<std::uint32_t>(value);
    return true;
}

bool WireReader::read_varint(std::uint64_t& value) {
    // A 64-bit value takes at most 10 bytes; bits past the 64th are dropped.
    constexpr int max_varint_bytes = 10;
    std::size_t available = until_end();
    std::uint64_t result = 0;
    for (int i = 0; i < max_varint_bytes; ++i) {
        if (static_cast<std::size_t>(i) >= available) return fail(DecodeErrorKind::unexpected_eof);
        std::uint8_t byte = data_[pos_ + i];
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            pos_ += i + 1;
            value = result;
            return true;
        }
    }
    return fail(DecodeErrorKind::incorrect_varint);
}

bool WireReader::read_fixed32(std::uint32_t& value) {
    if (until_end() < 4) return fail(DecodeErrorKind::unexpected_eof);
    value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | data_[pos_ + i];
    pos_ += 4;
    return true;
}

bool WireReader::read_fixed64(std::uint64_t& value) {
    if (until_end() < 8) return fail(DecodeErrorKind::unexpected_eof);
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | data_[pos_ + i];
    pos_ += 8;
    return true;
}

// The length of a string, bytes or unknown payload: past the enclosing
// message's end it is a truncated message, past the input's end an early EOF.
bool WireReader::read_length(std::size_t& length) {
    std::uint64_t declared = 0;
    if (!read_varint(declared)) return false;
    if (limit_ != no_limit && declared > limit_ - pos_) {
        return fail(DecodeErrorKind::truncated_message);
    }
    if (declared > size_ - pos_) return fail(DecodeErrorKind::unexpected_eof);
    length = static_cast<std::size_t>(declared);
    return true;
}

bool WireReader::read_length_delimited(std::string& payload) {
    std::size_t length = 0;
    if (!read_length(length)) return false;
    payload.assign(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return true;
}

bool WireReader::skip_length_delimited() {
    std::size_t length = 0;
    if (!read_length(length)) return false;
    pos_ += length;
    return true;
}

bool WireReader::enter_message(std::size_t& saved) {
    if (depth_ >= recursion_limit_) return fail(DecodeErrorKind::over_recursion_limit);
    std::uint64_t declared = 0;
    if (!read_varint(declared)) return false;
    if (limit_ != no_limit && declared > limit_ - pos_) {
        return fail(DecodeErrorKind::limit_overflow);
    }
    // Without an enclosing limit a length may run past the input; the nested
    // read then ends in an early EOF. Keep the new limit below no_limit.
    std::size_t room = no_limit - 1 - pos_;
    saved = limit_;
    limit_ = pos_ + (declared < room ? static_cast<std::size_t>(declared) : room);
    ++depth_;
    return true;
}

void WireReader::leave_message(std::size_t saved) {
    limit_ = saved;
    --depth_;
}

bool WireReader::enter_group() {
    if (depth_ >= recursion_limit_) return fail(DecodeErrorKind::over_recursion_limit);
    ++depth_;
    return true;
}

void WireReader::leave_group() { --depth_; }

}  // namespace qrt_common
