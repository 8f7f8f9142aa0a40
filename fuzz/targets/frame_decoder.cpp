// The frame decoder of the framed TCP stream, fed the bytes in pieces as a
// socket would hand them over.
//
// Input: byte 0 picks the codec's limit (bit 0: the default 64 MiB, else a
// small limit from byte 1) and byte 2 seeds the piece sizes; the rest is the
// stream. Checks: the frames do not depend on how the bytes were split; the
// only error is IO "Too big packet", exactly when a header announces more than
// the limit; the frames re-encode to a stream that decodes to the same frames.
#include "support/fuzz_support.h"

#include "stream/bytes_codec.h"

#include <boost/asio/buffer.hpp>

#include <cstring>
#include <vector>

using kalvero_fuzz::check;
using qrt_common::Bytes;
using qrt_common::BytesCodec;

namespace {

struct Outcome {
    std::vector<Bytes> frames;
    bool too_big = false;
};

void append(boost::beast::flat_buffer& buffer, const std::uint8_t* data, std::size_t n) {
    auto space = buffer.prepare(n);
    if (n != 0) std::memcpy(space.data(), data, n);
    buffer.commit(n);
}

// Decodes every whole frame after each piece, as the stream does after each read.
// A seed of 0 hands the whole stream over at once.
Outcome decode_in_pieces(std::size_t limit, std::span<const std::uint8_t> stream, std::uint32_t seed) {
    const bool whole = seed == 0;
    BytesCodec codec(limit);
    boost::beast::flat_buffer buffer;
    Outcome out;
    std::size_t at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = whole ? stream.size() : 1 + (seed >> 16) % 17;
        const std::size_t n = std::min(piece, stream.size() - at);
        append(buffer, stream.data() + at, n);
        at += n;
        for (;;) {
            auto r = codec.decode(buffer);
            if (!r) {
                check(r.error().kind() == qrt_common::CommonError::Kind::IO, "decode error is not IO");
                check(r.error().to_string() == "Too big packet", "unexpected decode error text");
                out.too_big = true;
                return out;
            }
            if (!*r) break;
            check((*r)->size() <= limit, "frame longer than the limit");
            out.frames.push_back(std::move(**r));
        }
    }
    return out;
}

// The frames and the error that the format itself gives for the stream.
Outcome reference(std::size_t limit, std::span<const std::uint8_t> stream) {
    Outcome out;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t header_len = (stream[at] & 3u) + 1;
        if (stream.size() - at < header_len) break;
        std::uint32_t h = 0;
        for (std::size_t i = 0; i < header_len; ++i) h |= std::uint32_t(stream[at + i]) << (8 * i);
        const std::size_t n = h >> 2;
        if (n > limit) {
            out.too_big = true;
            break;
        }
        if (stream.size() - at - header_len < n) break;
        out.frames.emplace_back(stream.begin() + at + header_len, stream.begin() + at + header_len + n);
        at += header_len + n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t limit = (data[0] & 1) ? BytesCodec::default_max_packet_bytes : data[1];
    const std::uint32_t seed = data[2];
    const std::span<const std::uint8_t> stream(data + 3, size - 3);

    const Outcome whole = decode_in_pieces(limit, stream, 0);
    const Outcome pieces = decode_in_pieces(limit, stream, seed | 1);
    const Outcome expected = reference(limit, stream);
    check(whole.frames == expected.frames && whole.too_big == expected.too_big, "frames differ from the format");
    check(pieces.frames == expected.frames && pieces.too_big == expected.too_big, "frames depend on the split");

    BytesCodec codec(limit);
    boost::beast::flat_buffer encoded;
    for (const auto& frame : whole.frames) check(codec.encode(frame, encoded).has_value(), "encode failed");
    const auto* p = static_cast<const std::uint8_t*>(encoded.data().data());
    const Outcome again = decode_in_pieces(limit, std::span(p, encoded.size()), seed | 1);
    check(!again.too_big && again.frames == whole.frames, "re-encoded frames decode differently");
    return 0;
}
