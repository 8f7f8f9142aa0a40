// A WebSocket server on loopback for tests, plain or TLS. Its sessions run
// the stream under test in the server role, so the echo path exercises both
// ends of it.
#pragma once

#include "stream/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>

namespace qrt_common::testing {

enum class ServerBehaviour {
    echo,   // sends every message back
    stall,  // completes the handshake, then never reads again
};

template <class WebSocket>
boost::asio::awaitable<void> serve_websocket(WebSocket ws, ServerBehaviour behaviour) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    auto [ec] = co_await ws.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    if (behaviour == ServerBehaviour::stall) {
        boost::asio::steady_timer forever(ws.get_executor(), std::chrono::hours(1));
        co_await forever.async_wait(as_tuple(use_awaitable));
        co_return;
    }
    StreamSettings settings;
    settings.close_frame = CloseFrame::end_of_stream;
    auto stream = FramedStream::websocket(std::move(ws), {}, settings);
    for (;;) {
        auto frame = co_await stream.next();
        if (!frame || !*frame) co_return;
        if (!co_await stream.send_raw(std::move(**frame))) co_return;
    }
}

class WsTestServer {
public:
    // Listens on an ephemeral port of `address` (IPv4 loopback unless told).
    WsTestServer(boost::asio::any_io_executor executor, ServerBehaviour behaviour,
                 std::shared_ptr<boost::asio::ssl::context> tls = nullptr, const char* address = "127.0.0.1")
        : acceptor_(std::make_shared<boost::asio::ip::tcp::acceptor>(
              executor, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0))) {
        endpoint_ = acceptor_->local_endpoint();
        boost::asio::co_spawn(executor, accept_loop(acceptor_, behaviour, std::move(tls)), boost::asio::detached);
    }
    const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    unsigned short port() const { return endpoint_.port(); }

private:
    static boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                                    ServerBehaviour behaviour,
                                                    std::shared_ptr<boost::asio::ssl::context> tls) {
        using boost::asio::as_tuple;
        using boost::asio::use_awaitable;
        namespace ws = boost::beast::websocket;
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
            if (ec) co_return;
            if (behaviour == ServerBehaviour::stall) {
                // Keep the peer's window tiny so that a stalled reader shows quickly.
                socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
            }
            auto executor = socket.get_executor();
            if (!tls) {
                boost::asio::co_spawn(executor, serve_websocket(ws::stream<boost::asio::ip::tcp::socket>(std::move(socket)), behaviour),
                                      boost::asio::detached);
                continue;
            }
            boost::asio::co_spawn(
                executor,
                [](boost::asio::ip::tcp::socket s, std::shared_ptr<boost::asio::ssl::context> ctx,
                   ServerBehaviour b) -> boost::asio::awaitable<void> {
                    ws::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> wss(std::move(s), *ctx);
                    auto [hec] = co_await wss.next_layer().async_handshake(boost::asio::ssl::stream_base::server,
                                                                           as_tuple(use_awaitable));
                    if (hec) co_return;
                    co_await serve_websocket(std::move(wss), b);
                }(std::move(socket), tls, behaviour),
                boost::asio::detached);
        }
    }

    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace qrt_common::testing
