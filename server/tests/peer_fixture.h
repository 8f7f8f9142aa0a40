// Test helper: a listener on loopback whose upgraded connections run the
// connection task against a Server over a FakeDatabase, and a blocking Beast
// WebSocket client for the peer's side. Tests may choose the peer address the
// server sees by sending `x-real-ip` (loopback counts as a trusted proxy).
#pragma once

#include "fake_database.h"
#include "log_capture.h"

#include "http/http_server.h"
#include "rendezvous/connection_task.h"
#include "rendezvous/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalvero_test {

namespace peer_fixture_detail {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
}  // namespace peer_fixture_detail

// Polls `done` until it holds or a generous limit passes; the limit only
// keeps a broken build from hanging, it is not what a test checks.
inline bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A peer: one WebSocket to the fixture's listener, used from the test thread.
class PeerClient {
public:
    // `real_ip`: the address the server is to register the peer under.
    // `receive_buffer_bytes`: a small socket receive buffer for a peer that
    // does not read, so that the server's writes to it stall early.
    PeerClient(unsigned short port, std::optional<std::string> real_ip = std::nullopt,
               int receive_buffer_bytes = 0)
        : ws_(io_) {
        namespace asio = peer_fixture_detail::asio;
        namespace websocket = peer_fixture_detail::websocket;
        auto& socket = ws_.next_layer();
        socket.open(asio::ip::tcp::v4());
        if (receive_buffer_bytes > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes));
        socket.connect({asio::ip::address_v4::loopback(), port});
        if (real_ip) {
            ws_.set_option(websocket::stream_base::decorator(
                [ip = *real_ip](websocket::request_type& req) { req.set("x-real-ip", ip); }));
        }
        ws_.handshake("127.0.0.1", "/v1/");
        ws_.binary(true);
        ws_.read_message_max(128 * 1024 * 1024);
    }

    // The address the server sees without `x-real-ip`.
    kalvero_server::SocketAddr local_addr() const { return ws_.next_layer().local_endpoint(); }

    // A send fails only when the server has already ended the connection;
    // what the server did is what tests look at.
    void send_binary(const std::string& bytes) {
        boost::system::error_code ec;
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes), ec);
    }
    void send_text(const std::string& text) {
        boost::system::error_code ec;
        ws_.text(true);
        ws_.write(boost::asio::buffer(text), ec);
        ws_.binary(true);
    }
    void send(const google::protobuf::Message& message) { send_binary(message.SerializeAsString()); }

    // The next message, or nothing once the server has closed or reset.
    std::optional<std::string> read() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return boost::beast::buffers_to_string(buffer.data());
    }

    void close() {
        boost::system::error_code ec;
        ws_.close(peer_fixture_detail::websocket::close_code::normal, ec);
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// A listener serving peers with the connection task on three threads.
class PeerFixture : public ::testing::Test {
protected:
    // Starts the listener; tests that change the options or the stream
    // settings call it again before their first peer connects.
    void start(kalvero_server::Options options = {},
               qrt_common::StreamSettings settings = kalvero_server::peer_stream_settings()) {
        namespace asio = peer_fixture_detail::asio;
        server_ = std::make_shared<kalvero_server::Server>(std::move(options), "config-id", db_, nullptr);
        kalvero_server::ListenerContext ctx;
        ctx.on_upgrade = [server = server_, settings](kalvero_server::UpgradedConnection conn) {
            auto ex = conn.stream.get_executor();
            asio::co_spawn(ex, kalvero_server::serve_upgraded(std::move(conn), server, settings), asio::detached);
        };
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
        port_ = acceptor.local_endpoint().port();
        asio::co_spawn(io_, kalvero_server::serve_tcp(std::move(acceptor), ctx, nullptr), asio::detached);
        if (threads_.empty()) {
            for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
        }
    }

    void SetUp() override { start(); }

    void TearDown() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Runs `task` on the server's threads and waits for it.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

    bool log_has(const std::string& text) const { return logs_.text().find(text) != std::string::npos; }
    bool closed(const std::string& addr) const {
        for (const auto& a : db_->calls().closed) {
            if (a == addr) return true;
        }
        return false;
    }

    LogCapture logs_;
    // Before the server: entries of connections still open hold queues made
    // on this loop, so the loop is destroyed after them.
    boost::asio::io_context io_;
    std::shared_ptr<FakeDatabase> db_ = std::make_shared<FakeDatabase>();
    std::shared_ptr<kalvero_server::Server> server_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
};

}  // namespace kalvero_test
