#include "stream/bytes_codec.h"

#include <boost/asio/buffer.hpp>

#include <cstring>

namespace qrt_common {

namespace {

const std::uint8_t* bytes_of(const boost::beast::flat_buffer& b) {
    return static_cast<const std::uint8_t*>(b.data().data());
}

Bytes take_front(boost::beast::flat_buffer& input, std::size_t n) {
    const auto* p = bytes_of(input);
    Bytes frame(p, p + n);
    input.consume(n);
    return frame;
}

void append(boost::beast::flat_buffer& output, const void* data, std::size_t n) {
    auto space = output.prepare(n);
    if (n != 0) std::memcpy(space.data(), data, n);
    output.commit(n);
}

}  // namespace

Result<std::optional<Bytes>> BytesCodec::decode(boost::beast::flat_buffer& input) {
    if (raw_) {
        if (input.size() == 0) return std::optional<Bytes>();
        return std::optional<Bytes>(take_front(input, input.size()));
    }
    if (!pending_payload_) {
        if (input.size() == 0) return std::optional<Bytes>();
        const auto* p = bytes_of(input);
        const std::size_t header_len = (p[0] & 3u) + 1;
        if (input.size() < header_len) return std::optional<Bytes>();
        std::uint32_t h = 0;
        for (std::size_t i = 0; i < header_len; ++i) h |= std::uint32_t(p[i]) << (8 * i);
        const std::size_t n = h >> 2;
        if (n > max_packet_bytes_) return CommonError::io_message("Too big packet");
        input.consume(header_len);
        // Grow once for the whole payload rather than through many small reads;
        // `n` is bounded by the maximum checked above.
        input.reserve(input.size() + n);
        pending_payload_ = n;
    }
    if (input.size() < *pending_payload_) return std::optional<Bytes>();
    const std::size_t n = *pending_payload_;
    pending_payload_.reset();
    return std::optional<Bytes>(take_front(input, n));
}

Result<void> BytesCodec::encode(std::span<const std::uint8_t> payload, boost::beast::flat_buffer& output) {
    if (raw_) {
        append(output, payload.data(), payload.size());
        return {};
    }
    const std::size_t n = payload.size();
    if (n > max_frame_payload_bytes) return CommonError::io_message("Overflow");
    std::uint8_t header[4];
    std::size_t header_len;
    if (n <= 0x3F) {
        header_len = 1;
    } else if (n <= 0x3FFF) {
        header_len = 2;
    } else if (n <= 0x3FFFFF) {
        header_len = 3;
    } else {
        header_len = 4;
    }
    const std::uint32_t h = (static_cast<std::uint32_t>(n) << 2) | static_cast<std::uint32_t>(header_len - 1);
    for (std::size_t i = 0; i < header_len; ++i) header[i] = static_cast<std::uint8_t>(h >> (8 * i));
    output.reserve(output.size() + header_len + n);
    append(output, header, header_len);
    append(output, payload.data(), n);
    return {};
}

}  // namespace qrt_common
