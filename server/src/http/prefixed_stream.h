// The byte stream of an upgraded connection: the bytes the HTTP layer had
// already read past the request come first, then the transport.
#pragma once

#include "http/any_stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace kalvero_server {

class PrefixedStream {
public:
    using executor_type = AnyStream::executor_type;
    using next_layer_type = AnyStream;

    // The HTTP layer's read buffer is kept only while it holds bytes: an
    // upgraded connection lives for hours, and its first read has long
    // drained what the request left behind.
    PrefixedStream(AnyStream next, boost::beast::flat_buffer prefix) : next_(std::move(next)) {
        if (prefix.size() > 0) prefix_ = std::move(prefix);
    }

    executor_type get_executor() { return next_.get_executor(); }
    AnyStream& next_layer() { return next_; }

    // Our own answer to the opening handshake is on the wire before this
    // stream exists; the WebSocket layer insists on writing one of its own
    // (it cannot be opened without a handshake), and that one is swallowed.
    void swallow_handshake_answer(bool on) { swallow_writes_ = on; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        if (prefix_.size() == 0) return next_.async_read_some(buffers, std::forward<Token>(token));
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, MutableBuffers b) {
                const std::size_t n = boost::asio::buffer_copy(b, prefix_.data());
                prefix_.consume(n);
                if (prefix_.size() == 0) prefix_ = boost::beast::flat_buffer();
                boost::asio::post(next_.get_executor(), boost::asio::append(std::move(handler), error_code{}, n));
            },
            token, MutableBuffers(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        if (!swallow_writes_) return next_.async_write_some(buffers, std::forward<Token>(token));
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, std::size_t n) {
                boost::asio::post(next_.get_executor(), boost::asio::append(std::move(handler), error_code{}, n));
            },
            token, boost::asio::buffer_size(buffers));
    }

private:
    AnyStream next_;
    boost::beast::flat_buffer prefix_;
    bool swallow_writes_ = false;
};

// Hooks through which Beast's WebSocket stream ends the transport.
inline void beast_close_socket(PrefixedStream& s) { s.next_layer().close(); }
inline void teardown(boost::beast::role_type role, PrefixedStream& s, error_code& ec) {
    teardown(role, s.next_layer(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, PrefixedStream& s, Handler&& h) {
    async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

}  // namespace kalvero_server
