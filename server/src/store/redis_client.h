// The shared Redis connection of a master instance: one pipelined TCP
// connection used by every task of the process.
//
// Concurrency: the client lives on a strand of its own (made from the
// executor it is given); every socket and parser step happens there. Its
// operations may be called from any thread or loop: each owns its arguments
// (taken by value) before it first suspends, hops onto the strand, and
// resumes the caller on the caller's own executor. Any number of calls may be
// in flight at once; their commands are written in call order, several per
// write when they queue up, and each caller gets the reply to its own command
// (Redis answers in order; a FIFO of pending requests matches them).
//
// Failures are values. A Redis error reply becomes an Error with Redis's text
// ("WRONGTYPE Operation against a key ..."). A lost connection fails every
// command in flight; the client then has no connection, and the next call
// opens a new one (with AUTH and SELECT again). Callers that arrive while a
// connection is being opened wait for that one attempt and share its
// outcome. A command without its reply after config.command_timeout drops the
// connection the same way.
//
// Ownership: hold it through the shared_ptr of create(); copies of that
// handle are the "clones" the store's tasks take. The last handle released
// closes the connection; close() does so at once.
#pragma once

#include "base/error.h"
#include "store/redis_command.h"
#include "store/redis_config.h"
#include "store/redis_reply.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <vector>

namespace kalvero_server {

class RedisClient : public std::enable_shared_from_this<RedisClient> {
public:
    static std::shared_ptr<RedisClient> create(const boost::asio::any_io_executor& executor,
                                               RedisConfig config);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Opens the connection now unless one is open (start-up waits for this so
    // an unreachable server is reported before anything else starts). Not
    // needed before command(): that connects on demand.
    boost::asio::awaitable<Result<void>> connect();

    // Sends one command and gives back its reply; never an error reply (that
    // is returned as an Error). Example: command({"SET", key, value, "EX", "60"}).
    boost::asio::awaitable<Result<RedisReply>> command(RedisCommand command);

    // MULTI, the commands, EXEC, written as one contiguous block so no other
    // caller's command can fall inside it; gives back EXEC's replies, one per
    // command (a command that failed at run time is an error reply in its
    // place). A command Redis refuses to queue aborts the whole transaction:
    // the result is then an Error with Redis's text for that command. An
    // empty list sends nothing and gives back no replies.
    boost::asio::awaitable<Result<std::vector<RedisReply>>> transaction(
        std::vector<RedisCommand> commands);

    // Drops the connection and fails everything in flight; later calls fail.
    // Safe from any thread.
    void close();

    const RedisConfig& config() const { return config_; }

private:
    struct Link;
    struct Attempt;
    RedisClient(const boost::asio::any_io_executor& executor, RedisConfig config);

    // All of these run on strand_. (Named coroutines, not lambdas: g++ 12
    // mishandles a lambda temporary inside a co_await expression.)
    static boost::asio::awaitable<Result<void>> connect_on_strand(std::shared_ptr<RedisClient> self);
    static boost::asio::awaitable<Result<std::vector<RedisReply>>> request(
        std::shared_ptr<RedisClient> self, std::string bytes, std::size_t replies);
    static boost::asio::awaitable<Result<std::shared_ptr<Link>>> ready_link(
        std::shared_ptr<RedisClient> self);
    static boost::asio::awaitable<void> open_link(std::shared_ptr<RedisClient> self,
                                                  std::shared_ptr<Attempt> attempt);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const RedisConfig config_;
    // Guarded by strand_.
    std::shared_ptr<Link> link_;       // the open connection, or a dead one, or none
    std::shared_ptr<Attempt> attempt_;  // the connect under way, if any
    bool closed_ = false;
};

}  // namespace kalvero_server
