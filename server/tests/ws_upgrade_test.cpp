/*
 * Exercises upgrade_websocket by handing it a request, a peer address and a set of trusted
 * proxies, then checking the decision that comes back: accepted flag, response and updated
 * connection info. Most cases start from one valid handshake and change a header or two, so a
 * refusal can be traced to that change. Captured log text is compared whole, which makes the
 * wording, level and order of messages part of what is tested. A last table covers the address
 * parser and formatter that the other tests rely on.
 */
#include "http/ws_upgrade.h"

#include "log_capture.h"
#include "base/socket_addr.h"

#include <gtest/gtest.h>

namespace kalvero_server {
namespace {

// Uses insert, which keeps repeated names as separate fields, whereas set in the tests below
// replaces the value. The 11 is Beast's form of HTTP/1.1.
HttpRequest handshake(std::initializer_list<std::pair<std::string, std::string>> headers) {
    HttpRequest req(http::verb::get, "/v1/", 11);
    for (const auto& [k, v] : headers) req.insert(k, v);
    return req;
}

HttpRequest good_handshake() {
    return handshake({{"Host", "server.example:21118"},
                      {"Upgrade", "websocket"},
                      {"Connection", "Upgrade"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                      {"Sec-WebSocket-Version", "13"}});
}

// The parse result is dereferenced unchecked, so peer must be a valid literal with a port.
ConnectionInfo info_from(const std::string& peer) {
    ConnectionInfo info;
    info.peer_addr = *parse_socket_addr(peer);
    info.local_addr = *parse_socket_addr("10.1.1.1:21118");
    return info;
}

TEST(WebSocketUpgrade, AcceptsTheRfcExampleWithItsAcceptValueAndHeaderOrder) {
    kalvero_test::LogCapture logs;
    auto d = upgrade_websocket(good_handshake(), info_from("203.0.113.7:5000"), TrustedProxies());
    ASSERT_TRUE(d.accepted);
    EXPECT_EQ(d.response.result(), http::status::switching_protocols);
    std::vector<std::pair<std::string, std::string>> fields;
    // Copied in iteration order into a vector, so the comparison also catches reordered or extra
    // headers.
    for (const auto& f : d.response) fields.emplace_back(f.name_string(), f.value());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}, {"Connection", "upgrade"}};
    EXPECT_EQ(fields, want);
    EXPECT_EQ(d.info.host, "server.example:21118");
    EXPECT_EQ(logs.text(), "");
}

TEST(WebSocketUpgrade, KeyIsUsedExactlyAsReceived) {
    EXPECT_EQ(websocket_accept_value("not base64 at all!"), websocket_accept_value("not base64 at all!"));
    // A trailing space changes the result, so the key must not be trimmed before hashing.
    EXPECT_NE(websocket_accept_value("abc"), websocket_accept_value("abc "));
    auto req = good_handshake();
    req.set(http::field::sec_websocket_key, "not base64 at all!");
    auto d = upgrade_websocket(req, info_from("203.0.113.7:5000"), TrustedProxies());
    ASSERT_TRUE(d.accepted);
    EXPECT_EQ(d.response[http::field::sec_websocket_accept], websocket_accept_value("not base64 at all!"));
}

TEST(WebSocketUpgrade, HeaderRules) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> set;
        bool accepted;
        std::string events;
    };
    // Upgrade is matched as a whole value ignoring case, so "websocket, h2c" fails, while
    // Connection is searched as a comma-separated list, so "keep-alive, Upgrade" passes. A quoted
    // token does not match. The Host literal is split because "\x01b" would be read as the single
    // byte 0x1b.
    const Case cases[] = {
        {"mixed-case upgrade", {{"Upgrade", "WebSocket"}}, true, ""},
        {"upgrade list", {{"Upgrade", "websocket, h2c"}}, false, "debug kalvero_server::http_server Upgrade is not to websocket\n"},
        {"version 8", {{"Sec-WebSocket-Version", "8"}}, false,
         "error kalvero_server::http_server Websocket protocol version must be 13\n"},
        {"connection list", {{"Connection", "keep-alive, Upgrade"}}, true, ""},
        {"quoted upgrade", {{"Connection", "keep-alive, \"upgrade\""}}, false,
         "error kalvero_server::http_server It must be upgrade connection\n"},
        {"host with a control byte", {{"Host", "a\x01" "b"}}, false,
         "error kalvero_server::http_server Invalid host header: failed to convert header to a str\n"},
    };
    for (const auto& c : cases) {
        // Created anew for each case so that one case's messages do not reach the next.
        kalvero_test::LogCapture logs;
        auto req = good_handshake();
        for (const auto& [k, v] : c.set) req.set(k, v);
        auto d = upgrade_websocket(req, info_from("203.0.113.7:5000"), TrustedProxies());
        EXPECT_EQ(d.accepted, c.accepted) << c.what;
        EXPECT_EQ(logs.text(), c.events) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(d.response.result(), http::status::bad_request) << c.what;
        }
    }
}

TEST(WebSocketUpgrade, TwoConnectionHeadersAreJoined) {
    auto req = good_handshake();
    // The baseline value must go first, since its own "Upgrade" would satisfy the check without
    // any joining.
    req.erase(http::field::connection);
    req.insert(http::field::connection, "keep-alive");
    req.insert(http::field::connection, "upgrade");
    EXPECT_TRUE(upgrade_websocket(req, info_from("203.0.113.7:5000"), TrustedProxies()).accepted);
}

// A failed check does not end the run: one request yields five messages in a fixed order. The
// version is set, so its message is absent, and the loopback peer brings in the x-real-ip check
// even with default proxies.
TEST(WebSocketUpgrade, EveryCheckRunsAndLogs) {
    kalvero_test::LogCapture logs;
    HttpRequest req(http::verb::get, "/v1/", 11);
    req.set(http::field::sec_websocket_version, "13");
    auto d = upgrade_websocket(req, info_from("127.0.0.1:4000"), TrustedProxies());
    EXPECT_FALSE(d.accepted);
    EXPECT_EQ(logs.text(),
              "debug kalvero_server::http_server Upgrade is not to websocket\n"
              "error kalvero_server::http_server It must be upgrade connection\n"
              "error kalvero_server::http_server Websocket key missing\n"
              "error kalvero_server::http_server x-real-ip header not exists\n"
              "error kalvero_server::http_server Host header not exists\n");
}

TEST(WebSocketUpgrade, ProxyHeadersCountOnlyFromTrustedProxies) {
    struct Case {
        const char* peer;
        const char* real_ip;
        const char* dn;
        bool accepted;
        // Not compared when the case is refused, so that row leaves it empty.
        std::string peer_after;
        std::optional<std::string> dn_after;
    };
    const Case cases[] = {
        {"127.0.0.1:4000", "198.51.100.2:6000", "CN=abcdefg", true, "198.51.100.2:6000", "abcdefg"},
        {"127.0.0.1:4000", "[2001:db8::5]:6000", "CN=", true, "[2001:db8::5]:6000", std::nullopt},
        {"127.0.0.1:4000", "198.51.100.2", nullptr, false, "", std::nullopt},
        {"203.0.113.7:5000", "198.51.100.2:6000", "CN=abcdefg", true, "203.0.113.7:5000", std::nullopt},
        {"10.9.8.7:5000", "198.51.100.2:6000", nullptr, true, "198.51.100.2:6000", std::nullopt},
    };
    const auto trusted = TrustedProxies::parse("10.9.0.0/16");
    for (const auto& c : cases) {
        auto req = good_handshake();
        req.set("x-real-ip", c.real_ip);
        if (c.dn) req.set("x-dn", c.dn);
        auto d = upgrade_websocket(req, info_from(c.peer), trusted);
        EXPECT_EQ(d.accepted, c.accepted) << c.peer << " " << c.real_ip;
        if (!c.accepted) continue;
        EXPECT_EQ(format_socket_addr(d.info.peer_addr), c.peer_after) << c.real_ip;
        EXPECT_EQ(d.info.dn, c.dn_after) << c.real_ip;
    }
}

TEST(SocketAddr, ParsesAndFormatsBothFamilies) {
    struct Case {
        const char* text;
        const char* formatted;  // nullptr: must not parse
    };
    const Case cases[] = {
        {"1.2.3.4:80", "1.2.3.4:80"},
        {"[::1]:443", "[::1]:443"},
        {"[fe80::1%3]:22", "[fe80::1%3]:22"},
        {"1.2.3.4", nullptr},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"::1:80", nullptr},
        {"[::1]", nullptr},
        {"[fe80::1%eth0]:22", nullptr},
        {"01.2.3.4:80", nullptr},
        {"1.2.3.4:+80", nullptr},
    };
    for (const auto& c : cases) {
        auto ep = parse_socket_addr(c.text);
        if (!c.formatted) {
            EXPECT_FALSE(ep) << c.text;
            continue;
        }
        // ASSERT rather than EXPECT, because the next line dereferences ep; a failure here ends
        // the whole test, including later rows.
        ASSERT_TRUE(ep) << c.text;
        EXPECT_EQ(format_socket_addr(*ep), c.formatted);
    }
}

}  // namespace
}  // namespace kalvero_server
