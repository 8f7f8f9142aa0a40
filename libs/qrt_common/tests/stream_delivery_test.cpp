/*
 * Checks that FramedStream delivers whole frames under cancelled receives, concurrent senders and
 * a peer that stops reading. The first two tests cover both transports, raw TCP with BytesCodec
 * framing and WebSocket. Each test runs its coroutines through IoThreads, whose run call hands
 * back the coroutine's result, so locals captured by reference stay alive meanwhile. The messages
 * carry their own id and size, which lets the reader detect mixed or damaged frames without
 * knowing the order of arrival.
 */
#include "stream_test_support.h"

namespace qrt_common {
namespace {

using namespace stream_test;

TEST(FramedStream, CancelledReceiveLeavesTheStreamAsItWas) {
    IoThreads io;
    io.run([&]() -> asio::awaitable<void> {
        auto [ours, theirs] = co_await tcp_pair();
        auto stream = FramedStream::framed(std::move(ours), BytesCodec(1024));
        co_await receive_after_cancelled_receives(stream, [&theirs](std::string text) -> asio::awaitable<void> {
            boost::beast::flat_buffer wire;
            // The peer side frames the text with a codec of its own and writes to the bare socket,
            // so only the receiving side is a FramedStream.
            EXPECT_TRUE(BytesCodec(1024).encode(text_bytes(text), wire));
            co_await asio::async_write(theirs, wire.data(), use_awaitable);
        });
        // Closing the sending half on a frame boundary is a clean end: next() succeeds but holds
        // no frame.
        theirs.shutdown(tcp::socket::shutdown_send);
        auto end = co_await stream.next();
        EXPECT_TRUE(end && !end->has_value());
    }());
    io.run([&]() -> asio::awaitable<void> {
        StreamSettings settings;
        // With this setting the peer's close frame is expected to read as a clean end, the same
        // result as on TCP.
        settings.close_frame = CloseFrame::end_of_stream;
        auto [server, client] = co_await ws_pair(settings);
        auto& peer = client;
        co_await receive_after_cancelled_receives(server, [&peer](std::string text) -> asio::awaitable<void> {
            co_await peer.async_write(asio::buffer(text), use_awaitable);
        });
        // Both must run together: the client's async_close finishes only once the server has
        // answered the close frame, and the server handles that frame while it reads.
        auto end = co_await (server.next() && peer.async_close(ws::close_code::normal, use_awaitable));
        EXPECT_TRUE(end && !end->has_value());
    }());
}

// The ids run from 0 to 255, as sender * 16 + i. Sender 3 with i = 5 sends id 53, whose size is 8
// + (53 * 7919) % 150000 = 119715 bytes. Such frames are large enough to need several writes,
// which is where senders could mix.
TEST(FramedStream, ConcurrentSendersNeverInterleaveFrames) {
    constexpr std::uint32_t senders = 16;
    constexpr std::uint32_t per_sender = 16;
    for (const bool over_websocket : {true, false}) {
        SCOPED_TRACE(over_websocket ? "websocket" : "framed tcp");
        IoThreads io(4);
        testing::WsTestServer ws_server(io.executor(), testing::ServerBehaviour::echo);
        tcp::acceptor framed_acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
        // framed_echo holds the acceptor by reference, so the acceptor must stay in this scope
        // while the echo runs.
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
            // The lambda itself is passed, not its result, so Asio keeps the closure and its
            // captured copies alive until the coroutine ends. Calling it here would leave the
            // coroutine with captures of a destroyed temporary.
            sent.push_back(asio::co_spawn(io.executor(), [stream, s]() -> asio::awaitable<bool> {
                for (std::uint32_t i = 0; i < per_sender; ++i) {
                    if (!co_await stream->send_raw(numbered_message(s * per_sender + i))) co_return false;
                }
                co_return true;
            }, asio::use_future));
        }
        std::set<std::uint32_t> seen;
        // Reading has to go on while the senders work. The framed echo takes no new frame until
        // its own send is done, so with nobody reading here the buffers would fill and all sides
        // would wait.
        io.run([&]() -> asio::awaitable<void> {
            // The set counts distinct ids, so a duplicate frame can't stand in for a lost one.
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
            // The bounded wait turns a stuck sender into a test failure; get() alone would block
            // for good.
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
        // The ASSERT macros contain a plain return, which a coroutine may not have, so the check
        // is an EXPECT followed by co_return.
        if (!c) co_return;
        auto& plain = std::get<PlainWebSocket>(c->stream);
        // A small send buffer leaves the kernel little room to take data that the peer doesn't
        // read, so a send blocks sooner.
        plain.next_layer().set_option(asio::socket_base::send_buffer_size(8192));
        StreamSettings settings;
        settings.send_timeout_ms = 200;
        auto stream = FramedStream::websocket(std::move(plain), {}, settings);
        const Bytes chunk(1024 * 1024, 0x5A);
        std::optional<CommonError> failure;
        // Early sends may succeed while buffers fill up. The loop stops at the first failure, and
        // 512 chunks of 1 MiB bound it if none comes.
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

}  // namespace
}  // namespace qrt_common
