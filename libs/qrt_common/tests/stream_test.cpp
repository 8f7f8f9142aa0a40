/*
 * Checks what FramedStream reports to its caller and what it puts on the wire, then the socket
 * helpers and the deadline arithmetic beneath it. A receive has three outcomes that the tests keep
 * apart: an error, a success without a frame for a clean end, and a frame, which may be empty.
 * Stream tests build connected pairs inside a coroutine and drive the far end by hand. The error
 * texts include the operating system's message and number, so these expectations hold for Linux.
 */
#include "stream_test_support.h"

namespace qrt_common {
namespace {

using namespace stream_test;

TEST(FramedStream, FramedTcpYieldsFramesAndReportsBrokenInput) {
    struct Case {
        const char* name;
        Bytes wire;
        std::vector<std::string> frames;
        std::optional<std::string> error;  // else a clean end
    };
    // The low two bits of the first byte give the header's length and the rest the payload's: 0x14
    // is 5 << 2, a one-byte header for five bytes, and 0x00 is an empty frame. In the next array
    // 0x28 promises ten bytes, but three follow.
    Bytes two_frames{0x14, 'h', 'e', 'l', 'l', 'o', 0x00};
    Bytes cut_short{0x28, 'a', 'b', 'c'};
    // two_byte_header(2000) encodes 8001 as the bytes 0x41 0x1F. The size exceeds the codec's
    // limit of 1024, so the header alone must cause the error, with no payload sent.
    const Case cases[] = {
        {"two frames, then the peer ends", two_frames, {"hello", ""}, std::nullopt},
        {"header over the maximum", two_byte_header(2000), {}, "Too big packet"},
        {"payload cut short", cut_short, {}, "bytes remaining on stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoThreads io;
        io.run([&]() -> asio::awaitable<void> {
            auto [ours, theirs] = co_await tcp_pair();
            // The input is a few bytes and fits the socket buffers, so this write completes
            // although nobody reads yet.
            co_await asio::async_write(theirs, asio::buffer(c.wire), use_awaitable);
            theirs.shutdown(tcp::socket::shutdown_send);
            auto stream = FramedStream::framed(std::move(ours), BytesCodec(1024));
            std::vector<std::string> frames;
            for (;;) {
                auto r = co_await stream.next();
                if (!r) {
                    EXPECT_EQ(r.error().kind(), CommonError::Kind::Common);
                    // An empty optional never equals a string, so an error in the case that
                    // expects a clean end fails here too.
                    EXPECT_EQ(c.error, r.error().to_string());
                    break;
                }
                // This tests for the absence of a frame, not for an empty one; the "" of the first
                // case passes on to the list.
                if (!*r) {
                    EXPECT_FALSE(c.error.has_value());
                    break;
                }
                frames.push_back(as_text(**r));
            }
            EXPECT_EQ(frames, c.frames);
        }());
    }
}

TEST(FramedStream, SendTracesTheMaskedMessageAndFramesTheEncoding) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    sink->set_pattern("%n|%l|%v");
    // The factory must be in place before the send creates its log line. A new spdlog logger
    // starts at level info, so trace has to be switched on or nothing is captured.
    set_logger_factory([sink](const std::string& target) {
        auto l = std::make_shared<spdlog::logger>(target, sink);
        l->set_level(spdlog::level::trace);
        return l;
    });
    IoThreads io;
    io.run([&]() -> asio::awaitable<void> {
        auto [ours, theirs] = co_await tcp_pair();
        auto stream = FramedStream::framed(std::move(ours), BytesCodec());
        qrt::RendezvousMessage message;
        message.mutable_punch_hole_response()->set_master_key("secret-token");
        EXPECT_TRUE(co_await stream.send(message));

        std::string expected = message.SerializeAsString();
        // One header byte is enough because the encoding is shorter than 64 bytes: its length fits
        // the six bits above the header's two length bits.
        std::vector<char> wire(1 + expected.size());
        co_await asio::async_read(theirs, asio::buffer(wire), use_awaitable);
        EXPECT_EQ(static_cast<std::uint8_t>(wire[0]), expected.size() << 2);
        // The wire carries the real key; masking applies to the log line alone.
        EXPECT_EQ(std::string(wire.begin() + 1, wire.end()), expected);
    }());
    // The sink refers to the local stream, so the factory is withdrawn before that stream goes and
    // later loggers don't write to it.
    set_logger_factory(nullptr);
    EXPECT_EQ(captured.str(),
              "qrt_common::debug|trace|--> {\n  \"punchHoleResponse\": {\n    \"masterKey\": \"MASKED\"\n  }\n}\n");
}

TEST(FramedStream, PeerAddressIsGivenOnlyWhenKnown) {
    IoThreads io(1);
    io.run([&]() -> asio::awaitable<void> {
        auto unknown = co_await ws_pair({});
        auto r = unknown.server.peer_addr();
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind(), CommonError::Kind::Common);
            EXPECT_EQ(r.error().to_string(), "Remote address not set");
        }
        StreamPeer peer;
        // The pair runs over a Unix socket, which has no TCP address to offer. The address can
        // therefore come only from the StreamPeer passed in.
        peer.peer_addr = tcp::endpoint(asio::ip::make_address("192.0.2.7"), 21118);
        auto known = co_await ws_pair({}, peer);
        auto addr = known.server.peer_addr();
        EXPECT_TRUE(addr && *addr == *peer.peer_addr);
    }());
}

TEST(SocketHelpers, OptionFailureNamesTheOsError) {
    // The descriptor is opened and closed again to get a number that is well formed but no longer
    // valid, which makes setting an option fail with error 9.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto r = set_reuse_port_and_addr(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CommonError::Kind::Common);
    EXPECT_EQ(r.error().to_string(), "Set sock option failed: Bad file descriptor (os error 9)");
}

TEST(SocketHelpers, ListenersShareAPortAndFailWithTheOsError) {
    IoThreads io(1);
    auto first = new_listener(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(first) << first.error().to_string();
    const auto addr = first->local_endpoint();
    // Port 0 let the kernel choose a port for the first listener. Binding the same one again works
    // only if both sockets have the reuse options set before they bind.
    auto second = new_listener(io.executor(), addr);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->local_endpoint(), addr);

    // The port really listens (the kernel hands the connection to either listener).
    tcp::socket client(io.context());
    boost::system::error_code connect_error;
    // The kernel completes the connection from the listen queue, so no accept call is needed.
    client.connect(addr, connect_error);
    EXPECT_FALSE(connect_error) << connect_error.message();

    auto v6 = new_listener(io.executor(), {asio::ip::make_address("::1"), 0});
    // A host may lack IPv6, so a failure here is accepted and only a successful listener is
    // checked.
    if (v6) {
        EXPECT_EQ(v6->local_endpoint().protocol(), tcp::v6());
    }

    // The address comes from a range reserved for documentation, so no local interface should have
    // it and the bind fails. The kind is IO here, whereas a failed socket option gives Common.
    auto foreign = new_listener(io.executor(), {asio::ip::make_address("192.0.2.1"), 0});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), CommonError::Kind::IO);
    EXPECT_EQ(foreign.error().to_string(), "Cannot assign requested address (os error 99)");
}

// Adding 5000 ms to a point one second before the maximum would pass it by four seconds, and
// signed overflow is undefined. The second call starts at the clock's zero, so there the timeout
// alone is too large for the clock's range.
TEST(SendDeadline, SaturatesAtTheEndOfTheClock) {
    using clock = std::chrono::steady_clock;
    const auto late = clock::time_point::max() - std::chrono::seconds(1);
    EXPECT_EQ(send_deadline(late, 5000), clock::time_point::max());
    EXPECT_EQ(send_deadline(clock::time_point(), UINT64_MAX), clock::time_point::max());
}

}  // namespace
}  // namespace qrt_common
