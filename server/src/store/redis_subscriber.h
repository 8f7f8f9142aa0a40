// A publish/subscribe connection to Redis: a connection of its own, since
// a subscribed connection takes no other commands.
//
// One task owns it and makes one call at a time (subscribe, then a loop of
// next_message); the connection itself lives on a strand of its own, so that
// task may run on any loop.
//
// Reconnecting is the owner's choice. When the connection is lost,
// next_message() gives out the messages already received, then fails once
// ("Redis connection closed: why"). Redis has then forgotten the
// subscriptions: the owner that wants to go on calls subscribe() again with
// every channel it needs, which opens a new connection (AUTH and SELECT
// again) and subscribes on it. Messages published in between are lost.
//
// A subscribed connection may carry nothing for hours, so the subscriber
// sends a PING every config.ping_interval and counts the connection lost
// when its PONG is not back within config.command_timeout: a Redis that went
// silent (a stopped process, a partition that drops packets) is noticed
// within about ping_interval + command_timeout.
//
// Received messages wait in a queue of at most max_queued_messages; while it
// is full the connection is not read, so a slow owner holds Redis back
// (which drops a subscriber that falls too far behind) instead of growing
// our memory.
#pragma once

#include "base/error.h"
#include "store/redis_config.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kalvero_server {

struct RedisMessage {
    std::string channel;
    std::string payload;  // raw bytes
};

class RedisSubscriber : public std::enable_shared_from_this<RedisSubscriber> {
public:
    // Enough for a burst of relayed messages while the owner delivers one.
    static constexpr std::size_t max_queued_messages = 4096;

    static std::shared_ptr<RedisSubscriber> create(const boost::asio::any_io_executor& executor,
                                                   RedisConfig config);
    ~RedisSubscriber();
    RedisSubscriber(const RedisSubscriber&) = delete;
    RedisSubscriber& operator=(const RedisSubscriber&) = delete;

    // Opens the connection unless one is open.
    boost::asio::awaitable<Result<void>> connect();

    // Connects when there is no open connection, sends SUBSCRIBE with the
    // channels and completes once Redis has confirmed every one of them
    // (within config.command_timeout). An empty list sends nothing.
    boost::asio::awaitable<Result<void>> subscribe(std::vector<std::string> channels);

    // The next message, in arrival order; waits until one arrives.
    boost::asio::awaitable<Result<RedisMessage>> next_message();

    // Drops the connection; a waiting next_message() fails. Safe from any thread.
    void close();

private:
    struct Link;
    RedisSubscriber(const boost::asio::any_io_executor& executor, RedisConfig config);
    // On strand_; named coroutines, as g++ 12 mishandles lambda temporaries
    // inside a co_await expression.
    static boost::asio::awaitable<Result<std::shared_ptr<Link>>> ready_link(
        std::shared_ptr<RedisSubscriber> self);
    static boost::asio::awaitable<Result<void>> connect_on_strand(std::shared_ptr<RedisSubscriber> self);
    static boost::asio::awaitable<Result<void>> subscribe_on_strand(std::shared_ptr<RedisSubscriber> self,
                                                                    std::string bytes, std::size_t count);
    static boost::asio::awaitable<Result<RedisMessage>> next_on_strand(
        std::shared_ptr<RedisSubscriber> self);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const RedisConfig config_;
    // Guarded by strand_.
    std::shared_ptr<Link> link_;
    bool closed_ = false;
};

}  // namespace kalvero_server
