// Length-prefixed framing for byte streams.
//
// Each frame is a header of 1 to 4 bytes followed by its payload. The header is
// a little-endian number H; its two low bits give the header length minus one
// and H >> 2 is the payload length. The encoder always picks the shortest header.
// The codec only works on buffers; the stream that owns it does the socket I/O.
// Not thread-safe: one codec belongs to one stream.
#pragma once

#include "common_error.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qrt_common {

using Bytes = std::vector<std::uint8_t>;

class BytesCodec {
public:
    // The largest payload that a 4-byte header can describe.
    static constexpr std::size_t max_frame_payload_bytes = 0x3FFFFFFF;
    // What a codec accepts unless told otherwise. The decoder reserves room for
    // an announced payload before it arrives, so this bounds what one forged
    // header can make us allocate; it matches the WebSocket message limit.
    static constexpr std::size_t default_max_packet_bytes = 64 * 1024 * 1024;

    explicit BytesCodec(std::size_t max_packet_bytes = default_max_packet_bytes, bool raw = false)
        : max_packet_bytes_(max_packet_bytes), raw_(raw) {}

    // Takes one frame off the front of `input`, or gives nullopt when `input`
    // does not yet hold a whole one (nothing of an incomplete header is
    // consumed). A header announcing more than the maximum fails with IO
    // "Too big packet" and consumes nothing. Call again after every frame.
    Result<std::optional<Bytes>> decode(boost::beast::flat_buffer& input);

    // Appends the header and `payload` to `output`. A payload too long for any
    // header fails with IO "Overflow" and appends nothing.
    Result<void> encode(std::span<const std::uint8_t> payload, boost::beast::flat_buffer& output);

    std::size_t max_packet_bytes() const { return max_packet_bytes_; }

private:
    std::size_t max_packet_bytes_;
    bool raw_;
    // Length of the payload whose header has been consumed; nullopt while
    // waiting for a header.
    std::optional<std::size_t> pending_payload_;
};

}  // namespace qrt_common
