// The server's HTTP surface: ACME challenge files, the health answer, the CA
// certificate and the WebSocket endpoint. Every other request gets 404.
#pragma once

#include "http/connection_info.h"
#include "http/ws_upgrade.h"

#include <optional>
#include <string>
#include <string_view>

namespace kalvero_server {

using HttpResponse = http::response<http::string_body>;

struct RequestContext {
    HttpRequest request;
    ConnectionInfo info;
    // The listener entry's web root, under which the challenge files lie.
    // Both texts belong to the listener, which outlives every request.
    std::string_view webroot;
    // The CA certificate file served at "/root.pem".
    std::string_view ca_cert;
    const TrustedProxies* trusted = nullptr;
};

struct Answer {
    HttpResponse response;
    // Set when the request opened a WebSocket: the response is the 101 and the
    // connection continues, with this info, in a connection task.
    std::optional<ConnectionInfo> upgraded;
};

Answer handle_request(RequestContext ctx);

HttpResponse not_found_response();
HttpResponse error_response(std::string text);

// The path of the request target without the query; "/" for an absolute URI
// without a path, "" for the authority form.
std::string request_path(std::string_view target);

// Lexical normalisation: repeated separators folded, "." dropped, ".." removes
// the element before it, no trailing separator.
std::string normalize_path(std::string_view path);

}  // namespace kalvero_server
