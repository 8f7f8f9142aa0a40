/*
 * Decides whether a request may become a WebSocket connection and prepares the answer, 101 or 400,
 * without sending it. The header checks feed one refusal flag, while the connection info is
 * updated along the way from the host and, for trusted proxies, the forwarded headers. Only an
 * accepted decision carries that info on.
 */
#include "http/ws_upgrade.h"
#include "http/http_log.h"

#include "log_target.h"
#include "unicode_text.h"
#include "base/socket_addr.h"

#include <boost/beast/core/string.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace kalvero_server {

namespace {

bool visible_ascii(std::string_view v) {
    // Taken as unsigned so that bytes from 0x80 up compare above 0x7e instead of as negative
    // numbers. An empty value passes.
    for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

}  // namespace

bool header_equals(const http::fields& headers, http::field name, std::string_view expected) {
    // find yields the first field of that name, so a repeated header is judged by its first value,
    // and that value must match as a whole, ignoring case.
    const auto it = headers.find(name);
    if (it == headers.end()) return false;
    const std::string_view v = it->value();
    return visible_ascii(v) && boost::beast::iequals(v, expected);
}

// Joins the values of all Connection fields before splitting, so "keep-alive" and "Upgrade" count
// alike on one line or on two. Items are compared whole and without regard to case; in "a,
// upgrade" written inside double quotes the comma does not split, so nothing matches.
bool connection_lists_upgrade(const http::fields& headers) {
    std::string joined;
    auto [first, last] = headers.equal_range(http::field::connection);
    if (first == last) return false;
    for (auto it = first; it != last; ++it) {
        if (!joined.empty()) joined += ", ";
        joined += it->value();
    }
    if (!visible_ascii(joined)) return false;
    // Split at commas outside double quotes; a quoted item keeps its quotes.
    bool quoted = false;
    std::size_t start = 0;
    // Runs one step past the end so that the last item, which has no comma after it, is tested
    // too; the size checks keep that step from reading a character.
    for (std::size_t i = 0; i <= joined.size(); ++i) {
        if (i < joined.size() && joined[i] == '"') quoted = !quoted;
        if (i == joined.size() || (joined[i] == ',' && !quoted)) {
            if (boost::beast::iequals(qrt_common::trim_ascii(std::string_view(joined).substr(start, i - start)), "upgrade")) {
                return true;
            }
            start = i + 1;
        }
    }
    return false;
}

std::string websocket_accept_value(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input += guid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // Base64 turns each started group of 3 bytes into 4 characters: 20 digest bytes give 4 * 7 =
    // 28, plus one for the terminating NUL, which the returned length leaves out.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

UpgradeDecision upgrade_websocket(const HttpRequest& req, ConnectionInfo info,
                                  const TrustedProxies& trusted) {
    // A failed check sets this and goes on, so one bad request logs every problem it has rather
    // than just the first.
    bool refused = false;
    // Must be worked out before x-real-ip replaces peer_addr below: the x-dn step relies on it
    // too, and trust belongs to the address that actually connected, not to the one it reports.
    const bool from_proxy = info.via_unix_socket || trusted.is_trusted(info.peer_addr.address());

    if (!header_equals(req, http::field::upgrade, "websocket")) {
        http_log()->debug("Upgrade is not to websocket");
        refused = true;
    }
    if (!header_equals(req, http::field::sec_websocket_version, "13")) {
        http_log()->error("Websocket protocol version must be 13");
        refused = true;
    }
    if (!connection_lists_upgrade(req)) {
        http_log()->error("It must be upgrade connection");
        refused = true;
    }
    const auto key_it = req.find(http::field::sec_websocket_key);
    if (key_it == req.end()) {
        http_log()->error("Websocket key missing");
        refused = true;
    }
    if (from_proxy) {
        const auto it = req.find("x-real-ip");
        // A proxy that sends no x-real-ip is logged but not refused, and the connection keeps the
        // proxy's own address. A readable value that does not parse does refuse the request.
        if (it == req.end()) {
            http_log()->error("x-real-ip header not exists");
        } else if (visible_ascii(it->value())) {
            std::string why;
            if (auto addr = parse_socket_addr(it->value(), &why)) {
                info.peer_addr = *addr;
                http_log()->debug("Accept WS connect from {}", format_socket_addr(*addr));
            } else {
                http_log()->error("Failed to parse X-Real-IP: {}", why);
                refused = true;
            }
        }
    }
    const auto host_it = req.find(http::field::host);
    if (host_it == req.end()) {
        http_log()->error("Host header not exists");
        refused = true;
    } else if (!visible_ascii(host_it->value())) {
        http_log()->error("Invalid host header: failed to convert header to a str");
        refused = true;
    } else {
        info.host = std::string(host_it->value());
    }
    if (from_proxy) {
        const auto it = req.find("x-dn");
        // The first three characters are dropped, so at least four are needed to leave something:
        // an eight-character value yields five. Shorter or unreadable values leave dn as it was,
        // without refusing.
        if (it != req.end() && visible_ascii(it->value()) && it->value().size() >= 4) {
            info.dn = std::string(it->value().substr(3));
        }
    }

    UpgradeDecision d;
    d.response.version(req.version());
    if (refused) {
        d.response.result(http::status::bad_request);
        // An explicit zero length tells the client where the answer ends, so it need not wait for
        // a body or for the connection to close.
        d.response.content_length(0);
        return d;
    }
    d.accepted = true;
    d.response.result(http::status::switching_protocols);
    d.response.set(http::field::upgrade, "websocket");
    // key_it can be dereferenced here because a missing key has set the refusal flag and returned
    // above.
    d.response.set(http::field::sec_websocket_accept, websocket_accept_value(key_it->value()));
    d.response.set(http::field::connection, "upgrade");
    d.info = std::move(info);
    return d;
}

}  // namespace kalvero_server
