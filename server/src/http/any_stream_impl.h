// Transport adapters behind AnyStream::wrap.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <type_traits>

namespace kalvero_server::detail {

template <class T>
struct is_ssl_stream : std::false_type {};
template <class T>
struct is_ssl_stream<boost::asio::ssl::stream<T>> : std::true_type {};

template <class Stream>
class StreamImpl final : public AnyStream::Impl {
public:
    explicit StreamImpl(Stream s) : s_(std::move(s)) {}
    // Runs on the stream's executor, like every operation on it, so a
    // teardown deadline that expires later sees the flag.
    ~StreamImpl() override { *alive_ = false; }

    boost::asio::any_io_executor executor() override { return s_.get_executor(); }
    void read(MutableBuffers b, IoHandler h) override {
        s_.async_read_some(b, std::move(h));
    }
    void write(ConstBuffers b, IoHandler h) override {
        s_.async_write_some(b, std::move(h));
    }
    void teardown(DoneHandler h) override {
        if constexpr (is_ssl_stream<Stream>::value) {
            // The TLS shutdown waits for the client's close_notify, which a
            // client that has read what it wanted may never send.
            auto deadline = std::make_shared<boost::asio::steady_timer>(s_.get_executor(), tls_teardown_limit_s);
            deadline->async_wait([this, alive = alive_](error_code ec) {
                if (!ec && *alive) close();
            });
            // The handler runs where the caller's own executor says, not on
            // whichever thread finished the TLS shutdown.
            s_.async_shutdown([this, deadline, h = std::move(h)](error_code) mutable {
                deadline->cancel();
                error_code ec;
                s_.lowest_layer().shutdown(boost::asio::socket_base::shutdown_both, ec);
                boost::asio::dispatch(boost::asio::append(std::move(h), error_code{}));
            });
        } else {
            error_code ec;
            s_.shutdown(boost::asio::socket_base::shutdown_both, ec);
            boost::asio::post(s_.get_executor(), boost::asio::append(std::move(h), error_code{}));
        }
    }
    void close() override {
        error_code ec;
        s_.lowest_layer().close(ec);
    }

private:
    Stream s_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kalvero_server::detail

namespace kalvero_server {

template <class Stream>
AnyStream AnyStream::wrap(Stream stream) {
    return AnyStream(std::make_unique<detail::StreamImpl<Stream>>(std::move(stream)));
}

}  // namespace kalvero_server
