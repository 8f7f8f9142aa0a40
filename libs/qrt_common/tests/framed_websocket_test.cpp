#include "stream_test_support.h"

namespace qrt_common {
namespace {

using namespace stream_test;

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

}  // namespace
}  // namespace qrt_common
