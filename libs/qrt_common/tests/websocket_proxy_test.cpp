// Outgoing WebSocket connections through the proxies: IPv6 targets, what the
// log shows of their credentials, and the texts that name a proxy.
#include "websocket_test_support.h"

namespace qrt_common {
namespace {

using namespace websocket_test;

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
        // In a special URL a backslash is a slash, in the path only.
        {"ws://h\\x", "/x"},
        {"wss://h/a\\b?c\\d", "/a/b?c\\d"},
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

TEST(UrlHost, FileUrlsTakeTheHostOnlyBetweenTheirTwoSlashes) {
    struct Case {
        std::string url;
        std::string host;
        std::string path_and_query;
    };
    const Case cases[] = {
        {"file:///%BD", "", "/%BD"},
        {"file://h/x", "h", "/x"},
        {"file:x", "", "/x"},
        {"file::,@\\", "", "/:,@/"},
        {"file:////x", "", "//x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = detail::parse_url(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path_and_query, c.path_and_query);
        auto again = detail::parse_url("file://" + *url->host + url->path_and_query);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->host, c.host);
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
