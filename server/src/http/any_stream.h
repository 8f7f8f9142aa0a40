// A byte stream of any transport (TCP, TLS over TCP, Unix-domain socket)
// behind one type, so that the HTTP and WebSocket code exists once for all of
// them. Movable; the transport lives on the heap.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <chrono>
#include <memory>

namespace kalvero_server {

using error_code = boost::system::error_code;

// The orderly end of a TLS connection (our close_notify, then the client's)
// is given this long; then the socket is closed without it.
inline constexpr std::chrono::seconds tls_teardown_limit_s{3};

using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;
// A buffer sequence of at most 16 buffers, copied without allocating. Longer
// sequences are cut: a read_some or write_some may transfer less than offered.
template <class Buffer>
class BufferList {
public:
    template <class Sequence>
    explicit BufferList(const Sequence& seq) {
        for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq) &&
                                                              size_ < items_.size();
             ++it) {
            items_[size_++] = Buffer(*it);
        }
    }
    const Buffer* begin() const { return items_.data(); }
    const Buffer* end() const { return items_.data() + size_; }

private:
    std::array<Buffer, 16> items_{};
    std::size_t size_ = 0;
};
using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
using ConstBuffers = BufferList<boost::asio::const_buffer>;

class AnyStream {
public:
    struct Impl {
        virtual ~Impl() = default;
        virtual boost::asio::any_io_executor executor() = 0;
        virtual void read(MutableBuffers b, IoHandler h) = 0;
        virtual void write(ConstBuffers b, IoHandler h) = 0;
        // Orderly end of the transport (TLS close_notify, then TCP shutdown).
        virtual void teardown(DoneHandler h) = 0;
        virtual void close() = 0;
    };

    using executor_type = boost::asio::any_io_executor;

    explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // Wraps a stream: asio::ip::tcp::socket, asio::local::stream_protocol::socket
    // or asio::ssl::stream<asio::ip::tcp::socket>.
    template <class Stream>
    static AnyStream wrap(Stream stream);

    executor_type get_executor() { return impl_->executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        MutableBuffers b(buffers);
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](IoHandler h, MutableBuffers b) {
                impl_->read(std::move(b), std::move(h));
            },
            token, std::move(b));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        ConstBuffers b(buffers);
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](IoHandler h, ConstBuffers b) { impl_->write(std::move(b), std::move(h)); },
            token, std::move(b));
    }

    template <class Token>
    auto async_teardown(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this](DoneHandler h) { impl_->teardown(std::move(h)); }, token);
    }

    void close() {
        if (impl_) impl_->close();
    }

private:
    std::unique_ptr<Impl> impl_;
};

// Hooks through which Beast's WebSocket stream ends the transport.
inline void beast_close_socket(AnyStream& s) { s.close(); }
void teardown(boost::beast::role_type role, AnyStream& s, error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& s, Handler&& h) {
    s.async_teardown(std::forward<Handler>(h));
}

}  // namespace kalvero_server

#include "http/any_stream_impl.h"
