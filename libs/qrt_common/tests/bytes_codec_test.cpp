#include "stream/bytes_codec.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

namespace qrt_common {
namespace {

using boost::beast::flat_buffer;

void put(flat_buffer& b, const Bytes& bytes) {
    auto space = b.prepare(bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    b.commit(bytes.size());
}

Bytes contents(const flat_buffer& b) {
    const auto* p = static_cast<const std::uint8_t*>(b.data().data());
    return Bytes(p, p + b.size());
}

Bytes two_byte_header(std::uint32_t n) {
    const std::uint32_t h = (n << 2) | 1u;
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

TEST(BytesCodec, EncoderPicksTheShortestHeaderAndDecoderReadsItBack) {
    struct Case {
        std::size_t payload;
        Bytes header;
    };
    const Case cases[] = {
        {0, {0x00}},
        {63, {0xFC}},
        {64, {0x01, 0x01}},
        {0x3FFF, {0xFD, 0xFF}},
        {0x4000, {0x02, 0x00, 0x01}},
        {0x3FFFFF, {0xFE, 0xFF, 0xFF}},
        {0x400000, {0x03, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        BytesCodec codec(0x400000);
        const Bytes payload = pattern(c.payload);
        flat_buffer wire;
        ASSERT_TRUE(codec.encode(payload, wire));
        const Bytes written = contents(wire);
        ASSERT_EQ(written.size(), c.header.size() + c.payload);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + c.header.size()), c.header);

        auto frame = codec.decode(wire);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(frame->has_value());
        EXPECT_EQ(**frame, payload);
        EXPECT_EQ(wire.size(), 0u);
    }
}

TEST(BytesCodec, DecoderWaitsForWholeFramesAndAcceptsLongHeaders) {
    BytesCodec codec;
    flat_buffer in;
    // A 4-byte header for a 5-byte payload, delivered in pieces, then two
    // frames in one read.
    const std::uint32_t h = (5u << 2) | 3u;
    put(in, {static_cast<std::uint8_t>(h)});
    auto r = codec.decode(in);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(in.size(), 1u);  // an incomplete header is not consumed

    put(in, {static_cast<std::uint8_t>(h >> 8), 0, 0, 'h', 'e'});
    r = codec.decode(in);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());

    put(in, {'l', 'l', 'o', 0x08, 'a', 'b', 0x00});
    r = codec.decode(in);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    r = codec.decode(in);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, (Bytes{'a', 'b'}));
    r = codec.decode(in);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_TRUE((*r)->empty());
    r = codec.decode(in);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

TEST(BytesCodec, HeaderOverTheMaximumIsRefusedWithoutConsuming) {
    BytesCodec codec(100);
    flat_buffer in;
    put(in, two_byte_header(101));
    auto r = codec.decode(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CommonError::Kind::IO);
    EXPECT_EQ(r.error().to_string(), "Too big packet");
    EXPECT_EQ(in.size(), 2u);

    flat_buffer exact;
    put(exact, two_byte_header(100));
    put(exact, pattern(100));
    r = codec.decode(exact);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, pattern(100));

    // The largest header value there is, against a maximum one below it.
    BytesCodec almost(BytesCodec::max_frame_payload_bytes - 1);
    flat_buffer largest;
    put(largest, {0xFF, 0xFF, 0xFF, 0xFF});
    r = almost.decode(largest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Too big packet");
}

TEST(BytesCodec, PayloadTooLongForAnyHeaderIsRefused) {
    // Address space only: the encoder must refuse before reading a byte.
    const std::size_t size = BytesCodec::max_frame_payload_bytes + 1;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    BytesCodec codec;
    flat_buffer out;
    auto r = codec.encode(std::span(static_cast<const std::uint8_t*>(p), size), out);
    ::munmap(p, size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CommonError::Kind::IO);
    EXPECT_EQ(r.error().to_string(), "Overflow");
    EXPECT_EQ(out.size(), 0u);
}

TEST(BytesCodec, RawModeHasNoHeaders) {
    BytesCodec codec(BytesCodec::default_max_packet_bytes, true);
    flat_buffer wire;
    ASSERT_TRUE(codec.encode(Bytes{0xFF, 1, 2}, wire));
    EXPECT_EQ(contents(wire), (Bytes{0xFF, 1, 2}));
    put(wire, {3});
    auto r = codec.decode(wire);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, (Bytes{0xFF, 1, 2, 3}));
    r = codec.decode(wire);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace qrt_common
