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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
    // The slave's end of each connection, in order.
    std::vector<tcp::endpoint> slave_ends() {
        std::lock_guard lock(mutex_);
        return slave_ends_;
    }

private:
    asio::awaitable<void> serve(MasterScript script) {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lock(mutex_);
                ++connections_;
                boost::system::error_code ignored;
                slave_ends_.push_back(socket.remote_endpoint(ignored));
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
    std::vector<tcp::endpoint> slave_ends_;
};

// A master that stops at one step and then holds the connection open, saying
// nothing: right after the TCP accept, after the TLS handshake (the upgrade
// request goes unanswered), or with the WebSocket open but never read from.
enum class Stall { after_accept, after_tls, without_reading };

class StallingMaster {
public:
    StallingMaster(asio::io_context& io, const std::string& dir, Stall stall)
        : tls_(asio::ssl::context::tls_server), acceptor_(io), stall_(stall) {
        tls_.use_private_key_file(dir + "/server.key", asio::ssl::context::pem);
        tls_.use_certificate_chain_file(dir + "/chain.pem");
        acceptor_.open(tcp::v4());
        // A small window, inherited by accepted sockets, so that a master
        // that never reads stops the slave's writes after a few megabytes.
        acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        asio::co_spawn(io, serve(), asio::detached);
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    std::size_t wait_connections(std::size_t n, std::chrono::seconds limit = 15s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return connections_ >= n; });
        return connections_;
    }

private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            cv_.notify_all();
            asio::co_spawn(acceptor_.get_executor(), hold(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> hold(tcp::socket socket) {
        MasterSocket ws(std::move(socket), tls_);
        if (stall_ != Stall::after_accept) {
            auto [hs] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                 asio::as_tuple(asio::use_awaitable));
            if (hs) co_return;
        }
        if (stall_ == Stall::without_reading) {
            auto [ac] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ac) co_return;
        }
        asio::steady_timer forever(acceptor_.get_executor(), std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    const Stall stall_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t connections_ = 0;
};

// Notes whether two threads ever ran work of the link at the same time. Each
// function waits a little before it runs and then looks for another thread
// inside, so that an overlap, where the link allows one, shows up at once.
struct OverlapProbe {
    std::atomic<int> threads_inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<std::size_t> runs{0};
};

// One outermost run of a probed function on some thread.
struct ProbeRun {
    std::atomic<bool> finished{false};
};
thread_local int probe_depth = 0;
thread_local std::shared_ptr<ProbeRun> current_run;

// An executor that runs everything of `Inner` under an OverlapProbe. A
// function run inline from inside another counts as the same thread's work.
// A function handed on from inside a run (as a strand hands its next batch
// to another thread while the finished batch returns) waits for that run to
// end: it follows that run and does not overlap it.
template <class Inner>
class ProbedExecutor {
public:
    ProbedExecutor(Inner inner, OverlapProbe& probe) : inner_(std::move(inner)), probe_(&probe) {}

    template <class Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> ProbedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(inner_, p), *probe_};
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> ProbedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(inner_, p), *probe_};
    }

    template <class F>
    void execute(F f) const {
        inner_.execute([f = std::move(f), probe = probe_, parent = current_run]() mutable {
            if (probe_depth++ != 0) {
                f();
                --probe_depth;
                return;
            }
            while (parent && !parent->finished) std::this_thread::yield();
            auto run = std::make_shared<ProbeRun>();
            current_run = run;
            probe->threads_inside.fetch_add(1);
            ++probe->runs;
            std::this_thread::sleep_for(200us);
            if (probe->threads_inside.load() != 1) probe->overlapped = true;
            f();
            current_run.reset();
            probe->threads_inside.fetch_sub(1);
            run->finished = true;
            --probe_depth;
        });
    }

    friend bool operator==(const ProbedExecutor& a, const ProbedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.probe_ == b.probe_;
    }
    friend bool operator!=(const ProbedExecutor& a, const ProbedExecutor& b) noexcept { return !(a == b); }

private:
    template <class>
    friend class ProbedExecutor;
    Inner inner_;
    OverlapProbe* probe_;
};

// The socket of this process whose local end is `local`, or -1.
int socket_with_local_end(const tcp::endpoint& local) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) continue;
        if (ntohs(address.sin_port) == local.port() && ntohl(address.sin_addr.s_addr) == local.address().to_v4().to_uint()) {
            return fd;
        }
    }
    return -1;
}

int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    if (getsockopt(fd, level, name, &value, &size) != 0) return -1;
    return value;
}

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
    void run(int threads = 2) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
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
    std::size_t count_log(const std::string& text) {
        const std::string all = logs_.text();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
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

TEST_F(MasterLinkTest, AStalledMasterEndsInAnErrorAndTheRetry) {
    // Each step gets a short limit of its own and the other one a long one,
    // so that the right limit is the one that ends the connection.
    MasterLinkLimits connect_short;
    connect_short.connect_timeout = 300ms;
    connect_short.write_timeout = 60s;
    connect_short.retry_delay_secs = 0.1f;
    MasterLinkLimits write_short = connect_short;
    write_short.connect_timeout = 60s;
    write_short.write_timeout = 300ms;
    struct Case {
        const char* name;
        Stall stall;
        MasterLinkLimits limits;
        const char* connect_log;  // what the connect says, if it fails
    };
    const Case cases[] = {
        {"silent after the TCP accept", Stall::after_accept, connect_short,
         "error qrt_common::websocket Failed to connect to server: deadline has elapsed"},
        {"silent after the TLS handshake", Stall::after_tls, connect_short,
         "error qrt_common::websocket Failed to connect to server: deadline has elapsed"},
        {"never reads", Stall::without_reading, write_short, nullptr},
    };
    // Reports big enough to fill the socket buffers of a master that never
    // reads; the queue counts messages, not bytes.
    qrt::ServerMessage big;
    for (int i = 0; i < 20000; ++i) {
        auto* entry = big.mutable_connections_traffic()->add_connections();
        entry->set_uuid("0123456789abcdef0123456789abcdef-" + std::to_string(i));
        entry->set_traffic(i);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        // A runtime of its own per case, so that no earlier link writes to the log.
        asio::io_context io;
        StallingMaster master(io, dir_.str(), c.stall);
        auto [sender, receiver] = make_link_queue(io.get_executor());
        for (int i = 0; i < 10; ++i) ASSERT_EQ(sender.try_send(big), std::nullopt);
        asio::co_spawn(io, run_master_link(url(master.port(), "127.0.0.1"), ca_, "k", std::move(receiver), c.limits),
                       asio::detached);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
        EXPECT_TRUE(wait_log("error kalvero_server::master_server MasterServer error: deadline has elapsed"))
            << logs_.text();
        if (c.connect_log) {
            EXPECT_NE(logs_.text().find(c.connect_log), std::string::npos) << logs_.text();
        } else {
            EXPECT_EQ(count_log("Failed to connect to server"), 0u) << logs_.text();
        }
        EXPECT_GE(master.wait_connections(2), 2u) << "connects again after the error";
        io.stop();
        for (auto& t : threads) t.join();
    }
}

TEST_F(MasterLinkTest, ReaderAndWriterNeverRunOnTwoThreadsAtOnce) {
    // The master answers every message at once, so the slave's reader and
    // its writer are busy at the same time throughout.
    auto& master = make_master(dir_.str(), [](MasterSocket& ws, std::function<void(std::string)> record)
                                               -> asio::awaitable<void> {
        for (;;) {
            auto m = co_await read_binary(ws);
            if (!m) co_return;
            record(*m);
            co_await send_message(ws, auth_result(true, ""));
        }
    });
    OverlapProbe probe;
    auto [sender, receiver] = make_link_queue(io_.get_executor());
    asio::co_spawn(ProbedExecutor(io_.get_executor(), probe),
                   run_master_link(url(master.port(), "127.0.0.1"), ca_, "k", std::move(receiver)), asio::detached);
    run(4);
    qrt::ServerMessage report;
    report.mutable_connections_close()->set_addr("1.2.3.4:5");
    constexpr std::size_t reports = 300;
    for (std::size_t sent = 0; sent < reports;) {
        if (sender.try_send(report) == std::nullopt) {
            ++sent;
        } else {
            std::this_thread::sleep_for(1ms);  // the queue is full for now
        }
    }
    EXPECT_EQ(master.wait_messages(reports + 1).size(), reports + 1) << logs_.text();
    EXPECT_GT(probe.runs.load(), reports) << "the probe saw the link's work";
    EXPECT_FALSE(probe.overlapped.load());
    EXPECT_EQ(count_log("MasterServer error"), 0u) << logs_.text();
}

TEST_F(MasterLinkTest, TheConnectionProbesAnIdleMasterWithKeepAlive) {
    auto& master = make_master(dir_.str(), answering(std::nullopt));
    auto [sender, receiver] = make_link_queue(io_.get_executor());
    MasterLinkLimits limits;
    limits.keep_alive_idle = 7s;
    limits.keep_alive_interval = 3s;
    limits.keep_alive_probes = 4;
    asio::co_spawn(io_, run_master_link(url(master.port(), "127.0.0.1"), ca_, "k", std::move(receiver), limits), asio::detached);
    run();
    ASSERT_EQ(master.wait_messages(1).size(), 1u) << logs_.text();
    const auto ends = master.slave_ends();
    ASSERT_EQ(ends.size(), 1u);
    const int fd = socket_with_local_end(ends[0]);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 19000) << "idle + interval * probes, in ms";
}

}  // namespace
}  // namespace kalvero_server
