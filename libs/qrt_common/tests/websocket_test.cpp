// Outgoing WebSocket connections over every path, and how each failure is named.
#include "websocket_test_support.h"

namespace qrt_common {
namespace {

using namespace websocket_test;

TEST_F(WebSocketThroughPeers, MessagesArriveIntactOnEveryPath) {
    const std::string password = stored_secret(dir, proxy_plain_password);
    const std::string socks_url = "socks5://127.0.0.1:" + std::to_string(socks.port());
    const std::string socks_bare = "127.0.0.1:" + std::to_string(socks.port());
    const std::string http_url = "http://127.0.0.1:" + std::to_string(http.port());
    struct Case {
        std::string name;
        bool tls;
        std::optional<ClientProxy> proxy;
        // A connector passed to a "ws" request is not used.
        bool connector;
    };
    const Case cases[] = {
        {"direct", false, std::nullopt, false},
        {"direct, connector ignored by ws", false, std::nullopt, true},
        {"direct TLS", true, std::nullopt, true},
        {"socks5", false, ClientProxy{socks_url, proxy_user, password}, false},
        {"socks5 without a scheme", false, ClientProxy{socks_bare, proxy_user, password}, false},
        {"socks5 TLS", true, ClientProxy{socks_url, proxy_user, password}, true},
        {"http", false, ClientProxy{http_url, proxy_user, password}, false},
        {"http TLS", true, ClientProxy{http_url, proxy_user, password}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = c.tls ? tls_server.endpoint() : plain_server.endpoint();
        WebSocketRequest request{std::string(c.tls ? "wss" : "ws") + "://kalvero.test/echo", {}};
        std::optional<TlsConnector> connector;
        if (c.connector) connector = pki.trusting("ca");
        auto boxed = io.run(connect(std::move(request), c.proxy, target, connector));
        auto& connected = *boxed;
        ASSERT_TRUE(connected) << connected.error().readable();
        EXPECT_EQ(std::holds_alternative<TlsWebSocket>(connected->stream), c.tls);
        EXPECT_TRUE(connected->local_addr.address().is_loopback());
        EXPECT_NE(connected->local_addr.port(), 0);
        io.run(expect_echo(std::move(*connected)));
    }
}

TEST_F(WebSocketThroughPeers, EachFailureHasItsKind) {
    const std::string password = stored_secret(dir, proxy_plain_password);
    const std::string wrong_password = stored_secret(dir, "not-the-password");
    const std::string socks_url = "socks5://127.0.0.1:" + std::to_string(socks.port());
    const std::string http_url = "http://127.0.0.1:" + std::to_string(http.port());
    HttpProxy http_only_to_port_9(9);
    const std::string refusing_http_url = "http://127.0.0.1:" + std::to_string(http_only_to_port_9.port());
    const auto nowhere = loopback(closed_port());
    PlainHttpRefuser plain_http(io.executor());

    struct Case {
        std::string name;
        std::string uri;
        std::optional<ClientProxy> proxy;
        tcp::endpoint target;
        std::optional<TlsConnector> connector;
        CommonError::Kind kind;
        std::string text;  // the display text, when fixed
    };
    const Case cases[] = {
        {"socks5, wrong password", "ws://kalvero.test/", ClientProxy{socks_url, proxy_user, wrong_password},
         plain_server.endpoint(), std::nullopt, CommonError::Kind::Socks, ""},
        {"socks5, password that does not decipher", "ws://kalvero.test/",
         ClientProxy{socks_url, proxy_user, "00AAAA"}, plain_server.endpoint(), std::nullopt,
         CommonError::Kind::Socks, "password length should between 1 to 255"},
        {"socks5, no credentials offered", "ws://kalvero.test/", ClientProxy{socks_url, "  ", password},
         plain_server.endpoint(), std::nullopt, CommonError::Kind::Socks, ""},
        {"socks5, target refuses", "ws://kalvero.test/", ClientProxy{socks_url, proxy_user, password}, nowhere,
         std::nullopt, CommonError::Kind::Socks, ""},
        {"http, wrong password", "ws://kalvero.test/", ClientProxy{http_url, proxy_user, wrong_password},
         plain_server.endpoint(), std::nullopt, CommonError::Kind::Http,
         "proxy refused the tunnel: 401 Unauthorized"},
        // Sent with an empty password, which the proxy refuses (tinyproxy
        // answers wrong credentials with 401).
        {"http, password that does not decipher", "ws://kalvero.test/", ClientProxy{http_url, proxy_user, "00AAAA"},
         plain_server.endpoint(), std::nullopt, CommonError::Kind::Http,
         "proxy refused the tunnel: 401 Unauthorized"},
        {"http, CONNECT refused", "ws://kalvero.test/", ClientProxy{refusing_http_url, proxy_user, password},
         plain_server.endpoint(), std::nullopt, CommonError::Kind::Http, "proxy refused the tunnel: 403 Access violation"},
        {"proxy not listening", "ws://kalvero.test/",
         ClientProxy{"socks5://127.0.0.1:" + std::to_string(nowhere.port()), proxy_user, password},
         plain_server.endpoint(), std::nullopt, CommonError::Kind::IO, "Connection refused (os error 111)"},
        {"proxy text naming no host", "ws://kalvero.test/", ClientProxy{"proxy.example:3128", "", ""},
         plain_server.endpoint(), std::nullopt, CommonError::Kind::IO, ""},
        {"unparsable proxy text", "ws://kalvero.test/", ClientProxy{"127.0.0.1:99999", "", ""},
         plain_server.endpoint(), std::nullopt, CommonError::Kind::Common, "URL parse error: invalid port number"},
        {"target not listening", "ws://kalvero.test/", std::nullopt, nowhere, std::nullopt, CommonError::Kind::IO,
         "Connection refused (os error 111)"},
        {"certificate from another CA", "wss://kalvero.test/", std::nullopt, tls_server.endpoint(),
         pki.trusting("other"), CommonError::Kind::TLS, ""},
        {"wrong host name", "wss://elsewhere.test/", std::nullopt, tls_server.endpoint(), pki.trusting("ca"),
         CommonError::Kind::TLS, ""},
        {"certificate from another CA, through socks5", "wss://kalvero.test/",
         ClientProxy{socks_url, proxy_user, password}, tls_server.endpoint(), pki.trusting("other"),
         CommonError::Kind::TLS, ""},
        // The WebSocket server drops the connection on reading a ClientHello.
        {"TLS to a plain server that hangs up", "wss://kalvero.test/", std::nullopt, plain_server.endpoint(),
         pki.trusting("ca"), CommonError::Kind::IO, ""},
        {"TLS to a server answering in plain HTTP", "wss://kalvero.test/", std::nullopt, plain_http.endpoint(),
         pki.trusting("ca"), CommonError::Kind::Certificate, ""},
        {"plain to a TLS server", "ws://kalvero.test/", std::nullopt, tls_server.endpoint(), std::nullopt,
         CommonError::Kind::WS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketRequest request{c.uri, {}};
        auto boxed = io.run(connect(std::move(request), c.proxy, c.target, c.connector));
        auto& connected = *boxed;
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), c.kind) << connected.error().readable();
        if (!c.text.empty()) {
            EXPECT_EQ(connected.error().to_string(), c.text);
        }
    }
}

// Both proxies are asked for an IPv6 target in its own form (SOCKS5 address
// type 4, "[addr]:port" in the CONNECT line) and reach it.

}  // namespace
}  // namespace qrt_common
