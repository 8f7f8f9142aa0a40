// Test helper: a listener on loopback whose upgraded connections run the
// connection task against a Server over a FakeDatabase, for the peers of
// peer_client.h.
#pragma once

#include "fake_database.h"
#include "log_capture.h"
#include "peer_client.h"

#include "base/socket_addr.h"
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
    // Whether close_connections was asked for `addr`.
    bool closed(const std::string& addr) const {
        for (const auto& a : db_->calls().closed) {
            if (a == addr) return true;
        }
        return false;
    }
    // Whether the connection at `addr` has ended and its clean-up has
    // cleared its permission set: all that the end of a connection that
    // registered as nobody does.
    bool left(const std::string& addr) const {
        const auto at = *kalvero_server::parse_socket_addr(addr);
        if (server_->has_connection(at)) return false;
        const auto calls = db_->calls();
        for (auto it = calls.permissions.rbegin(); it != calls.permissions.rend(); ++it) {
            if (it->first == at) return it->second.empty();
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
