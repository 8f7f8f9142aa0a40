// Opening one TCP connection to Redis and logging in on it: the step that
// the shared client and the subscriber both take on every (re)connect.
#pragma once

#include "base/error.h"
#include "store/redis_config.h"
#include "store/redis_reply.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kalvero_server {

// A connected socket that has passed AUTH and SELECT, with the parser that
// read their replies (it may already hold bytes of what follows).
struct RedisSocket {
    boost::asio::ip::tcp::socket socket;
    RedisReplyParser parser;
};

// Resolves, connects, then sends AUTH (when the config has a password) and
// SELECT (when its db is not 0) in one write and checks both replies, all
// within config.connect_timeout. `executor` must be a strand (or a
// one-thread loop): the deadline closes the socket from a handler of its
// own. Errors read "Redis connect host:port: why", with Redis's text for a
// refused AUTH or SELECT; the password never appears in them.
boost::asio::awaitable<Result<RedisSocket>> open_redis_connection(
    boost::asio::any_io_executor executor, RedisConfig config);

// The error for a failed read or write on an open connection.
Error redis_io_error(const RedisConfig& config, const char* step, const boost::system::error_code& ec);

// What the shared connection and the subscriber have in common: their log
// target, and how much one read of a reply may take (larger replies arrive
// in parts).
std::shared_ptr<spdlog::logger> redis_log();
inline constexpr std::size_t redis_read_chunk_bytes = 64 * 1024;

// The one writer of a connection's `unsent` bytes, the client's and the
// subscriber's alike: what is added while a write is under way goes out in
// the next one, so writes never overlap. A failed write fails the link. The
// link has socket, unsent, writing, open, endpoint and fail(Error); the
// caller set `writing` before spawning this, on the link's strand.
template <class Link>
boost::asio::awaitable<void> write_unsent(std::shared_ptr<Link> link) {
    std::string sending;
    while (link->open && !link->unsent.empty()) {
        sending.clear();
        sending.swap(link->unsent);
        auto [ec, n] = co_await boost::asio::async_write(link->socket, boost::asio::buffer(sending),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            link->fail(Error("Redis " + link->endpoint + ": write: " + ec.message()));
            break;
        }
    }
    link->writing = false;
}

}  // namespace kalvero_server
