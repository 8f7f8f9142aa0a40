#include "rendezvous/peer_websocket.h"

#include "log_target.h"
#include "base/socket_addr.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace kalvero_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The WebSocket layer insists on performing an opening handshake itself. The
// peer's real handshake was checked and answered by the HTTP layer with exactly
// the headers the protocol needs, so the layer is given a canonical request
// instead and its own answer is discarded.
constexpr std::string_view canonical_request =
    "GET /v1/ HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Upgrade: websocket\r\n"
    "Connection: upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

}  // namespace

asio::awaitable<std::optional<ServerWebSocket>> take_over_websocket(UpgradedConnection conn) {
    ServerWebSocket ws(std::move(conn.stream));
    ws.read_message_max(max_ws_message_bytes);
    // The server answers pings and sends none; a quiet peer may stay for hours.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.binary(true);
    std::string handshake(canonical_request);
    handshake += beast::buffers_to_string(conn.buffer.data());
    ws.next_layer().discard_writes(true);
    auto [ec] = co_await ws.async_accept(asio::buffer(handshake), use_tuple);
    ws.next_layer().discard_writes(false);
    if (ec) co_return std::nullopt;
    co_return std::optional<ServerWebSocket>(std::move(ws));
}

asio::awaitable<void> run_peer_connection(UpgradedConnection conn, std::shared_ptr<Server> /*server*/) {
    const auto log = qrt_common::logger("qrt_common::websocket");
    const std::string peer = format_socket_addr(conn.info.peer_addr);
    auto ws = co_await take_over_websocket(std::move(conn));
    if (!ws) co_return;
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        if (ec == websocket::error::closed) {
            log->trace("Websocket connection closed by peer");
            co_return;
        }
        if (ec) {
            log_connection_error(fmt::format("{}: WebSocket: read error: {}", peer, ec.message()));
            co_return;
        }
        if (!ws->got_binary()) {
            log_connection_error(fmt::format("{}: WebSocket: unsupported message: Text", peer));
            co_return;
        }
        log->debug("{}: received a message of {} bytes", peer, n);
    }
}

}  // namespace kalvero_server
