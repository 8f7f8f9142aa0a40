// The WebSocket side of an upgraded "/v1/" connection.
#pragma once

#include "http/upgraded_connection.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <optional>

namespace kalvero_server {

class Server;

using ServerWebSocket = boost::beast::websocket::stream<AnyStream>;

// Peers may send messages of up to this size.
inline constexpr std::size_t max_ws_message_bytes = 64 * 1024 * 1024;

// Makes a server-role WebSocket of a connection whose 101 answer was already
// written; bytes read past the request stay first in line for the frame reader.
boost::asio::awaitable<std::optional<ServerWebSocket>> take_over_websocket(UpgradedConnection conn);

// Runs the connection task on an upgraded peer (rendezvous/connection_task.h).
boost::asio::awaitable<void> run_peer_connection(UpgradedConnection conn, std::shared_ptr<Server> server);

}  // namespace kalvero_server
