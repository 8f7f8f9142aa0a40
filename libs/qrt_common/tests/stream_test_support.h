// Helpers shared by the framed-stream tests: connected pairs of each
// transport and messages that check themselves.
#pragma once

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


namespace qrt_common::stream_test {

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using testing::IoThreads;
using LocalSocket = asio::local::stream_protocol::socket;

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A connected loopback TCP pair: {accepted, connecting}.
inline asio::awaitable<std::pair<tcp::socket, tcp::socket>> tcp_pair() {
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

inline asio::awaitable<WsPair> ws_pair(StreamSettings settings, StreamPeer peer = {}) {
    auto ex = co_await asio::this_coro::executor;
    LocalSocket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    ws::stream<LocalSocket> server(std::move(a)), client(std::move(b));
    co_await (server.async_accept(use_awaitable) && client.async_handshake("localhost", "/", use_awaitable));
    client.binary(true);
    co_return WsPair{FramedStream::websocket(std::move(server), std::move(peer), settings), std::move(client)};
}

inline Bytes two_byte_header(std::uint32_t n) {
    const std::uint32_t h = (n << 2) | 1u;
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
}

// Races next() against a timer three times over, while the peer is quiet so
// the timer wins; after each round the peer sends a frame, which the next
// call must deliver. A cancelled receive must neither end the stream nor
// swallow what arrives after it.
inline asio::awaitable<void> receive_after_cancelled_receives(FramedStream& stream,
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

// Messages that say who sent them and check themselves.
inline Bytes numbered_message(std::uint32_t id) {
    const std::size_t size = 8 + (id * 7919u) % 150000u;
    Bytes b(size);
    std::memcpy(b.data(), &id, 4);
    const auto n = static_cast<std::uint32_t>(size);
    std::memcpy(b.data() + 4, &n, 4);
    for (std::size_t i = 8; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + id);
    return b;
}

inline std::optional<std::uint32_t> check_numbered(const Bytes& b) {
    if (b.size() < 8) return std::nullopt;
    std::uint32_t id, n;
    std::memcpy(&id, b.data(), 4);
    std::memcpy(&n, b.data() + 4, 4);
    if (n != b.size() || numbered_message(id) != b) return std::nullopt;
    return id;
}

inline asio::awaitable<void> framed_echo(tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(use_awaitable);
    auto stream = FramedStream::framed(std::move(socket), BytesCodec());
    for (;;) {
        auto r = co_await stream.next();
        if (!r || !*r) co_return;
        if (!co_await stream.send_raw(std::move(**r))) co_return;
    }
}

}  // namespace qrt_common::stream_test
