#include "stream/tcp.h"

#include "debug.h"
#include "lean_channel.h"
#include "log_target.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace qrt_common {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Payload bytes of a text message quoted in an error; the rest is cut so that
// a peer cannot fill the log.
constexpr std::size_t max_quoted_payload_bytes = 64;

// Makes the running coroutine ignore cancellation: abandoning a write halfway
// would leave a broken frame on the wire.
auto ignore_cancellation() {
    return asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
        return asio::cancellation_type::none;
    });
}

}  // namespace

namespace detail {

void log_websocket_trace(std::string_view text) { logger("qrt_common::websocket")->trace("{}", text); }

CommonError unsupported_text_message(const std::uint8_t* payload, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(payload), size);
    std::string shown = quoted_literal(text.substr(0, max_quoted_payload_bytes));
    if (text.size() > max_quoted_payload_bytes) shown += "...";
    return CommonError::common(fmt::format("WebSocket: unsupported message: Text({})", shown));
}

CommonError unsupported_close_message(const boost::beast::websocket::close_reason& reason) {
    if (reason.code == boost::beast::websocket::close_code::none) {
        return CommonError::common("WebSocket: unsupported message: Close(None)");
    }
    std::string_view text(reason.reason.data(), reason.reason.size());
    return CommonError::common(
        fmt::format("WebSocket: unsupported message: Close(Some(CloseFrame {{ code: {}, reason: {} }}))",
                    static_cast<unsigned>(reason.code), quoted_literal(text.substr(0, max_quoted_payload_bytes))));
}

CommonError websocket_read_error(const boost::system::error_code& ec) {
    return CommonError::common("WebSocket: read error: " + CommonError::from_websocket(ec).readable());
}

CommonError keep_alive_timed_out() {
    logger("qrt_common::websocket")->error("Peer did not respond to ping in timeout");
    return CommonError::wrap(CommonError::Kind::WS, "IO error: timed out");
}

CommonError receive_cancelled() { return CommonError::from_websocket(asio::error::operation_aborted); }

bool is_end_of_input(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The shared part of every stream: the reader task, the keep-alive ticker, the
// write lock and the send deadline. Everything here runs on `strand_`.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    StreamCore(std::unique_ptr<Transport> transport, StreamPeer peer, StreamSettings settings)
        : strand_(asio::make_strand(transport->get_executor())),
          transport_(std::move(transport)),
          peer_(std::move(peer)),
          settings_(settings),
          events_(strand_, 1),
          write_lock_(strand_, 1) {}

    asio::strand<asio::any_io_executor>& strand() { return strand_; }
    const StreamPeer& peer() const { return peer_; }
    const StreamSettings& settings() const { return settings_; }

    asio::awaitable<Result<std::optional<Bytes>>> next();
    asio::awaitable<Result<void>> send(std::shared_ptr<const Bytes> bytes);
    asio::awaitable<Result<void>> close();
    void shut_down();

private:
    asio::awaitable<void> reader();
    asio::awaitable<void> ticker();
    void abort();

    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<Transport> transport_;
    const StreamPeer peer_;
    const StreamSettings settings_;
    // Frames, ends, errors and keep-alive ticks, in the order they happened.
    // Capacity 1: the reader stops reading until the owner takes the event.
    LeanChannel<void(boost::system::error_code, ReadEvent)> events_;
    // Holds one token while a write is in flight.
    LeanChannel<void(boost::system::error_code)> write_lock_;
    // An event taken from `events_` by a receive that was cancelled meanwhile.
    std::optional<ReadEvent> held_;
    bool started_ = false;
    bool finished_ = false;
    bool aborted_ = false;
};

asio::awaitable<void> StreamCore::reader() {
    auto self = shared_from_this();
    for (;;) {
        ReadEvent event = co_await transport_->read();
        const bool terminal = event.terminal;
        auto [ec] = co_await events_.async_send(boost::system::error_code{}, std::move(event), as_tuple(use_awaitable));
        if (ec || terminal) co_return;
    }
}

asio::awaitable<void> StreamCore::ticker() {
    auto self = shared_from_this();
    asio::steady_timer timer(strand_);
    for (;;) {
        timer.expires_after(*settings_.ping_interval);
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (ec || !events_.is_open()) co_return;
        auto [sent] = co_await events_.async_send(boost::system::error_code{}, ReadEvent::tick(),
                                                  as_tuple(use_awaitable));
        if (sent) co_return;
    }
}

asio::awaitable<Result<std::optional<Bytes>>> StreamCore::next() {
    // A cancelled receive gives up its wait, never the stream: the error comes
    // back as a value, and the event it would have taken stays for the next call.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (finished_) co_return std::optional<Bytes>();
    if (!started_) {
        started_ = true;
        asio::co_spawn(strand_, reader(), asio::detached);
        if (settings_.ping_interval) asio::co_spawn(strand_, ticker(), asio::detached);
    }
    auto cancelled = [&]() -> asio::awaitable<bool> {
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    };
    for (;;) {
        // Checked before each wait: a cancellation that came during a Ping is
        // not delivered again to the receive that follows it.
        if (co_await cancelled()) co_return receive_cancelled();
        ReadEvent event;
        if (held_) {
            event = std::move(*held_);
            held_.reset();
        } else {
            auto [ec, received] = co_await events_.async_receive(as_tuple(use_awaitable));
            if (ec == asio::experimental::error::channel_cancelled && events_.is_open()) {
                co_return receive_cancelled();
            }
            if (ec) {
                finished_ = true;
                co_return CommonError::from_websocket(ec);
            }
            event = std::move(received);
            // Cancelled while the event was on its way here: the caller no
            // longer waits for it, so the next call gets it.
            if (co_await cancelled()) {
                held_ = std::move(event);
                co_return receive_cancelled();
            }
        }
        if (event.terminal) finished_ = true;
        switch (event.kind) {
            case ReadEvent::Kind::frame: co_return std::optional<Bytes>(std::move(event.frame));
            case ReadEvent::Kind::end: co_return std::optional<Bytes>();
            case ReadEvent::Kind::error: co_return std::move(event.error);
            case ReadEvent::Kind::tick: {
                // The Ping is a write of its own; it must not be dropped halfway.
                auto ping = co_await asio::co_spawn(
                    strand_,
                    [this]() -> asio::awaitable<Result<void>> {
                        co_await ignore_cancellation();
                        co_return co_await transport_->keep_alive_tick();
                    },
                    use_awaitable);
                if (!ping) {
                    finished_ = true;
                    co_return ping.error();
                }
                break;
            }
        }
    }
}

asio::awaitable<Result<void>> StreamCore::send(std::shared_ptr<const Bytes> bytes) {
    co_await ignore_cancellation();
    auto self = shared_from_this();
    struct Deadline {
        bool done = false;
        bool passed = false;
    };
    auto deadline = std::make_shared<Deadline>();
    std::optional<asio::steady_timer> timer;
    if (settings_.send_timeout_ms != 0) {
        timer.emplace(strand_, send_deadline(std::chrono::steady_clock::now(), settings_.send_timeout_ms));
        timer->async_wait([self, deadline](boost::system::error_code ec) {
            if (ec || deadline->done) return;
            deadline->passed = true;
            self->abort();
        });
    }
    Result<void> result;
    auto [locked] = co_await write_lock_.async_send(boost::system::error_code{}, as_tuple(use_awaitable));
    if (locked || aborted_) {
        result = CommonError::from_websocket(asio::error::operation_aborted);
    } else {
        result = co_await transport_->write(*bytes);
    }
    if (!locked) write_lock_.try_receive([](boost::system::error_code) {});
    deadline->done = true;
    if (timer) timer->cancel();
    if (deadline->passed) co_return CommonError::timeout();
    co_return result;
}

asio::awaitable<Result<void>> StreamCore::close() {
    co_await ignore_cancellation();
    auto self = shared_from_this();
    auto [locked] = co_await write_lock_.async_send(boost::system::error_code{}, as_tuple(use_awaitable));
    if (locked) co_return CommonError::from_websocket(asio::error::operation_aborted);
    auto result = co_await transport_->close_gracefully();
    write_lock_.try_receive([](boost::system::error_code) {});
    co_return result;
}

void StreamCore::abort() {
    aborted_ = true;
    transport_->close_now();
}

void StreamCore::shut_down() {
    asio::post(strand_, [self = shared_from_this()] {
        self->abort();
        self->events_.close();
        self->write_lock_.close();
    });
}

}  // namespace detail

FramedStream::FramedStream(std::unique_ptr<detail::Transport> transport, StreamPeer peer, StreamSettings settings)
    : core_(std::make_shared<detail::StreamCore>(std::move(transport), std::move(peer), settings)) {}

FramedStream::FramedStream(FramedStream&&) noexcept = default;

FramedStream& FramedStream::operator=(FramedStream&& other) noexcept {
    if (this != &other) {
        if (core_) core_->shut_down();
        core_ = std::move(other.core_);
    }
    return *this;
}

FramedStream::~FramedStream() {
    if (core_) core_->shut_down();
}

asio::awaitable<Result<void>> FramedStream::send(const google::protobuf::Message& message) {
    // Logged before encoding, so that a message that cannot be encoded still shows.
    debug::trace_message("-->", message);
    const std::size_t size = message.ByteSizeLong();
    Bytes bytes(size);
    if (size > static_cast<std::size_t>(INT32_MAX) ||
        !message.SerializeToArray(bytes.data(), static_cast<int>(size))) {
        co_return CommonError::wrap(CommonError::Kind::Protobuf,
                                    fmt::format("cannot encode {} of {} bytes", message.GetTypeName(), size));
    }
    co_return co_await send_raw(std::move(bytes));
}

asio::awaitable<Result<void>> FramedStream::send_raw(Bytes bytes) {
    auto shared = std::make_shared<const Bytes>(std::move(bytes));
    co_return co_await asio::co_spawn(core_->strand(), core_->send(std::move(shared)), use_awaitable);
}

asio::awaitable<Result<std::optional<Bytes>>> FramedStream::next() {
    if (core_->strand().running_in_this_thread()) {
        // The receive turns throwing on cancellation off for the coroutine it
        // runs in; the caller's own setting comes back with the result.
        const bool throwing = co_await asio::this_coro::throw_if_cancelled();
        auto received = co_await core_->next();
        co_await asio::this_coro::throw_if_cancelled(throwing);
        co_return received;
    }
    co_return co_await asio::co_spawn(core_->strand(), core_->next(), use_awaitable);
}

asio::any_io_executor FramedStream::executor() const { return core_->strand(); }

asio::awaitable<Result<void>> FramedStream::close() {
    co_return co_await asio::co_spawn(core_->strand(), core_->close(), use_awaitable);
}

Result<asio::ip::tcp::endpoint> FramedStream::peer_addr() const {
    if (!core_->peer().peer_addr) return CommonError::common("Remote address not set");
    return *core_->peer().peer_addr;
}

const StreamPeer& FramedStream::peer() const { return core_->peer(); }

const StreamSettings& FramedStream::settings() const { return core_->settings(); }

std::chrono::steady_clock::time_point send_deadline(std::chrono::steady_clock::time_point now,
                                                    std::uint64_t timeout_ms) {
    using namespace std::chrono;
    const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
    if (room < 0 || timeout_ms > static_cast<std::uint64_t>(room)) return steady_clock::time_point::max();
    return now + duration_cast<steady_clock::duration>(milliseconds(static_cast<std::int64_t>(timeout_ms)));
}

Result<void> set_socket_flag(int fd, int option) {
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) != 0) {
        return CommonError::common("Set sock option failed: " + os_error_text(errno));
    }
    return {};
}

Result<void> set_reuse_port_and_addr(int fd) {
    if (auto r = set_socket_flag(fd, SO_REUSEPORT); !r) return r;
    return set_socket_flag(fd, SO_REUSEADDR);
}

Result<asio::ip::tcp::acceptor> new_listener(const asio::any_io_executor& executor,
                                             const asio::ip::tcp::endpoint& addr) {
    const auto protocol = addr.protocol();
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return CommonError::io({errno, boost::system::system_category()});
    auto fail = [fd] {
        const int err = errno;
        ::close(fd);
        return CommonError::io({err, boost::system::system_category()});
    };
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail();
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
    if (::bind(fd, addr.data(), static_cast<socklen_t>(addr.size())) != 0) return fail();
    if (::listen(fd, 128) != 0) return fail();
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return CommonError::io(ec);
    }
    return acceptor;
}

}  // namespace qrt_common
