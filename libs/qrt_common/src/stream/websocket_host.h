// Opening a WebSocket connection to a URL whose host may be a name: every
// address the name resolves to is tried in turn.
#pragma once

#include "common_error.h"
#include "stream/websocket.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

namespace qrt_common {

// Connects to the host and port of `request.uri` (port 80 for "ws" and 443
// for "wss" when the URL names none), a literal address directly, a name
// through the system resolver. Gives the first connection that opens, the
// last attempt's error when none does, and "Failed to connect to server"
// when there is nothing to try. With `attempt_timeout`, each address gets
// that long for its TCP connect and its TLS and WebSocket handshakes
// together; an address that runs out of time fails with Timeout and the
// next one is tried.
boost::asio::awaitable<Result<WebSocketConnection>> connect_websocket_host(
    WebSocketRequest request, const std::optional<TlsConnector>& connector,
    std::optional<std::chrono::steady_clock::duration> attempt_timeout = std::nullopt);

// Waits `seconds` (fractions included) without blocking the thread.
boost::asio::awaitable<void> sleep_secs(float seconds);

}  // namespace qrt_common
