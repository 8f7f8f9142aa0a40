// The slave's link to a master played by the test: a WebSocket server over
// TLS with a certificate from a test CA.
#include "log_capture.h"
#include "master/master_link.h"
#include "store/master_server_database.h"
#include "rendezvous.pb.h"
#include "test_util.h"
#include "wire/wire_codec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <future>
#include <mutex>
#include <thread>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

using MasterSocket = websocket::stream<asio::ssl::stream<tcp::socket>>;

// What the master does once a slave's WebSocket is open: it gets every
// binary message the slave sends and may write to the socket.
using MasterScript = std::function<asio::awaitable<void>(MasterSocket&, std::function<void(std::string)> record)>;

class TestMaster {
public:
    TestMaster(asio::io_context& io, const std::string& dir, MasterScript script)
        : tls_(asio::ssl::context::tls_server), acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
        tls_.use_private_key_file(dir + "/server.key", asio::ssl::context::pem);
        tls_.use_certificate_chain_file(dir + "/chain.pem");
        asio::co_spawn(io, serve(std::move(script)), asio::detached);
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // Waits until `n` messages (or TLS handshakes, for `handshakes`) came in.
    std::vector<std::string> wait_messages(std::size_t n, std::chrono::seconds limit = 15s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
        return messages_;
    }
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    std::size_t wait_connections(std::size_t n, std::chrono::seconds limit = 15s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return connections_ >= n; });
        return connections_;
    }

private:
    asio::awaitable<void> serve(MasterScript script) {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            cv_.notify_all();
            asio::co_spawn(acceptor_.get_executor(), one(std::move(socket), script), asio::detached);
        }
    }

    asio::awaitable<void> one(tcp::socket socket, MasterScript script) {
        MasterSocket ws(std::move(socket), tls_);
        auto [hs] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
        if (hs) co_return;
        auto [ac] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ac) co_return;
        co_await script(ws, [this](std::string m) {
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(std::move(m));
            }
            cv_.notify_all();
        });
    }

    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> messages_;
    std::size_t connections_ = 0;
};

asio::awaitable<std::optional<std::string>> read_binary(MasterSocket& ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<void> send_message(MasterSocket& ws, const google::protobuf::Message& m) {
    ws.binary(true);
    const std::string bytes = qrt_common::encode(m);
    co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

qrt::ServerMessage auth_result(bool success, const std::string& error) {
    qrt::ServerMessage m;
    m.mutable_auth_result()->set_success(success);
    m.mutable_auth_result()->set_error_message(error);
    return m;
}

// Records every binary message; answers the first (the login) with `answer`.
MasterScript answering(std::optional<qrt::ServerMessage> answer) {
    return [answer](MasterSocket& ws, std::function<void(std::string)> record) -> asio::awaitable<void> {
        bool first = true;
        for (;;) {
            auto m = co_await read_binary(ws);
            if (!m) co_return;
            record(*m);
            if (first && answer) co_await send_message(ws, *answer);
            first = false;
        }
    };
}

std::string login_key(const std::string& bytes) {
    auto m = qrt_common::decode<qrt::RendezvousMessage>(bytes);
    if (!m || !m->has_slave_server_login()) return "<not a login>";
    return m->slave_server_login().api_key();
}

class MasterLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        kalvero_test::make_test_pki(dir_.str());
        ca_ = kalvero_test::read_file(dir_.path() / "ca.pem");
    }
    void TearDown() override {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    void run() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    std::string url(unsigned short port, const std::string& host = "localhost") {
        return "wss://" + host + ":" + std::to_string(port);
    }
    // Waits until the captured log holds `text`.
    bool wait_log(const std::string& text, std::chrono::seconds limit = 15s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (logs_.text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Masters live in the fixture so that they outlive the io threads,
    // which TearDown stops.
    TestMaster& make_master(const std::string& dir, MasterScript script) {
        return masters_.emplace_back(io_, dir, std::move(script));
    }

    kalvero_test::LogCapture logs_;
    kalvero_test::TempDir dir_;
    std::string ca_;
    asio::io_context io_;
    std::vector<std::thread> threads_;
    std::list<TestMaster> masters_;
};

TEST_F(MasterLinkTest, LogsInWithTheKeyAndForwardsReportsInOrder) {
    auto& master = make_master(dir_.str(), answering(auth_result(true, "")));
    auto [sender, receiver] = make_link_queue(io_.get_executor());
    MasterServerDatabase db(sender);
    // Reports queued before the link is up go out right after the login.
    for (int i = 0; i < 3; ++i) {
        qrt::ConnectionsClose close;
        close.set_addr("10.0.0." + std::to_string(i) + ":1");
        ASSERT_TRUE(sender.try_send([&] {
                        qrt::ServerMessage m;
                        *m.mutable_connections_close() = close;
                        return m;
                    }()) == std::nullopt);
    }
    asio::co_spawn(io_, run_master_link(url(master.port()), ca_, "the-api-key", std::move(receiver)), asio::detached);
    run();

    auto got = master.wait_messages(4);
    ASSERT_EQ(got.size(), 4u) << logs_.text();
    EXPECT_EQ(login_key(got[0]), "the-api-key");
    for (int i = 0; i < 3; ++i) {
        auto m = qrt_common::decode<qrt::ServerMessage>(got[1 + i]);
        ASSERT_TRUE(m && m->has_connections_close());
        EXPECT_EQ(m->connections_close().addr(), "10.0.0." + std::to_string(i) + ":1");
    }
    EXPECT_TRUE(wait_log("debug kalvero_server::master_server Connected to master server"));

    // A traffic report through the store arrives whole.
    qrt::ConnectionsTraffic traffic;
    auto* t = traffic.add_connections();
    t->set_uuid("u-1");
    t->set_active(true);
    t->set_traffic(-5);
    std::promise<bool> ok;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { ok.set_value(bool(co_await db.update_connections(traffic))); },
                   asio::detached);
    EXPECT_TRUE(ok.get_future().get());
    got = master.wait_messages(5);
    ASSERT_EQ(got.size(), 5u);
    auto m = qrt_common::decode<qrt::ServerMessage>(got[4]);
    ASSERT_TRUE(m && m->has_connections_traffic());
    EXPECT_EQ(m->connections_traffic().connections(0).uuid(), "u-1");
    EXPECT_EQ(m->connections_traffic().connections(0).traffic(), -5);
    EXPECT_EQ(logs_.text().find("the-api-key"), std::string::npos) << "the key must never be logged";
}

TEST_F(MasterLinkTest, RefusedLoginIsLoggedAndTheLinkStaysOpen) {
    auto& master = make_master(dir_.str(), answering(auth_result(false, "Invalid API key")));
    auto [sender, receiver] = make_link_queue(io_.get_executor());
    asio::co_spawn(io_, run_master_link(url(master.port()), ca_, "k", std::move(receiver)), asio::detached);
    run();
    ASSERT_TRUE(wait_log("error kalvero_server::master_server Master server auth error: Invalid API key"));
    qrt::ServerMessage report;
    report.mutable_connections_close()->set_addr("1.2.3.4:5");
    ASSERT_EQ(sender.try_send(report), std::nullopt);
    auto got = master.wait_messages(2);
    ASSERT_EQ(got.size(), 2u) << "reports still go out after a refused login";
    EXPECT_EQ(master.connections(), 1u);
    EXPECT_EQ(logs_.text().find("MasterServer error"), std::string::npos) << logs_.text();
}

TEST_F(MasterLinkTest, UnexpectedMessagesEndTheConnection) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(MasterSocket&)> act;
        const char* error;
    };
    const Case cases[] = {
        {"ping",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             co_await ws.async_ping("hi", asio::as_tuple(asio::use_awaitable));
         },
         "MasterServer error: Master server invalid msg: Ping("},
        {"text",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             ws.text(true);
             co_await ws.async_write(asio::buffer(std::string("hello")), asio::as_tuple(asio::use_awaitable));
         },
         "MasterServer error: Master server invalid msg: Text(\"hello\")"},
        {"close member",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             qrt::ServerMessage m;
             m.mutable_connections_close()->set_addr("9.9.9.9:9");
             co_await send_message(ws, m);
         },
         "MasterServer error: Invalid master server message: Some(ConnectionsClose("},
        {"no member",
         [](MasterSocket& ws) -> asio::awaitable<void> { co_await send_message(ws, qrt::ServerMessage()); },
         "MasterServer error: Invalid master server message: None"},
        {"undecodable",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             ws.binary(true);
             co_await ws.async_write(asio::buffer(std::string("\xff\xff\xff")), asio::as_tuple(asio::use_awaitable));
         },
         "MasterServer error: "},
        {"close frame",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
         },
         "MasterServer error: Master server invalid msg: Close("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        asio::io_context io;
        auto act = c.act;
        TestMaster master(io, dir_.str(), [act](MasterSocket& ws, std::function<void(std::string)> record) -> asio::awaitable<void> {
            auto login = co_await read_binary(ws);
            if (login) record(*login);
            co_await act(ws);
            for (;;) {
                if (!co_await read_binary(ws)) co_return;
            }
        });
        auto [sender, receiver] = make_link_queue(io.get_executor());
        asio::co_spawn(io, run_master_link(url(master.port()), ca_, "k", std::move(receiver)), asio::detached);
        std::thread t([&] { io.run(); });
        EXPECT_TRUE(wait_log(c.error)) << logs_.text();
        io.stop();
        t.join();
    }
}

TEST_F(MasterLinkTest, AMasterWithoutTheCaCertificateNeverGetsTheKey) {
    // A second CA signs the master's certificate; the slave trusts the first.
    kalvero_test::TempDir other;
    kalvero_test::make_test_pki(other.str());
    auto& master = make_master(other.str(), answering(auth_result(true, "")));
    auto [sender, receiver] = make_link_queue(io_.get_executor());
    asio::co_spawn(io_, run_master_link(url(master.port()), ca_, "secret-key", std::move(receiver)), asio::detached);
    run();
    EXPECT_TRUE(wait_log("MasterServer error: "));
    EXPECT_TRUE(master.wait_messages(1, 1s).empty());

    // The right CA but another host name than the certificate's.
    kalvero_test::TempDir named;
    kalvero_test::make_test_pki(named.str(), "master.example");
    const std::string named_ca = kalvero_test::read_file(named.path() / "ca.pem");
    asio::io_context io;
    TestMaster wrong_name(io, named.str(), answering(auth_result(true, "")));
    auto [s2, r2] = make_link_queue(io.get_executor());
    asio::co_spawn(io, run_master_link(url(wrong_name.port(), "localhost"), named_ca, "secret-key", std::move(r2)),
                   asio::detached);
    std::thread t([&] { io.run(); });
    EXPECT_TRUE(wrong_name.wait_messages(1, 3s).empty());
    io.stop();
    t.join();
}

TEST_F(MasterLinkTest, AnAbsentMasterIsTriedAgainEveryFiveSeconds) {
    // A port that refuses connections: bound, then closed.
    unsigned short port;
    {
        tcp::acceptor probe(io_, {asio::ip::address_v4::loopback(), 0});
        port = probe.local_endpoint().port();
    }
    auto [sender, receiver] = make_link_queue(io_.get_executor());
    asio::co_spawn(io_, run_master_link("wss://127.0.0.1:" + std::to_string(port), ca_, "k", std::move(receiver)),
                   asio::detached);
    run();
    ASSERT_TRUE(wait_log("MasterServer error: "));
    auto count = [&] {
        const std::string t = logs_.text();
        std::size_t n = 0;
        for (auto at = t.find("MasterServer error: "); at != std::string::npos; at = t.find("MasterServer error: ", at + 1)) ++n;
        return n;
    };
    // It waits before the next attempt instead of spinning, then tries again.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(), 1u);
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (count() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count(), 2u);
    EXPECT_NE(logs_.text().find("error qrt_common::websocket Failed to connect to server: "), std::string::npos);
}

}  // namespace
}  // namespace kalvero_server
