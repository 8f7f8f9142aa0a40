#include "rendezvous/peer_websocket.h"

#include "base/socket_addr.h"
#include "log_target.h"
#include "stream/tcp.h"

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

asio::awaitable<void> run_peer_connection(UpgradedConnection conn, std::shared_ptr<Server> /*server*/) {
    const auto log = qrt_common::logger("kalvero_server::server");
    const auto info = conn.info;
    const std::string peer = format_socket_addr(info.peer_addr);
    auto ws = co_await take_over_websocket(std::move(conn));
    if (!ws) {
        log_takeover_failure(qrt_common::CommonError::from_websocket(ws.error()).to_string());
        co_return;
    }
    qrt_common::StreamSettings settings;
    settings.send_timeout_ms = peer_send_timeout_ms;
    settings.close_frame = qrt_common::CloseFrame::end_of_stream;
    settings.max_message_bytes = max_ws_message_bytes;
    settings.max_frame_bytes = max_ws_frame_bytes;
    qrt_common::StreamPeer ends{info.local_addr, info.peer_addr, info.dn};
    auto stream = qrt_common::FramedStream::websocket(std::move(*ws), std::move(ends), settings);
    log->debug("Connected: {}", peer);
    for (;;) {
        auto frame = co_await stream.next();
        if (!frame) {
            log_connection_error(fmt::format("{}: Stream error: {}", peer, frame.error().to_string()));
            co_return;
        }
        if (!*frame) {
            log->trace("{}: connection closed", peer);
            co_return;
        }
        log->debug("{}: received a message of {} bytes", peer, (*frame)->size());
    }
}

}  // namespace kalvero_server
