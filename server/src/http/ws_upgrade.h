// The server side of the WebSocket opening handshake on "/v1/".
#pragma once

#include "http/connection_info.h"
#include "http/trusted_proxies.h"

#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace kalvero_server {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;

// The first value of `name` equals `expected` (lower case) up to ASCII case; no when absent or
// when a byte is neither visible ASCII nor TAB.
bool header_equals(const http::fields& headers, http::field name, std::string_view expected);

// The Connection header's values, joined, list the token "upgrade".
bool connection_lists_upgrade(const http::fields& headers);

// Base64 of SHA-1 of the key exactly as received followed by the RFC 6455 GUID.
std::string websocket_accept_value(std::string_view key);

struct UpgradeDecision {
    bool accepted = false;
    // 101 with Upgrade, Sec-WebSocket-Accept, Connection; or 400 with an empty body.
    http::response<http::empty_body> response;
    // The connection info completed from the request's headers (accepted only).
    ConnectionInfo info;
};

// Checks the request (every check runs and logs, even after a failure) and
// completes `info` from Host, and on a trusted proxy's connection from
// `x-real-ip` and `x-dn`.
UpgradeDecision upgrade_websocket(const HttpRequest& req, ConnectionInfo info,
                                  const TrustedProxies& trusted);

}  // namespace kalvero_server
