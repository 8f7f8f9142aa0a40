// The transports behind `FramedStream`; included by tcp.h only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <tuple>
#include <string_view>

namespace qrt_common::detail {

// One thing the receiving side saw.
struct ReadEvent {
    enum class Kind : std::uint8_t { frame, end, error, tick };
    Kind kind = Kind::end;
    Bytes frame;
    CommonError error;
    // The connection can yield nothing more after this event.
    bool terminal = false;

    static ReadEvent of_frame(Bytes b) { return {Kind::frame, std::move(b), {}, false}; }
    static ReadEvent end() { return {Kind::end, {}, {}, true}; }
    static ReadEvent tick() { return {Kind::tick, {}, {}, false}; }
    static ReadEvent failure(CommonError e, bool terminal) { return {Kind::error, {}, std::move(e), terminal}; }
};

// Every member runs on the owning stream's strand; at most one read and one
// write are in flight at any time.
class Transport {
public:
    virtual ~Transport() = default;
    virtual boost::asio::any_io_executor get_executor() = 0;
    virtual boost::asio::awaitable<ReadEvent> read() = 0;
    virtual boost::asio::awaitable<Result<void>> write(const Bytes& bytes) = 0;
    // One keep-alive tick; transports without keep-alive succeed at once.
    virtual boost::asio::awaitable<Result<void>> keep_alive_tick() = 0;
    virtual boost::asio::awaitable<Result<void>> close_gracefully() = 0;
    // Closes the socket; pending operations complete with an error.
    virtual void close_now() = 0;
};

// Texts and log lines shared by every instantiation (tcp.cpp).
void log_websocket_trace(std::string_view text);
CommonError unsupported_text_message(const std::uint8_t* payload, std::size_t size);
CommonError unsupported_close_message(const boost::beast::websocket::close_reason& reason);
CommonError websocket_read_error(const boost::system::error_code& ec);
CommonError keep_alive_timed_out();
bool is_end_of_input(const boost::system::error_code& ec);

template <class Socket>
class FramedTransport final : public Transport {
public:
    // Bytes asked of the socket per read while waiting for a header.
    static constexpr std::size_t read_chunk_bytes = 16 * 1024;

    FramedTransport(Socket socket, BytesCodec codec) : socket_(std::move(socket)), codec_(codec) {}

    boost::asio::any_io_executor get_executor() override { return socket_.get_executor(); }

    boost::asio::awaitable<ReadEvent> read() override {
        using boost::asio::as_tuple;
        using boost::asio::use_awaitable;
        for (;;) {
            auto decoded = codec_.decode(input_);
            if (!decoded) co_return ReadEvent::failure(CommonError::common(decoded.error().to_string()), true);
            if (*decoded) co_return ReadEvent::of_frame(std::move(**decoded));
            auto [ec, n] = co_await socket_.async_read_some(input_.prepare(read_chunk_bytes),
                                                            as_tuple(use_awaitable));
            input_.commit(n);
            if (ec && is_end_of_input(ec)) {
                if (input_.size() == 0) co_return ReadEvent::end();
                co_return ReadEvent::failure(CommonError::common("bytes remaining on stream"), true);
            }
            if (ec) co_return ReadEvent::failure(CommonError::common(CommonError::io(ec).to_string()), true);
        }
    }

    boost::asio::awaitable<Result<void>> write(const Bytes& bytes) override {
        auto encoded = codec_.encode(bytes, output_);
        if (!encoded) co_return encoded.error();
        auto [ec, n] = co_await boost::asio::async_write(socket_, output_.data(),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        output_.consume(output_.size());
        if (ec) co_return CommonError::io(ec);
        co_return Result<void>();
    }

    boost::asio::awaitable<Result<void>> keep_alive_tick() override { co_return Result<void>(); }

    boost::asio::awaitable<Result<void>> close_gracefully() override {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(socket_).shutdown(boost::asio::socket_base::shutdown_send, ec);
        if (ec) co_return CommonError::io(ec);
        co_return Result<void>();
    }

    void close_now() override {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(socket_).close(ec);
    }

private:
    Socket socket_;
    BytesCodec codec_;
    boost::beast::flat_buffer input_;
    boost::beast::flat_buffer output_;
};

template <class WebSocket>
class WebSocketTransport final : public Transport {
public:
    // Bytes of a message read before any buffer is allocated for it.
    static constexpr std::size_t first_read_bytes = 128;

    WebSocketTransport(WebSocket ws, const StreamSettings& settings)
        : ws_(std::move(ws)),
          close_frame_(settings.close_frame),
          max_message_bytes_(settings.max_message_bytes),
          max_frame_bytes_(settings.max_frame_bytes) {
        ws_.binary(true);
        // Beast answers Pings itself while reading; Pongs only lower the count.
        ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
            if (kind != boost::beast::websocket::frame_type::pong) return;
            auto n = pings_in_flight_.load();
            while (n > 0 && !pings_in_flight_.compare_exchange_weak(n, n - 1)) {
            }
        });
    }

    boost::asio::any_io_executor get_executor() override { return ws_.get_executor(); }

    boost::asio::awaitable<ReadEvent> read() override {
        using boost::asio::as_tuple;
        using boost::asio::use_awaitable;
        if (close_seen_) {
            log_websocket_trace("Websocket connection closed by peer");
            co_return ReadEvent::end();
        }
        // The read that waits for the peer goes into the small array the
        // transport owns, so that a quiet connection holds no read buffer of
        // its own; only a message longer than that continues in a buffer
        // that lives as long as the message.
        boost::system::error_code ec;
        std::size_t n = 0;
        // Beast limits whole messages only, checking each frame header
        // against what the message already holds. Lowering that limit to
        // what is read so far plus one frame before each step (a step reads
        // from one data frame at most) judges every frame alone.
        ws_.read_message_max(std::min(max_message_bytes_, max_frame_bytes_));
        std::tie(ec, n) = co_await ws_.async_read_some(boost::asio::buffer(first_), as_tuple(use_awaitable));
        boost::beast::flat_buffer rest;
        if (!ec && !ws_.is_message_done()) {
            boost::asio::buffer_copy(rest.prepare(n), boost::asio::buffer(first_.data(), n));
            rest.commit(n);
            n = 0;
            do {
                ws_.read_message_max(std::min(max_message_bytes_, rest.size() + max_frame_bytes_));
                std::tie(ec, std::ignore) = co_await ws_.async_read_some(rest, 0, as_tuple(use_awaitable));
            } while (!ec && !ws_.is_message_done());
        }
        if (!ec) {
            const auto* p = rest.size() > 0 ? static_cast<const std::uint8_t*>(rest.data().data()) : first_.data();
            const std::size_t size = rest.size() > 0 ? rest.size() : n;
            if (ws_.got_text()) co_return ReadEvent::failure(unsupported_text_message(p, size), false);
            co_return ReadEvent::of_frame(Bytes(p, p + size));
        }
        if (ec == boost::beast::websocket::error::closed) {
            if (close_frame_ == CloseFrame::end_of_stream) {
                log_websocket_trace("Websocket connection closed by peer");
                co_return ReadEvent::end();
            }
            close_seen_ = true;
            co_return ReadEvent::failure(unsupported_close_message(ws_.reason()), false);
        }
        if (is_end_of_input(ec)) {
            log_websocket_trace("Websocket reset without closing handshake");
            co_return ReadEvent::end();
        }
        co_return ReadEvent::failure(websocket_read_error(ec), true);
    }

    boost::asio::awaitable<Result<void>> write(const Bytes& bytes) override {
        auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(bytes),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return CommonError::from_websocket(ec);
        co_return Result<void>();
    }

    boost::asio::awaitable<Result<void>> keep_alive_tick() override {
        if (pings_in_flight_.fetch_add(1) >= 3) co_return keep_alive_timed_out();
        auto [ec] = co_await ws_.async_ping({}, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return CommonError::wrap(CommonError::Kind::WS, ec.message());
        co_return Result<void>();
    }

    boost::asio::awaitable<Result<void>> close_gracefully() override {
        auto [ec] = co_await ws_.async_close(boost::beast::websocket::close_code::normal,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return CommonError::from_websocket(ec);
        co_return Result<void>();
    }

    void close_now() override {
        // Through Beast's customisation point, so that stream types of our own
        // (with a beast_close_socket of their own) work as well as sockets.
        boost::beast::close_socket(boost::beast::get_lowest_layer(ws_));
    }

private:
    WebSocket ws_;
    CloseFrame close_frame_;
    std::size_t max_message_bytes_;
    std::size_t max_frame_bytes_;
    // Where each message starts; most rendezvous messages fit whole.
    std::array<std::uint8_t, first_read_bytes> first_{};
    bool close_seen_ = false;
    std::atomic<std::uint64_t> pings_in_flight_{0};
};

}  // namespace qrt_common::detail

namespace qrt_common {

template <class Socket>
FramedStream FramedStream::framed(Socket socket, BytesCodec codec, StreamSettings settings) {
    StreamPeer peer;
    boost::system::error_code ec;
    auto& lowest = boost::beast::get_lowest_layer(socket);
    auto local = lowest.local_endpoint(ec);
    if (!ec) peer.local_addr = local;
    auto remote = lowest.remote_endpoint(ec);
    if (!ec) peer.peer_addr = remote;
    auto transport = std::make_unique<detail::FramedTransport<Socket>>(std::move(socket), codec);
    return FramedStream(std::move(transport), std::move(peer), settings);
}

template <class WebSocket>
FramedStream FramedStream::websocket(WebSocket ws, StreamPeer peer, StreamSettings settings) {
    auto transport = std::make_unique<detail::WebSocketTransport<WebSocket>>(std::move(ws), settings);
    return FramedStream(std::move(transport), std::move(peer), settings);
}

// The streams framed most often are compiled once, in framed_streams.cpp:
// each instance is a large amount of coroutine code.
extern template FramedStream FramedStream::framed(boost::asio::ip::tcp::socket, BytesCodec, StreamSettings);
extern template FramedStream FramedStream::websocket(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>,
                                                     StreamPeer, StreamSettings);
extern template FramedStream FramedStream::websocket(
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>, StreamPeer,
    StreamSettings);
extern template FramedStream FramedStream::websocket(
    boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket>, StreamPeer, StreamSettings);

}  // namespace qrt_common
