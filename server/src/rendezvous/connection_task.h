// The task that serves one upgraded peer WebSocket (or a slave server's link)
// from its registration to its clean-up.
//
// It writes what other tasks queue for the peer and reads the peer's
// messages, handing each by the connection's mode to the dispatcher, to relay
// forwarding or, on a slave's link, to the store. Only this task writes to
// its stream; other tasks reach the peer through its outgoing queue. One
// reader coroutine reads the stream and hands each message over, so that no
// read is ever abandoned halfway; while a message is handled, neither the
// stream nor the queue is read.
#pragma once

#include "http/upgraded_connection.h"
#include "rendezvous/peer_websocket.h"
#include "rendezvous/server.h"
#include "stream/tcp.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace kalvero_server {

// Binary messages of at most 64 MiB, the peer's Close frame as its goodbye,
// the send time-out above, and no pings of our own (peers' pings are answered).
qrt_common::StreamSettings peer_stream_settings();

// Serves `stream`, registered under `info.peer_addr` with `info.host`, until
// it ends; then leaves the registry and tells the store and the subscribers.
boost::asio::awaitable<void> run_connection_task(qrt_common::FramedStream stream, ConnectionInfo info,
                                                 std::shared_ptr<Server> server);

// Takes over an upgraded connection as a WebSocket with `settings` and starts
// the connection task on it, on a strand of its own; completes once the task
// has started (a failed take-over is logged here).
boost::asio::awaitable<void> serve_upgraded(UpgradedConnection conn, std::shared_ptr<Server> server,
                                            qrt_common::StreamSettings settings);

}  // namespace kalvero_server
