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

struct FileRead {
    std::string bytes;
    int error = 0;         // errno of the failure, 0 on success
    bool outside = false;  // the name leads out of the directory
};

// How a file is kept inside its directory. `openat2`: the kernel opens the
// resolved path and refuses any link met on the way (falling back to
// `checked` where it has no openat2); `checked`: a plain open, after which
// the descriptor's own path must lie inside. Tests drive both.
enum class BeneathOpen { openat2, checked };

// Reads the regular file `name` (one path element; empty: `dir` itself) of
// `dir` when its real path lies inside the real path of `dir`. Links are
// followed, but a file reached through one counts only where it really lies,
// so a link out of the directory is `outside` and never read; `dir` itself
// may be reached through links. A directory, device or FIFO is an error.
FileRead read_file_inside(const std::string& dir, std::string_view name,
                          BeneathOpen how = BeneathOpen::openat2);

// The path of the request target without the query; "/" for an absolute URI
// without a path, "" for the authority form.
std::string request_path(std::string_view target);

// Lexical normalisation: repeated separators folded, "." dropped, ".." removes
// the element before it, no trailing separator.
std::string normalize_path(std::string_view path);

}  // namespace kalvero_server
