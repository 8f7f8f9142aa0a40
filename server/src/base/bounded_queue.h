// A bounded first-in-first-out queue between any number of senders and one
// receiver, on the runtime. Copies of the sending end share the queue; it
// closes when the last of them is gone or when the receiving end is dropped.
#pragma once

#include "lean_channel.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace kalvero_server {

template <class T>
using QueueChannel = qrt_common::LeanConcurrentChannel<void(boost::system::error_code, T)>;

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
    // capacity" or "channel closed".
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

    // The next value in queue order, or nothing once the queue is closed.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto [ec, value] = co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::optional<T>(std::move(value));
    }

    // The next value if one is queued now, without waiting.
    std::optional<T> try_receive() {
        std::optional<T> out;
        channel_->try_receive([&out](boost::system::error_code ec, T value) {
            if (!ec) out.emplace(std::move(value));
        });
        return out;
    }

    // The channel's own receive, for callers that wait on it together with
    // something else (a parallel group); completes with (error_code, T).
    // Cancelling it takes nothing from the queue.
    template <class CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return channel_->async_receive(std::forward<CompletionToken>(token));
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
