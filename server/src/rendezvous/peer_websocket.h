// The WebSocket side of an upgraded "/v1/" connection.
#pragma once

#include "http/upgraded_connection.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>

namespace kalvero_server {

class Server;

using ServerWebSocket = boost::beast::websocket::stream<PrefixedStream>;

// Peers may send messages of up to this size, in frames of up to this size;
// past either the read fails and the connection ends.
inline constexpr std::size_t max_ws_message_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t max_ws_frame_bytes = 16 * 1024 * 1024;

// A write to a peer that has not completed by then fails and ends the
// connection: a peer that stops reading must not hold its connection task,
// and through the task's queue every task that delivers to it, for ever.
inline constexpr std::uint64_t peer_send_timeout_ms = 30'000;

// Makes a server-role WebSocket of a connection whose 101 answer was already
// written; bytes read past the request, however many, come first in line for
// the frame reader. Failure: the WebSocket layer's error.
boost::asio::awaitable<boost::system::result<ServerWebSocket>> take_over_websocket(UpgradedConnection conn);

// Runs the connection task on an upgraded peer (rendezvous/connection_task.h).
boost::asio::awaitable<void> run_peer_connection(UpgradedConnection conn, std::shared_ptr<Server> server);

}  // namespace kalvero_server
