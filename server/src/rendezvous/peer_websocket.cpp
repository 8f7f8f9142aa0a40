#include "rendezvous/peer_websocket.h"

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

}  // namespace kalvero_server
