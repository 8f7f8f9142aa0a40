// Outgoing WebSocket connections against real peers started by the tests: a
// WebSocket echo server on loopback (plain and TLS with a CA of the test),
// microsocks as a SOCKS5 proxy with user name and password, and tinyproxy as an
// HTTP CONNECT proxy with basic authentication. These tests set MACHINE_KEY;
// each test runs as a process of its own under ctest.
#include "config/config_file.h"
#include "log_target.h"
#include "net_fixture.h"
#include "rendezvous.pb.h"
#include "stream/tcp.h"
#include "stream/websocket.h"
#include "ws_test_server.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/write.hpp>

#include <array>
#include <fstream>
#include <sstream>

namespace qrt_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::IoThreads;
using testing::TempDir;

constexpr const char* machine_key = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4";
constexpr const char* proxy_user = "alice";
constexpr const char* proxy_plain_password = "s3cret-Pw";

// The stored form of `plain` under the current MACHINE_KEY, made by the
// openssl tool (first 32 key bytes, all-zero vector).
std::string stored_secret(const TempDir& dir, const std::string& plain) {
    std::string key = MACHINE_KEY().get().substr(0, 32);
    key.resize(32, '\0');
    std::string hex;
    for (unsigned char c : key) {
        const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    testing::write_bytes(dir / "plain", plain);
    std::string body = testing::run_ok(dir.path(), "openssl enc -aes-256-cbc -K " + hex +
                                                       " -iv 00000000000000000000000000000000 -base64 -A -in plain");
    return "00" + body;
}

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A port that nothing listens on (bound, read, released).
unsigned short closed_port() { return testing::free_port(); }

// microsocks on loopback that wants user name and password.
class Socks5Proxy {
public:
    Socks5Proxy()
        : port_(testing::free_port()),
          process_({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", proxy_user, "-P",
                    proxy_plain_password}) {
        EXPECT_TRUE(process_.started()) << "microsocks did not start";
        EXPECT_TRUE(testing::wait_for_port(port_)) << "microsocks does not listen";
    }
    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    testing::ChildProcess process_;
};

// tinyproxy on loopback with basic authentication; `connect_port`, when set,
// is the only port it tunnels to.
class HttpProxy {
public:
    explicit HttpProxy(std::optional<unsigned short> connect_port = std::nullopt) : port_(testing::free_port()) {
        {
            std::ofstream conf(dir_ / "tinyproxy.conf");
            conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Critical\n"
                 << "BasicAuth " << proxy_user << " " << proxy_plain_password << "\n";
            if (connect_port) conf << "ConnectPort " << *connect_port << "\n";
        }
        process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()});
        EXPECT_TRUE(process_->started()) << "tinyproxy did not start";
        EXPECT_TRUE(testing::wait_for_port(port_)) << "tinyproxy does not listen";
    }
    unsigned short port() const { return port_; }

private:
    TempDir dir_;
    unsigned short port_;
    std::optional<testing::ChildProcess> process_;
};

// A CA "ca" with a server certificate for "kalvero.test" (and 127.0.0.1), and
// a second, unrelated CA "other".
class TestPki {
public:
    TestPki() {
        EXPECT_TRUE(testing::make_ca(dir_.path(), "ca"));
        EXPECT_TRUE(testing::make_ca(dir_.path(), "other"));
        EXPECT_TRUE(testing::make_server_cert(dir_.path(), "ca", "server", "kalvero.test"));
    }
    std::shared_ptr<asio::ssl::context> server_context() const {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        context->use_certificate_chain_file((dir_ / "server.pem").string());
        context->use_private_key_file((dir_ / "server.key").string(), asio::ssl::context::pem);
        return context;
    }
    TlsConnector trusting(const std::string& ca) const {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        context->load_verify_file((dir_ / (ca + ".pem")).string());
        context->set_verify_mode(asio::ssl::verify_peer);
        return TlsConnector{context, true};
    }

private:
    TempDir dir_;
};

// Answers whatever it is sent with a plain-text HTTP 400, as a web server
// that speaks no TLS does.
class PlainHttpRefuser {
public:
    explicit PlainHttpRefuser(asio::any_io_executor executor)
        : acceptor_(std::make_shared<tcp::acceptor>(executor, loopback(0))), endpoint_(acceptor_->local_endpoint()) {
        asio::co_spawn(executor, serve(acceptor_), asio::detached);
    }
    const tcp::endpoint& endpoint() const { return endpoint_; }

private:
    static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor) {
        using asio::as_tuple;
        using asio::use_awaitable;
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
            if (ec) co_return;
            std::array<char, 1024> in{};
            auto [rec, n] = co_await socket.async_read_some(asio::buffer(in), as_tuple(use_awaitable));
            if (rec) continue;
            const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(answer), as_tuple(use_awaitable));
        }
    }

    std::shared_ptr<tcp::acceptor> acceptor_;
    tcp::endpoint endpoint_;
};

using Connected = std::unique_ptr<Result<WebSocketConnection>>;

// connect_websocket, boxed: what the test pool hands back must be default
// constructible.
asio::awaitable<Connected> connect(WebSocketRequest request, std::optional<ClientProxy> proxy, tcp::endpoint target,
                                   std::optional<TlsConnector> connector = std::nullopt) {
    const std::optional<WebSocketConfig> no_config;
    auto r = co_await connect_websocket(std::move(request), proxy, target, no_config, connector);
    co_return std::make_unique<Result<WebSocketConnection>>(std::move(r));
}

FramedStream stream_of(WebSocketConnection& c) {
    if (auto* plain = std::get_if<PlainWebSocket>(&c.stream)) return FramedStream::websocket(std::move(*plain));
    return FramedStream::websocket(std::move(std::get<TlsWebSocket>(c.stream)));
}

// Sends a message and a large prepared buffer through `c` to the echo server
// and checks that both come back byte for byte.
asio::awaitable<void> expect_echo(WebSocketConnection c) {
    auto stream = stream_of(c);
    qrt::RendezvousMessage message;
    message.mutable_punch_hole_response()->set_server_version("2.6.1216 \xE2\x82\xAC");
    EXPECT_TRUE(co_await stream.send(message));
    auto back = co_await stream.next();
    EXPECT_TRUE(back && *back);
    if (back && *back) {
        EXPECT_EQ(std::string((*back)->begin(), (*back)->end()), message.SerializeAsString());
    }

    Bytes large(300 * 1024);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + i / 1024);
    Bytes sent = large;
    EXPECT_TRUE(co_await stream.send_raw(std::move(sent)));
    back = co_await stream.next();
    EXPECT_TRUE(back && *back && **back == large);
    co_await stream.close();
}

struct Fixture : ::testing::Test {
    void SetUp() override { MACHINE_KEY().set(machine_key); }

    IoThreads io;
    TempDir dir;
    TestPki pki;
    testing::WsTestServer plain_server{io.executor(), testing::ServerBehaviour::echo};
    testing::WsTestServer tls_server{io.executor(), testing::ServerBehaviour::echo, pki.server_context()};
    Socks5Proxy socks;
    HttpProxy http;
};

using WebSocketThroughPeers = Fixture;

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
TEST_F(WebSocketThroughPeers, Ipv6TargetsThroughBothProxies) {
    boost::system::error_code no_v6;
    {
        tcp::acceptor probe(io.context());
        probe.open(tcp::v6(), no_v6);
        if (!no_v6) probe.bind({asio::ip::make_address("::1"), 0}, no_v6);
    }
    if (no_v6) GTEST_SKIP() << "no IPv6 loopback here: " << no_v6.message();
    testing::WsTestServer v6_server(io.executor(), testing::ServerBehaviour::echo, nullptr, "::1");
    const std::string password = stored_secret(dir, proxy_plain_password);
    const ClientProxy proxies[] = {
        {"socks5://127.0.0.1:" + std::to_string(socks.port()), proxy_user, password},
        {"http://127.0.0.1:" + std::to_string(http.port()), proxy_user, password},
    };
    for (const auto& proxy : proxies) {
        SCOPED_TRACE(proxy.proxy);
        WebSocketRequest request{"ws://kalvero.test/", {}};
        auto boxed = io.run(connect(std::move(request), proxy, v6_server.endpoint()));
        auto& connected = *boxed;
        ASSERT_TRUE(connected) << connected.error().readable();
        io.run(expect_echo(std::move(*connected)));
    }
}

// Every line logged while connecting, at every level and target.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%n|%l|%v");
        set_logger_factory([sink = sink_](const std::string& target) {
            auto log = std::make_shared<spdlog::logger>(target, sink);
            log->set_level(spdlog::level::trace);
            return log;
        });
    }
    ~LogCapture() { set_logger_factory(nullptr); }
    std::string take() {
        std::string text = out_.str();
        out_.str("");
        return text;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(WebSocketThroughPeers, ProxyCredentialsNeverReachTheLog) {
    const std::string password = stored_secret(dir, proxy_plain_password);
    const std::string socks_port = std::to_string(socks.port());
    const std::string http_port = std::to_string(http.port());
    struct Case {
        std::string name;
        ClientProxy proxy;
        bool connects;
        std::string trace_line;
        std::string addr_line;
    };
    const Case cases[] = {
        {"socks5 with user info in the URL",
         {"socks5://alice:url-pass@127.0.0.1:" + socks_port, proxy_user, password},
         true,
         "qrt_common::websocket|trace|Connect via proxy: ClientProxy { proxy: \"socks5://MASKED@127.0.0.1:" +
             socks_port + "\", username: \"alice\", password: MASKED }",
         "qrt_common::websocket|debug|proxy_addr: 127.0.0.1:" + socks_port},
        {"http with user info in the URL",
         {"http://alice:url-pass@127.0.0.1:" + http_port, proxy_user, password},
         true,
         "qrt_common::websocket|trace|Connect via proxy: ClientProxy { proxy: \"http://MASKED@127.0.0.1:" +
             http_port + "\", username: \"alice\", password: MASKED }",
         "qrt_common::websocket|debug|proxy_addr: 127.0.0.1:" + http_port},
        // Read as a URL of the scheme "alice" with no host, so nothing is reached.
        {"bare address with user info, empty password",
         {"alice:url-pass@127.0.0.1:" + socks_port, proxy_user, ""},
         false,
         "qrt_common::websocket|trace|Connect via proxy: ClientProxy { proxy: \"MASKED@127.0.0.1:" + socks_port +
             "\", username: \"alice\", password: EMPTY }",
         "qrt_common::websocket|debug|proxy_addr: :1080"},
        {"wrong password",
         {"http://alice:url-pass@127.0.0.1:" + http_port, proxy_user, stored_secret(dir, "url-pass")},
         false,
         "qrt_common::websocket|trace|Connect via proxy: ClientProxy { proxy: \"http://MASKED@127.0.0.1:" +
             http_port + "\", username: \"alice\", password: MASKED }",
         "qrt_common::websocket|debug|proxy_addr: 127.0.0.1:" + http_port},
    };
    // What must never show: the passwords, their stored forms and what an
    // HTTP proxy is sent for them.
    const std::vector<std::string> secrets = {proxy_plain_password, "url-pass", password.substr(2),
                                              "YWxpY2U6czNjcmV0LVB3", "YWxpY2U6dXJsLXBhc3M"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        WebSocketRequest request{"ws://kalvero.test/", {}};
        auto boxed = io.run(connect(std::move(request), c.proxy, plain_server.endpoint()));
        auto& connected = *boxed;
        EXPECT_EQ(bool(connected), c.connects) << (connected ? "" : connected.error().readable());
        if (connected) io.run(expect_echo(std::move(*connected)));
        const std::string lines = capture.take();
        EXPECT_NE(lines.find(c.trace_line + "\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.addr_line + "\n"), std::string::npos) << lines;
        for (const auto& secret : secrets) {
            EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in\n" << lines;
        }
    }
}

TEST(ClientProxyText, PasswordsAndUserInfoShowOnlyAsMarkers) {
    struct Case {
        std::string proxy;
        std::string password;
        std::string readable;
    };
    const Case cases[] = {
        {"socks5://1.2.3.4:1080", "00abc", R"(ClientProxy { proxy: "socks5://1.2.3.4:1080", username: "u", password: MASKED })"},
        {"1.2.3.4", "", R"(ClientProxy { proxy: "1.2.3.4", username: "u", password: EMPTY })"},
        // A password holding "/", "#" or "@" is hidden whole, not only the part
        // a URL parser would take for user info.
        {"http://u:p@ss/w#rd@1.2.3.4:3128", "", R"(ClientProxy { proxy: "http://MASKED@1.2.3.4:3128", username: "u", password: EMPTY })"},
        {"u:p\"w@1.2.3.4", "x", R"(ClientProxy { proxy: "MASKED@1.2.3.4", username: "u", password: MASKED })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((ClientProxy{c.proxy, "u", c.password}.readable()), c.readable);
    }
}

TEST(ProxyAddressText, SchemePortAndHostAsTheUrlGivesThem) {
    struct Case {
        std::string proxy;
        ProxyScheme scheme;
        std::string text;
    };
    const Case cases[] = {
        {"192.0.2.1:1085", ProxyScheme::Socks5, "192.0.2.1:1085"},
        {"192.0.2.1", ProxyScheme::Socks5, "192.0.2.1:1080"},
        {"http://192.0.2.1", ProxyScheme::Http, "192.0.2.1:3128"},
        {"http://192.0.2.1:80", ProxyScheme::Http, "192.0.2.1:3128"},
        {"http://192.0.2.1:8080", ProxyScheme::Http, "192.0.2.1:8080"},
        {"https://192.0.2.1", ProxyScheme::Socks5, "192.0.2.1:1080"},
        {"socks4://192.0.2.1", ProxyScheme::Socks5, "192.0.2.1:1080"},
        {"socks5://[2001:db8::5]:1081", ProxyScheme::Socks5, "[2001:db8::5]:1081"},
        // A host name and a port read as a URL whose scheme is the host name.
        {"proxy.example:3128", ProxyScheme::Socks5, ":1080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        auto address = parse_proxy_address(c.proxy);
        ASSERT_TRUE(address) << address.error().to_string();
        EXPECT_EQ(readable(address->scheme), readable(c.scheme));
        EXPECT_EQ(address->text(), c.text);
    }

    struct Bad {
        std::string proxy;
        std::string text;
    };
    const Bad bad[] = {
        {"192.0.2.1:99999", "URL parse error: invalid port number"},
        {"http://192.0.2.1:99999", "Failed url parse: InvalidPort"},
        {"socks5://[2001:db8::5", "Failed url parse: InvalidIpv6Address"},
    };
    for (const auto& b : bad) {
        auto address = parse_proxy_address(b.proxy);
        ASSERT_FALSE(address) << b.proxy;
        EXPECT_EQ(address.error().kind(), CommonError::Kind::Common);
        EXPECT_EQ(address.error().to_string(), b.text);
    }
}

// The path and query go into the request line as they are read: what may not
// stand there raw is written as %XX, and reading that form again changes
// nothing.
TEST(UrlPath, ControlsSpacesAndNonAsciiArePercentEncoded) {
    struct Case {
        std::string url;
        std::string path_and_query;
    };
    const Case cases[] = {
        {"ws://h/a b", "/a%20b"},
        {std::string("ws://h/\0\x01x\0#frag", 12), "/%00%01x%00"},
        {"wss://h/p\xc3\xa4th?q=\xc3\xa4 1", "/p%C3%A4th?q=%C3%A4%201"},
        {"ws://h/{`<\">}?'<\">`{}", "/%7B%60%3C%22%3E%7D?%27%3C%22%3E`{}"},
        {"ws://h/already%20encoded?x=%41", "/already%20encoded?x=%41"},
        {"ws://h?x", "/?x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = detail::parse_url(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->path_and_query, c.path_and_query);
        auto again = detail::parse_url("ws://h" + url->path_and_query);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->path_and_query, c.path_and_query);
    }
}

TEST(HttpConnectRequest, BracketsAnIpv6TargetAndSendsBasicCredentials) {
    const tcp::endpoint target(asio::ip::make_address("2001:db8::5"), 21118);
    EXPECT_EQ(http_connect_request(target, std::nullopt),
              "CONNECT [2001:db8::5]:21118 HTTP/1.1\r\nHost: [2001:db8::5]:21118\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(http_connect_request(loopback(80), ProxyCredentials{"alice", ""}),
              "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nProxy-Connection: Keep-Alive\r\n"
              "Proxy-Authorization: Basic YWxpY2U6\r\n\r\n");
}

}  // namespace
}  // namespace qrt_common
