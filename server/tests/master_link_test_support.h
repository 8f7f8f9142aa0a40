// The slave's link to a master played by the test: a WebSocket server over
// TLS with a certificate from a test CA.
#pragma once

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

namespace kalvero_server::master_link_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

using MasterSocket = websocket::stream<asio::ssl::stream<tcp::socket>>;

// What the master does once a slave's WebSocket is open: it gets every
// binary message the slave sends and may write to the socket.
using MasterScript = std::function<asio::awaitable<void>(MasterSocket&, std::function<void(std::string)> record)>;

inline asio::awaitable<std::optional<std::string>> read_binary(MasterSocket& ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
}

inline asio::awaitable<void> send_message(MasterSocket& ws, const google::protobuf::Message& m) {
    ws.binary(true);
    const std::string bytes = qrt_common::encode(m);
    co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

inline qrt::ServerMessage auth_result(bool success, const std::string& error) {
    qrt::ServerMessage m;
    m.mutable_auth_result()->set_success(success);
    m.mutable_auth_result()->set_error_message(error);
    return m;
}

// `port` 0 takes a free one; a given one lets a master come back where an
// earlier one was.
class TestMaster {
public:
    TestMaster(asio::io_context& io, const std::string& dir, MasterScript script, unsigned short port = 0)
        : tls_(asio::ssl::context::tls_server), acceptor_(io, {asio::ip::address_v4::loopback(), port}) {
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
// request goes unanswered), with the WebSocket open but never read from, or
// after it has read the login and taken it.
enum class Stall { after_accept, after_tls, without_reading, after_login };

class StallingMaster {
public:
    StallingMaster(asio::io_context& io, const std::string& dir, Stall stall, unsigned short port = 0)
        : tls_(asio::ssl::context::tls_server), acceptor_(io), stall_(stall) {
        tls_.use_private_key_file(dir + "/server.key", asio::ssl::context::pem);
        tls_.use_certificate_chain_file(dir + "/chain.pem");
        acceptor_.open(tcp::v4());
        // A small window, inherited by accepted sockets, so that a master
        // that never reads stops the slave's writes after a few megabytes.
        acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind({asio::ip::address_v4::loopback(), port});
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
        if (stall_ == Stall::without_reading || stall_ == Stall::after_login) {
            auto [ac] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ac) co_return;
        }
        if (stall_ == Stall::after_login) {
            if (!co_await read_binary(ws)) co_return;
            co_await send_message(ws, auth_result(true, ""));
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
inline thread_local int probe_depth = 0;
inline thread_local std::shared_ptr<ProbeRun> current_run;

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
inline int socket_with_local_end(const tcp::endpoint& local) {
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

inline int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    if (getsockopt(fd, level, name, &value, &size) != 0) return -1;
    return value;
}

// Records every binary message; answers the first (the login) with `answer`.
inline MasterScript answering(std::optional<qrt::ServerMessage> answer) {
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

inline std::string login_key(const std::string& bytes) {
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

}  // namespace kalvero_server::master_link_test
