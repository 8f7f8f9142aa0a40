#include "store/redis_client.h"

#include "base/logging.h"
#include "base/spawn.h"
#include "store/redis_connection.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <deque>

namespace kalvero_server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using ReplyHandler = asio::any_completion_handler<void(Result<std::vector<RedisReply>>)>;

Error closed_error() { return Error("Redis client closed"); }

}  // namespace

// One TCP connection's life. It dies once (fail), failing whatever waits on
// it; the client then makes a new one. Touched on the client's strand only.
struct RedisClient::Link : std::enable_shared_from_this<Link> {
    struct Pending {
        std::size_t replies_left;  // 1 for a command, commands + 2 for a transaction
        std::vector<RedisReply> replies;
        Clock::time_point deadline;
        ReplyHandler handler;
    };

    Link(RedisSocket opened, std::string endpoint_text, std::chrono::milliseconds timeout)
        : socket(std::move(opened.socket)),
          parser(std::move(opened.parser)),
          deadline_timer(socket.get_executor()),
          endpoint(std::move(endpoint_text)),
          command_timeout(timeout) {}

    asio::ip::tcp::socket socket;
    RedisReplyParser parser;
    asio::steady_timer deadline_timer;
    const std::string endpoint;
    const std::chrono::milliseconds command_timeout;

    // Requests written or about to be, oldest first: Redis answers in order.
    std::deque<Pending> pending;
    std::string unsent;  // encoded commands the writer has not taken yet
    bool writing = false;
    bool open = true;

    // Completes a caller from a handler of its own, never from inside the
    // reader's or fail()'s loop over the queue.
    void finish(ReplyHandler handler, Result<std::vector<RedisReply>> result) {
        asio::post(socket.get_executor(),
                   [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                   });
    }

    void enqueue(std::string bytes, std::size_t replies, ReplyHandler handler) {
        if (!open) {
            finish(std::move(handler), Error("Redis " + endpoint + ": connection lost"));
            return;
        }
        bool was_idle = pending.empty();
        pending.push_back(
            Pending{replies, {}, Clock::now() + command_timeout, std::move(handler)});
        if (was_idle) deadline_timer.cancel();  // the watchdog arms for this one
        if (unsent.empty()) {
            unsent = std::move(bytes);
        } else {
            unsent += bytes;
        }
        if (!writing) {
            writing = true;
            spawn(socket.get_executor(), write_unsent(shared_from_this()));
        }
    }

    void fail(const Error& error, bool expected = false) {
        if (!open) return;
        open = false;
        if (!expected) redis_log()->warn("Redis connection to {} lost: {}", endpoint, error.message());
        boost::system::error_code ignored;
        socket.close(ignored);
        deadline_timer.cancel();
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& request : waiting) finish(std::move(request.handler), error);
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<Link> link) {
        std::vector<char> buffer(redis_read_chunk_bytes);
        while (link->open) {
            auto [ec, n] = co_await link->socket.async_read_some(asio::buffer(buffer), use_tuple);
            if (!link->open) break;
            if (ec) {
                link->fail(Error("Redis " + link->endpoint + ": read: " + ec.message()));
                break;
            }
            link->parser.feed(std::string_view(buffer.data(), n));
            if (!link->deliver_replies()) break;
        }
    }

    bool deliver_replies() {
        for (;;) {
            auto next = parser.next();
            if (!next) {
                fail(Error("Redis " + endpoint + ": " + next.error().message()));
                return false;
            }
            if (!*next) return true;
            if (pending.empty()) {
                fail(Error("Redis " + endpoint + ": a reply that no command asked for"));
                return false;
            }
            auto& front = pending.front();
            front.replies.push_back(std::move(**next));
            if (--front.replies_left == 0) {
                finish(std::move(front.handler), std::move(front.replies));
                pending.pop_front();
            }
        }
    }

    // Sleeps until the oldest request's deadline. Replies come in order, so
    // when the oldest is late the connection is stuck as a whole.
    static asio::awaitable<void> watch_deadlines(std::shared_ptr<Link> link) {
        while (link->open) {
            link->deadline_timer.expires_at(link->pending.empty() ? Clock::time_point::max()
                                                                  : link->pending.front().deadline);
            co_await link->deadline_timer.async_wait(use_tuple);
            if (!link->open) break;
            if (!link->pending.empty() && link->pending.front().deadline <= Clock::now()) {
                link->fail(Error("Redis " + link->endpoint + ": no reply within " +
                                 std::to_string(link->command_timeout.count()) + " ms"));
            }
        }
    }
};

// One connect under way; everyone who needs the connection meanwhile waits
// on `done` (cancelled when the attempt ends) and shares its outcome.
struct RedisClient::Attempt {
    explicit Attempt(const asio::any_io_executor& executor)
        : done(executor, Clock::time_point::max()) {}
    asio::steady_timer done;
    bool finished = false;
    std::optional<Error> error;
};

std::shared_ptr<RedisClient> RedisClient::create(const asio::any_io_executor& executor,
                                                 RedisConfig config) {
    return std::shared_ptr<RedisClient>(new RedisClient(executor, std::move(config)));
}

RedisClient::RedisClient(const asio::any_io_executor& executor, RedisConfig config)
    : strand_(asio::make_strand(executor)), config_(std::move(config)) {}

RedisClient::~RedisClient() {
    // Nothing else refers to this object any more, but the link's loops may
    // still run on the strand: close it there.
    if (link_) {
        asio::post(strand_, [link = std::move(link_)] { link->fail(closed_error(), true); });
    }
}

void RedisClient::close() {
    asio::post(strand_, [self = shared_from_this()] {
        self->closed_ = true;
        if (self->link_) self->link_->fail(closed_error(), true);
    });
}

asio::awaitable<Result<void>> RedisClient::connect() {
    auto on_strand = connect_on_strand(shared_from_this());
    co_return co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
}

asio::awaitable<Result<void>> RedisClient::connect_on_strand(std::shared_ptr<RedisClient> self) {
    auto link = co_await ready_link(self);
    if (!link) co_return link.error();
    co_return Result<void>();
}

asio::awaitable<Result<RedisReply>> RedisClient::command(RedisCommand command) {
    std::string bytes;
    append_redis_command(bytes, command);
    if (bytes.empty()) co_return Error("Redis: empty command");
    auto on_strand = request(shared_from_this(), std::move(bytes), 1);
    auto replies = co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
    if (!replies) co_return replies.error();
    auto& reply = replies->front();
    if (reply.is_error()) co_return Error(reply.bytes());
    co_return std::move(reply);
}

asio::awaitable<Result<std::vector<RedisReply>>> RedisClient::transaction(
    std::vector<RedisCommand> commands) {
    if (commands.empty()) co_return std::vector<RedisReply>();
    std::string bytes;
    append_redis_command(bytes, {"MULTI"});
    for (const auto& command : commands) {
        if (command.empty()) co_return Error("Redis: empty command in a transaction");
        append_redis_command(bytes, command);
    }
    append_redis_command(bytes, {"EXEC"});
    auto on_strand = request(shared_from_this(), std::move(bytes), commands.size() + 2);
    auto replies = co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
    if (!replies) co_return replies.error();

    // MULTI's +OK, one +QUEUED per command, then EXEC's array. Redis refuses
    // the EXEC (EXECABORT) when it refused to queue a command; that
    // command's own error says why, so it is the one given back.
    for (std::size_t i = 0; i + 1 < replies->size(); ++i) {
        if ((*replies)[i].is_error()) co_return Error((*replies)[i].bytes());
    }
    auto& exec = replies->back();
    if (exec.is_error()) co_return Error(exec.bytes());
    if (exec.is_nil()) co_return Error("Redis transaction aborted: a watched key changed");
    if (exec.kind() != RedisReply::Kind::array || exec.elements().size() != commands.size()) {
        co_return Error("Redis transaction: unexpected EXEC reply " + exec.debug_text());
    }
    co_return std::move(exec.elements());
}

asio::awaitable<Result<std::vector<RedisReply>>> RedisClient::request(
    std::shared_ptr<RedisClient> self, std::string bytes, std::size_t replies) {
    auto link = co_await ready_link(self);
    if (!link) co_return link.error();
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(Result<std::vector<RedisReply>>)>(
        [&](auto handler) {
            (*link)->enqueue(std::move(bytes), replies, ReplyHandler(std::move(handler)));
        },
        asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<RedisClient::Link>>> RedisClient::ready_link(
    std::shared_ptr<RedisClient> self) {
    if (self->closed_) co_return closed_error();
    if (self->link_ && self->link_->open) co_return self->link_;
    if (!self->attempt_) {
        self->attempt_ = std::make_shared<Attempt>(self->strand_);
        spawn(self->strand_, open_link(self, self->attempt_));
    }
    auto attempt = self->attempt_;
    if (!attempt->finished) co_await attempt->done.async_wait(use_tuple);
    if (attempt->error) co_return *attempt->error;
    if (self->link_ && self->link_->open) co_return self->link_;
    co_return Error("Redis " + self->config_.endpoint_text() + ": connection lost");
}

asio::awaitable<void> RedisClient::open_link(std::shared_ptr<RedisClient> self,
                                             std::shared_ptr<Attempt> attempt) {
    auto opened = co_await open_redis_connection(self->strand_, self->config_);
    if (!opened) {
        redis_log()->debug("{}", opened.error().message());
        attempt->error = opened.error();
    } else if (self->closed_) {
        attempt->error = closed_error();
    } else {
        auto link = std::make_shared<Link>(std::move(*opened), self->config_.endpoint_text(),
                                           self->config_.command_timeout);
        self->link_ = link;
        spawn(self->strand_, Link::read_loop(link));
        spawn(self->strand_, Link::watch_deadlines(link));
        redis_log()->debug("Connected to Redis at {}", link->endpoint);
    }
    attempt->finished = true;
    if (self->attempt_ == attempt) self->attempt_.reset();
    attempt->done.cancel();
}

}  // namespace kalvero_server

#if defined(__SANITIZE_THREAD__)
// A call hops onto the client's strand through co_spawn; the strand, wrapped
// in an any_io_executor, is a reference-counted heap object whose copies are
// dropped on the strand's loop and on the caller's. Asio counts them down
// with a release decrement and frees the last one after an acquire fence
// (boost/asio/detail/atomic_count.hpp), which is correct, but ThreadSanitizer
// does not model fences (GCC's -Wtsan says so), so it reports the free on
// one loop as racing the decrement on another. The pattern names only
// Asio's type-erased executor target, nothing of ours. Linked into every
// program that uses the client, tests and server alike.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::shared_target_executor::impl\n";
}
#endif
