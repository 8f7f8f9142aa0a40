// Test helper: a blocking Beast WebSocket client for a peer's side, on an
// event loop of its own. Tests may choose the peer address the server sees by
// sending `x-real-ip` (loopback counts as a trusted proxy).
#pragma once

#include "base/socket_addr.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <google/protobuf/message.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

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

    // A read that waits longer than this fails like a closed connection, so a
    // server that never answers fails the test instead of hanging it.
    void set_read_timeout(std::chrono::milliseconds limit) { read_timeout_ = limit; }

    // The address the server sees without `x-real-ip`.
    boost::asio::ip::tcp::endpoint local_addr() const { return ws_.next_layer().local_endpoint(); }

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
        // Blocking socket calls ignore SO_RCVTIMEO (Asio polls without a
        // limit), so the read runs on the client's own loop, for at most the
        // read time limit when there is one.
        std::optional<boost::system::error_code> done;
        ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) { done = e; });
        io_.restart();
        if (read_timeout_) {
            io_.run_for(*read_timeout_);
        } else {
            io_.run();
        }
        if (!done) {
            boost::system::error_code ignored;
            ws_.next_layer().close(ignored);
            io_.restart();
            io_.run();
            return std::nullopt;
        }
        if (*done) return std::nullopt;
        return boost::beast::buffers_to_string(buffer.data());
    }

    void close() {
        boost::system::error_code ec;
        ws_.close(peer_fixture_detail::websocket::close_code::normal, ec);
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::optional<std::chrono::milliseconds> read_timeout_;
};

}  // namespace kalvero_test
