// Outgoing WebSocket connections against real peers started by the tests: a
// WebSocket echo server on loopback (plain and TLS with a CA of the test),
// microsocks as a SOCKS5 proxy with user name and password, and tinyproxy as an
// HTTP CONNECT proxy with basic authentication. These tests set MACHINE_KEY;
// each test runs as a process of its own under ctest.
#pragma once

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

namespace qrt_common::websocket_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::IoThreads;
using testing::TempDir;

constexpr const char* machine_key = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4";
constexpr const char* proxy_user = "alice";
constexpr const char* proxy_plain_password = "s3cret-Pw";

// The stored form of `plain` under the current MACHINE_KEY, made by the
// openssl tool (first 32 key bytes, all-zero vector).
inline std::string stored_secret(const TempDir& dir, const std::string& plain) {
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

inline tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A port that nothing listens on (bound, read, released).
inline unsigned short closed_port() { return testing::free_port(); }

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
inline asio::awaitable<Connected> connect(WebSocketRequest request, std::optional<ClientProxy> proxy, tcp::endpoint target,
                                   std::optional<TlsConnector> connector = std::nullopt) {
    const std::optional<WebSocketConfig> no_config;
    auto r = co_await connect_websocket(std::move(request), proxy, target, no_config, connector);
    co_return std::make_unique<Result<WebSocketConnection>>(std::move(r));
}

inline FramedStream stream_of(WebSocketConnection& c) {
    if (auto* plain = std::get_if<PlainWebSocket>(&c.stream)) return FramedStream::websocket(std::move(*plain));
    return FramedStream::websocket(std::move(std::get<TlsWebSocket>(c.stream)));
}

// Sends a message and a large prepared buffer through `c` to the echo server
// and checks that both come back byte for byte.
inline asio::awaitable<void> expect_echo(WebSocketConnection c) {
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

}  // namespace qrt_common::websocket_test
