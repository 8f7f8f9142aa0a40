// A bounded first-in-first-out queue between any number of senders and one
// receiver, on the runtime. Copies of the sending end share the queue; it
// closes when the last of them is gone or when the receiving end is dropped.
//
// The receiver's wait may be cancelled (a parallel group, `||`) and the queue
// keeps its capacity. Asio's own cancellation of a channel's receive does
// not: on a buffered channel it leaves the channel refusing every send after
// it, as if it had no room at all, until some later send happens to meet a
// waiting receive. A cancelled wait here is therefore ended the way a sender
// would end it: a wake-up value handed to the waiting receive, which the
// receiving end never returns as a value.
#pragma once

#include "lean_channel.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace kalvero_server {

template <class T>
using QueueChannel = qrt_common::LeanConcurrentChannel<void(boost::system::error_code, T)>;

namespace bounded_queue_detail {

// What a wake-up carries in place of a sender's (empty) error code; it is also
// what a cancelled wait completes with.
inline boost::system::error_code wake_code() { return boost::asio::error::operation_aborted; }

// Installed in the waiting caller's cancellation slot. Its wake-up reaches
// the waiting receive when there is one; when the receive has just been given
// a value instead, the wake-up stays queued behind it and a later receive
// drops it.
template <class T>
struct WakeOnCancel {
    std::weak_ptr<QueueChannel<T>> channel;
    std::atomic<bool> fired{false};

    explicit WakeOnCancel(std::weak_ptr<QueueChannel<T>> c) : channel(std::move(c)) {}

    void operator()(boost::asio::cancellation_type type) {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
            cancellation_type::none) {
            return;
        }
        fired = true;
        if (auto c = channel.lock()) c->try_send(wake_code(), T{});
    }
};

// The completion of the channel's receive for one wait: it carries the
// caller's executor and allocator but no cancellation slot of its own, so the
// channel never cancels it itself.
template <class T, class Handler>
class Wait {
public:
    using executor_type =
        boost::asio::associated_executor_t<Handler, typename QueueChannel<T>::executor_type>;
    using allocator_type = boost::asio::associated_allocator_t<Handler>;

    Wait(Handler handler, std::shared_ptr<QueueChannel<T>> channel)
        : handler_(std::move(handler)),
          channel_(std::move(channel)),
          slot_(boost::asio::get_associated_cancellation_slot(handler_)) {
        if (slot_.is_connected()) cancel_ = &slot_.template emplace<WakeOnCancel<T>>(channel_);
    }

    executor_type get_executor() const noexcept {
        return boost::asio::get_associated_executor(handler_, channel_->get_executor());
    }
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler_); }

    void start() {
        auto channel = channel_;
        channel->async_receive(std::move(*this));
    }

    void operator()(boost::system::error_code ec, T value) {
        // A wake-up left over from an earlier wait, while this one goes on.
        if (ec == wake_code() && (cancel_ == nullptr || !cancel_->fired)) return start();
        if (slot_.is_connected()) slot_.clear();
        std::move(handler_)(ec, std::move(value));
    }

private:
    Handler handler_;
    std::shared_ptr<QueueChannel<T>> channel_;
    boost::asio::cancellation_slot slot_;
    WakeOnCancel<T>* cancel_ = nullptr;  // lives in `slot_` until it is cleared
};

}  // namespace bounded_queue_detail

template <class T>
class QueueReceiver;
template <class T>
class QueueSender;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(const boost::asio::any_io_executor& executor,
                                                               std::size_t capacity);

template <class T>
class QueueSender {
public:
    // Queues `value` unless the queue is full or closed, without waiting. On
    // refusal the value is dropped and the result says why: "no available
    // capacity" or "channel closed". (A wake-up left by a cancelled wait may
    // hold one place until the receiver next looks.)
    std::optional<std::string_view> try_send(T value) const {
        auto& channel = *token_->channel;
        if (channel.try_send(boost::system::error_code{}, std::move(value))) return std::nullopt;
        if (!channel.is_open()) return "channel closed";
        return "no available capacity";
    }

    // Queues `value`, waiting while the queue is full; false when the queue
    // is closed (the value is dropped).
    boost::asio::awaitable<bool> send(T value) const {
        auto [ec] = co_await token_->channel->async_send(boost::system::error_code{}, std::move(value),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

    bool same_queue(const QueueSender& other) const { return token_ == other.token_; }

    // Whether the queue takes no more values: its receiving end is gone.
    bool closed() const { return !token_->channel->is_open(); }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(const boost::asio::any_io_executor&,
                                                                         std::size_t);
    // Shared by every copy of one sending end; its end closes the queue.
    struct Token {
        std::shared_ptr<QueueChannel<T>> channel;
        ~Token() {
            if (channel) channel->close();
        }
    };
    explicit QueueSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
    std::shared_ptr<Token> token_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
    // Senders waiting for room are woken with "channel closed": closing alone
    // would leave them waiting for good. What a sender slips in meanwhile is
    // taken and dropped, so that nobody is left waiting.
    ~QueueReceiver() {
        if (!channel_) return;
        channel_->cancel();
        while (channel_->try_receive([](boost::system::error_code, T) {})) {
        }
        channel_->close();
    }

    // The next value in queue order, or nothing once the queue is closed or
    // the wait was cancelled.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto [ec, value] = co_await async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::optional<T>(std::move(value));
    }

    // The next value if one is queued now, without waiting.
    std::optional<T> try_receive() {
        std::optional<T> out;
        bool took = true;
        while (took && !out) {
            took = channel_->try_receive([&out](boost::system::error_code ec, T value) {
                if (!ec) out.emplace(std::move(value));
            });
        }
        return out;
    }

    // The receive as an asynchronous operation, for callers that wait on it
    // together with something else (a parallel group); completes with
    // (error_code, T), the error being operation_aborted when cancelled.
    // Cancelling it takes nothing from the queue and leaves its capacity as
    // it was. One wait at a time.
    template <class CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, T)>(
            [](auto handler, std::shared_ptr<QueueChannel<T>> channel) {
                bounded_queue_detail::Wait<T, std::decay_t<decltype(handler)>>(std::move(handler), std::move(channel))
                    .start();
            },
            token, channel_);
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(const boost::asio::any_io_executor&,
                                                                         std::size_t);
    explicit QueueReceiver(std::shared_ptr<QueueChannel<T>> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<QueueChannel<T>> channel_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(const boost::asio::any_io_executor& executor,
                                                               std::size_t capacity) {
    auto channel = std::make_shared<QueueChannel<T>>(executor, capacity);
    auto token = std::make_shared<typename QueueSender<T>::Token>();
    token->channel = channel;
    return {QueueSender<T>(std::move(token)), QueueReceiver<T>(std::move(channel))};
}

}  // namespace kalvero_server
