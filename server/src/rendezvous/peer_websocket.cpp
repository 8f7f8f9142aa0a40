#include "rendezvous/peer_websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace kalvero_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The WebSocket layer can only be opened by a handshake of its own. The peer's
// real handshake was checked and answered by the HTTP layer, with headers that
// the layer's own answer would not match, so it is given a request it will
// accept and its answer is swallowed (PrefixedStream). The request is handed
// over as a message, never as bytes: nothing of it passes through the layer's
// fixed-size read buffer, which the peer's own early bytes go through alone.
websocket::request_type handshake_request() {
    websocket::request_type req(beast::http::verb::get, "/v1/", 11);
    req.set(beast::http::field::host, "localhost");
    req.set(beast::http::field::upgrade, "websocket");
    req.set(beast::http::field::connection, "upgrade");
    req.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(beast::http::field::sec_websocket_version, "13");
    return req;
}

}  // namespace

asio::awaitable<boost::system::result<ServerWebSocket>> take_over_websocket(UpgradedConnection conn) {
    ServerWebSocket ws(PrefixedStream(std::move(conn.stream), std::move(conn.buffer)));
    // The server answers pings and sends none; a quiet peer may stay for hours.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.next_layer().swallow_handshake_answer(true);
    auto [ec] = co_await ws.async_accept(handshake_request(), use_tuple);
    ws.next_layer().swallow_handshake_answer(false);
    if (ec) co_return boost::system::result<ServerWebSocket>(boost::system::in_place_error, ec);
    co_return boost::system::result<ServerWebSocket>(std::move(ws));
}

}  // namespace kalvero_server
