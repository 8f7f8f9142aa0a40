// What the HTTP front end hands on after a WebSocket upgrade: the only part
// of it that the rendezvous core sees.
#pragma once

#include "http/any_stream.h"
#include "http/connection_info.h"
#include "http/prefixed_stream.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <string>

namespace kalvero_server {

// A connection whose 101 answer has been written: the transport, the bytes
// already read past the request, and who is on the other end.
struct UpgradedConnection {
    AnyStream stream;
    boost::beast::flat_buffer buffer;
    ConnectionInfo info;
};

// Writes a connection-level failure: DEBUG when it holds "Broken pipe",
// "connection closed before message completed" or "BLOCKED", else ERROR.
// The upgraded connection ends its life with the same lines as the HTTP one.
void log_connection_error(std::string text);

// The ERROR line of an upgraded connection that could not become a WebSocket.
void log_takeover_failure(const std::string& reason);

}  // namespace kalvero_server
