#include "stream/bytes_codec.h"
#include "log_target.h"
#include "net_fixture.h"
#include "rendezvous.pb.h"
#include "stream/tcp.h"
#include "stream/websocket.h"
#include "ws_test_server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>

namespace qrt_common {
namespace {

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using testing::IoThreads;
using LocalSocket = asio::local::stream_protocol::socket;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A connected loopback TCP pair: {accepted, connecting}.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> tcp_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), use_awaitable);
    auto server = co_await acceptor.async_accept(use_awaitable);
    co_return std::pair<tcp::socket, tcp::socket>(std::move(server), std::move(client));
}

// The stream under test in the server role over a Unix socket, and a plain
// Beast client on the other end.
struct WsPair {
    FramedStream server;
    ws::stream<LocalSocket> client;
};

asio::awaitable<WsPair> ws_pair(StreamSettings settings, StreamPeer peer = {}) {
    auto ex = co_await asio::this_coro::executor;
    LocalSocket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    ws::stream<LocalSocket> server(std::move(a)), client(std::move(b));
    co_await (server.async_accept(use_awaitable) && client.async_handshake("localhost", "/", use_awaitable));
    client.binary(true);
    co_return WsPair{FramedStream::websocket(std::move(server), std::move(peer), settings), std::move(client)};
}

Bytes two_byte_header(std::uint32_t n) {
    const std::uint32_t h = (n << 2) | 1u;
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
}

TEST(FramedStream, FramedTcpYieldsFramesAndReportsBrokenInput) {
    struct Case {
        const char* name;
        Bytes wire;
        std::vector<std::string> frames;
        std::optional<std::string> error;  // else a clean end
    };
    Bytes two_frames{0x14, 'h', 'e', 'l', 'l', 'o', 0x00};
    Bytes cut_short{0x28, 'a', 'b', 'c'};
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
            co_await asio::async_write(theirs, asio::buffer(c.wire), use_awaitable);
            theirs.shutdown(tcp::socket::shutdown_send);
            auto stream = FramedStream::framed(std::move(ours), BytesCodec(1024));
            std::vector<std::string> frames;
            for (;;) {
                auto r = co_await stream.next();
                if (!r) {
                    EXPECT_EQ(r.error().kind(), CommonError::Kind::Common);
                    EXPECT_EQ(c.error, r.error().to_string());
                    break;
                }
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
        std::vector<char> wire(1 + expected.size());
        co_await asio::async_read(theirs, asio::buffer(wire), use_awaitable);
        EXPECT_EQ(static_cast<std::uint8_t>(wire[0]), expected.size() << 2);
        EXPECT_EQ(std::string(wire.begin() + 1, wire.end()), expected);
    }());
    set_logger_factory(nullptr);
    EXPECT_EQ(captured.str(),
              "qrt_common::debug|trace|--> {\n  \"punchHoleResponse\": {\n    \"masterKey\": \"MASKED\"\n  }\n}\n");
}

TEST(FramedStream, WebSocketAnswersPingsAndRefusesTextMessages) {
    IoThreads io(1);
    io.run([&]() -> asio::awaitable<void> {
        StreamSettings settings;
        settings.close_frame = CloseFrame::end_of_stream;
        auto [server, client] = co_await ws_pair(settings);
        std::string pong;
        client.control_callback([&](ws::frame_type kind, boost::beast::string_view payload) {
            if (kind == ws::frame_type::pong) pong = std::string(payload);
        });

        co_await client.async_ping(ws::ping_data("\x01\x02\x03"), use_awaitable);
        co_await client.async_write(asio::buffer(std::string("abc")), use_awaitable);
        auto r = co_await server.next();
        EXPECT_TRUE(r && *r && as_text(**r) == "abc");

        // The client sees the Pong before the server's next message.
        EXPECT_TRUE(co_await server.send_raw(text_bytes("ok")));
        boost::beast::flat_buffer in;
        co_await client.async_read(in, use_awaitable);
        EXPECT_EQ(pong, "\x01\x02\x03");

        co_await client.async_write(asio::buffer(std::string()), use_awaitable);
        r = co_await server.next();
        EXPECT_TRUE(r && *r && (*r)->empty());

        client.text(true);
        co_await client.async_write(asio::buffer(std::string("hi \"there\"")), use_awaitable);
        r = co_await server.next();
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind(), CommonError::Kind::Common);
            EXPECT_EQ(r.error().to_string(), "WebSocket: unsupported message: Text(\"hi \\\"there\\\"\")");
        }
        // A text message does not end the stream.
        client.binary(true);
        co_await client.async_write(asio::buffer(std::string("after")), use_awaitable);
        r = co_await server.next();
        EXPECT_TRUE(r && *r && as_text(**r) == "after");
    }());
}

// Races next() against a timer three times over, while the peer is quiet so
// the timer wins; after each round the peer sends a frame, which the next
// call must deliver. A cancelled receive must neither end the stream nor
// swallow what arrives after it.
asio::awaitable<void> receive_after_cancelled_receives(FramedStream& stream,
                                                       std::function<asio::awaitable<void>(std::string)> peer_send) {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 3; ++round) {
        asio::steady_timer soon(ex, std::chrono::milliseconds(1));
        auto raced = co_await (stream.next() || soon.async_wait(use_awaitable));
        EXPECT_EQ(raced.index(), 1u) << round;
        const std::string text = "frame " + std::to_string(round);
        co_await peer_send(text);
        auto r = co_await stream.next();
        EXPECT_TRUE(r && *r && as_text(**r) == text) << round << ": " << (r ? "no frame" : r.error().to_string());
    }
}

TEST(FramedStream, CancelledReceiveLeavesTheStreamAsItWas) {
    IoThreads io;
    io.run([&]() -> asio::awaitable<void> {
        auto [ours, theirs] = co_await tcp_pair();
        auto stream = FramedStream::framed(std::move(ours), BytesCodec(1024));
        co_await receive_after_cancelled_receives(stream, [&theirs](std::string text) -> asio::awaitable<void> {
            boost::beast::flat_buffer wire;
            EXPECT_TRUE(BytesCodec(1024).encode(text_bytes(text), wire));
            co_await asio::async_write(theirs, wire.data(), use_awaitable);
        });
        theirs.shutdown(tcp::socket::shutdown_send);
        auto end = co_await stream.next();
        EXPECT_TRUE(end && !end->has_value());
    }());
    io.run([&]() -> asio::awaitable<void> {
        StreamSettings settings;
        settings.close_frame = CloseFrame::end_of_stream;
        auto [server, client] = co_await ws_pair(settings);
        auto& peer = client;
        co_await receive_after_cancelled_receives(server, [&peer](std::string text) -> asio::awaitable<void> {
            co_await peer.async_write(asio::buffer(text), use_awaitable);
        });
        auto end = co_await (server.next() && peer.async_close(ws::close_code::normal, use_awaitable));
        EXPECT_TRUE(end && !end->has_value());
    }());
}

TEST(FramedStream, WebSocketLimitsEachFrameAndEachMessage) {
    struct Case {
        const char* name;
        std::vector<std::size_t> frames;  // the message's frames, by size
        bool accepted;
    };
    const Case cases[] = {
        {"one frame at the frame limit", {1024}, true},
        {"one frame past the frame limit", {1025}, false},
        {"frames at the limit up to the message limit", {1024, 1024, 1024, 1024}, true},
        {"a later frame past the frame limit", {10, 1025}, false},
        {"frames within the limit past the message limit", {1024, 1024, 1024, 1024, 1}, false},
    };
    for (const auto& c : cases) {
        IoThreads io(1);
        io.run([&]() -> asio::awaitable<void> {
            StreamSettings settings;
            settings.max_frame_bytes = 1024;
            settings.max_message_bytes = 4096;
            auto [server, client] = co_await ws_pair(settings);
            client.auto_fragment(false);
            std::size_t total = 0;
            auto send = [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < c.frames.size(); ++i) {
                    const std::string part(c.frames[i], 'x');
                    total += part.size();
                    auto [ec, n] = co_await client.async_write_some(i + 1 == c.frames.size(), asio::buffer(part),
                                                                    as_tuple(use_awaitable));
                    if (ec) co_return;
                }
                // A refused message makes the server close; the client answers
                // that close, which ends the server's part of the handshake.
                if (!c.accepted) {
                    boost::beast::flat_buffer ignored;
                    co_await client.async_read(ignored, as_tuple(use_awaitable));
                }
            };
            auto r = co_await (server.next() && send());
            if (c.accepted) {
                EXPECT_TRUE(r && *r && (*r)->size() == total) << c.name;
            } else {
                EXPECT_FALSE(r) << c.name;
                if (!r) {
                    EXPECT_EQ(r.error().to_string().rfind("WebSocket: read error: ", 0), 0u) << c.name;
                }
            }
        }());
    }
}

// A message starts in a small array of the stream's and continues in a
// buffer of its own only when it is longer: every split around that size,
// in one frame or several, gives the message whole, and the next message
// after it starts clean.
TEST(FramedStream, WebSocketMessagesArriveWholeWhateverTheirFrames) {
    struct Case {
        const char* name;
        std::vector<std::size_t> frames;  // the message's frames, by size
        bool text = false;
    };
    const Case cases[] = {
        {"empty", {0}},
        {"one byte short of the first read", {127}},
        {"exactly the first read", {128}},
        {"one byte past the first read", {129}},
        {"two frames filling the first read", {1, 127}},
        {"a frame that fills the first read, then one byte", {128, 1}},
        {"empty frames, then a long one", {0, 0, 200}},
        {"long frames", {300, 300, 5000}},
        {"a text message past the first read", {100, 100}, true},
    };
    for (const auto& c : cases) {
        IoThreads io(1);
        io.run([&]() -> asio::awaitable<void> {
            StreamSettings settings;
            settings.close_frame = CloseFrame::end_of_stream;
            auto [server, client] = co_await ws_pair(settings);
            client.auto_fragment(false);
            client.text(c.text);
            std::string message;
            for (const std::size_t& size : c.frames) {
                std::string part;
                for (std::size_t i = 0; i < size; ++i) part += static_cast<char>('a' + (message.size() + i) % 26);
                message += part;
                co_await client.async_write_some(&size == &c.frames.back(), asio::buffer(part), use_awaitable);
            }
            auto r = co_await server.next();
            if (c.text) {
                EXPECT_FALSE(r) << c.name;
                if (!r) {
                    EXPECT_EQ(r.error().to_string().rfind("WebSocket: unsupported message: Text(\"" +
                                                              message.substr(0, 64),
                                                          0),
                              0u)
                        << c.name << ": " << r.error().to_string();
                }
            } else {
                EXPECT_TRUE(r && *r && as_text(**r) == message) << c.name;
            }
            client.binary(true);
            co_await client.async_write(asio::buffer(std::string("next")), use_awaitable);
            r = co_await server.next();
            EXPECT_TRUE(r && *r && as_text(**r) == "next") << c.name;
        }());
    }
}

TEST(FramedStream, CloseFrameMeansWhatTheStreamIsToldItMeans) {
    struct Case {
        CloseFrame setting;
        std::optional<std::string> first_error;
    };
    const Case cases[] = {
        {CloseFrame::end_of_stream, std::nullopt},
        {CloseFrame::unsupported_message,
         "WebSocket: unsupported message: Close(Some(CloseFrame { code: 1000, reason: \"bye\" }))"},
    };
    for (const auto& c : cases) {
        IoThreads io(1);
        io.run([&]() -> asio::awaitable<void> {
            StreamSettings settings;
            settings.close_frame = c.setting;
            auto [server, client] = co_await ws_pair(settings);
            auto r = co_await (server.next() && client.async_close(ws::close_reason(ws::close_code::normal, "bye"),
                                                                   use_awaitable));
            if (c.first_error) {
                EXPECT_FALSE(r);
                if (!r) {
                    EXPECT_EQ(r.error().to_string(), *c.first_error);
                }
                r = co_await server.next();
            }
            EXPECT_TRUE(r && !r->has_value());
        }());
    }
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
        peer.peer_addr = tcp::endpoint(asio::ip::make_address("192.0.2.7"), 21118);
        auto known = co_await ws_pair({}, peer);
        auto addr = known.server.peer_addr();
        EXPECT_TRUE(addr && *addr == *peer.peer_addr);
    }());
}

TEST(FramedStream, KeepAliveGivesUpOnAPeerThatNeverAnswers) {
    IoThreads io(1);
    io.run([&]() -> asio::awaitable<void> {
        StreamSettings settings;
        settings.ping_interval = std::chrono::milliseconds(10);
        // The client never reads, so Beast never answers the Pings.
        auto [server, client] = co_await ws_pair(settings);
        auto r = co_await server.next();
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind(), CommonError::Kind::WS);
            EXPECT_EQ(r.error().to_string(), "IO error: timed out");
        }
    }());
}

TEST(FramedStream, AnsweredKeepAlivePingsKeepTheStreamOpen) {
    IoThreads io(1);
    io.run([&]() -> asio::awaitable<void> {
        StreamSettings settings;
        settings.ping_interval = std::chrono::milliseconds(10);
        auto [server, client] = co_await ws_pair(settings);
        auto ex = co_await asio::this_coro::executor;
        // The client reads all along, answering every Ping, and speaks after
        // many intervals have passed.
        // Both helpers use `client` and `in`, so this frame outlives them:
        // each one cancels `helpers_done` as it ends.
        boost::beast::flat_buffer in;
        int helpers = 2;
        asio::steady_timer helpers_done(ex, asio::steady_timer::time_point::max());
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, n] = co_await client.async_read(in, as_tuple(use_awaitable));
                if (ec) break;
            }
            --helpers;
            helpers_done.cancel();
        }, asio::detached);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(ex, std::chrono::milliseconds(300));
            co_await timer.async_wait(use_awaitable);
            const std::string text = "still here";
            co_await client.async_write(asio::buffer(text), as_tuple(use_awaitable));
            --helpers;
            helpers_done.cancel();
        }, asio::detached);
        auto r = co_await server.next();
        EXPECT_TRUE(r && *r && as_text(**r) == "still here") << (r ? "" : r.error().to_string());
        client.next_layer().close();
        while (helpers > 0) co_await helpers_done.async_wait(as_tuple(use_awaitable));
    }());
}

// Messages that say who sent them and check themselves.
Bytes numbered_message(std::uint32_t id) {
    const std::size_t size = 8 + (id * 7919u) % 150000u;
    Bytes b(size);
    std::memcpy(b.data(), &id, 4);
    const auto n = static_cast<std::uint32_t>(size);
    std::memcpy(b.data() + 4, &n, 4);
    for (std::size_t i = 8; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + id);
    return b;
}

std::optional<std::uint32_t> check_numbered(const Bytes& b) {
    if (b.size() < 8) return std::nullopt;
    std::uint32_t id, n;
    std::memcpy(&id, b.data(), 4);
    std::memcpy(&n, b.data() + 4, 4);
    if (n != b.size() || numbered_message(id) != b) return std::nullopt;
    return id;
}

asio::awaitable<void> framed_echo(tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(use_awaitable);
    auto stream = FramedStream::framed(std::move(socket), BytesCodec());
    for (;;) {
        auto r = co_await stream.next();
        if (!r || !*r) co_return;
        if (!co_await stream.send_raw(std::move(**r))) co_return;
    }
}

TEST(FramedStream, ConcurrentSendersNeverInterleaveFrames) {
    constexpr std::uint32_t senders = 16;
    constexpr std::uint32_t per_sender = 16;
    for (const bool over_websocket : {true, false}) {
        SCOPED_TRACE(over_websocket ? "websocket" : "framed tcp");
        IoThreads io(4);
        testing::WsTestServer ws_server(io.executor(), testing::ServerBehaviour::echo);
        tcp::acceptor framed_acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
        if (!over_websocket) asio::co_spawn(io.context(), framed_echo(framed_acceptor), asio::detached);

        auto stream = io.run([&]() -> asio::awaitable<std::shared_ptr<FramedStream>> {
            if (over_websocket) {
                WebSocketRequest request{"ws://127.0.0.1/echo", {}};
                const std::optional<ClientProxy> no_proxy;
                auto c = co_await connect_websocket(std::move(request), no_proxy, ws_server.endpoint());
                EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
                co_return std::make_shared<FramedStream>(
                    FramedStream::websocket(std::get<PlainWebSocket>(std::move(c->stream))));
            }
            tcp::socket s(co_await asio::this_coro::executor);
            co_await s.async_connect(framed_acceptor.local_endpoint(), use_awaitable);
            co_return std::make_shared<FramedStream>(FramedStream::framed(std::move(s), BytesCodec()));
        }());

        std::vector<std::future<bool>> sent;
        for (std::uint32_t s = 0; s < senders; ++s) {
            sent.push_back(asio::co_spawn(io.executor(), [stream, s]() -> asio::awaitable<bool> {
                for (std::uint32_t i = 0; i < per_sender; ++i) {
                    if (!co_await stream->send_raw(numbered_message(s * per_sender + i))) co_return false;
                }
                co_return true;
            }, asio::use_future));
        }
        std::set<std::uint32_t> seen;
        io.run([&]() -> asio::awaitable<void> {
            while (seen.size() < senders * per_sender) {
                auto r = co_await stream->next();
                if (!r || !*r) {
                    ADD_FAILURE() << "stream ended early: " << (r ? "end" : r.error().to_string());
                    co_return;
                }
                auto id = check_numbered(**r);
                if (!id) {
                    ADD_FAILURE() << "a frame arrived mangled";
                    co_return;
                }
                seen.insert(*id);
            }
        }());
        for (auto& f : sent) {
            ASSERT_EQ(f.wait_for(testing::test_wait_bound), std::future_status::ready);
            EXPECT_TRUE(f.get());
        }
        EXPECT_EQ(seen.size(), senders * per_sender);
        io.run(stream->close());
    }
}

TEST(FramedStream, SendToAStalledPeerMissesItsDeadline) {
    IoThreads io;
    testing::WsTestServer server(io.executor(), testing::ServerBehaviour::stall);
    io.run([&]() -> asio::awaitable<void> {
        WebSocketRequest request{"ws://127.0.0.1/", {}};
        const std::optional<ClientProxy> no_proxy;
        auto c = co_await connect_websocket(std::move(request), no_proxy, server.endpoint());
        EXPECT_TRUE(c);
        if (!c) co_return;
        auto& plain = std::get<PlainWebSocket>(c->stream);
        plain.next_layer().set_option(asio::socket_base::send_buffer_size(8192));
        StreamSettings settings;
        settings.send_timeout_ms = 200;
        auto stream = FramedStream::websocket(std::move(plain), {}, settings);
        const Bytes chunk(1024 * 1024, 0x5A);
        std::optional<CommonError> failure;
        for (int i = 0; i < 512 && !failure; ++i) {
            auto r = co_await stream.send_raw(chunk);
            if (!r) failure = r.error();
        }
        EXPECT_TRUE(failure.has_value());
        if (failure) {
            EXPECT_EQ(failure->kind(), CommonError::Kind::Timeout);
            EXPECT_EQ(failure->to_string(), "deadline has elapsed");
        }
        // The connection is given up: later sends fail instead of waiting.
        EXPECT_FALSE(co_await stream.send_raw(chunk));
    }());
}

TEST(SocketHelpers, OptionFailureNamesTheOsError) {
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
    auto second = new_listener(io.executor(), addr);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->local_endpoint(), addr);

    // The port really listens (the kernel hands the connection to either listener).
    tcp::socket client(io.context());
    boost::system::error_code connect_error;
    client.connect(addr, connect_error);
    EXPECT_FALSE(connect_error) << connect_error.message();

    auto v6 = new_listener(io.executor(), {asio::ip::make_address("::1"), 0});
    if (v6) {
        EXPECT_EQ(v6->local_endpoint().protocol(), tcp::v6());
    }

    auto foreign = new_listener(io.executor(), {asio::ip::make_address("192.0.2.1"), 0});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), CommonError::Kind::IO);
    EXPECT_EQ(foreign.error().to_string(), "Cannot assign requested address (os error 99)");
}

TEST(SendDeadline, SaturatesAtTheEndOfTheClock) {
    using clock = std::chrono::steady_clock;
    const auto late = clock::time_point::max() - std::chrono::seconds(1);
    EXPECT_EQ(send_deadline(late, 5000), clock::time_point::max());
    EXPECT_EQ(send_deadline(clock::time_point(), UINT64_MAX), clock::time_point::max());
}

}  // namespace
}  // namespace qrt_common
