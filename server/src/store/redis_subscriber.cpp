#include "store/redis_subscriber.h"

#include "base/logging.h"
#include "base/spawn.h"
#include "store/redis_command.h"
#include "store/redis_connection.h"

#include <boost/asio/as_tuple.hpp>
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
Error not_connected() { return Error("Redis subscriber: not connected"); }

}  // namespace

// One subscribed connection's life; touched on the subscriber's strand only.
struct RedisSubscriber::Link : std::enable_shared_from_this<Link> {
    Link(RedisSocket opened, std::string endpoint_text, std::chrono::milliseconds timeout,
         std::chrono::milliseconds ping_every)
        : socket(std::move(opened.socket)),
          parser(std::move(opened.parser)),
          subscribe_deadline(socket.get_executor()),
          room(socket.get_executor(), Clock::time_point::max()),
          message_signal(socket.get_executor(), Clock::time_point::max()),
          subscribe_signal(socket.get_executor(), Clock::time_point::max()),
          ping_timer(socket.get_executor()),
          endpoint(std::move(endpoint_text)),
          command_timeout(timeout),
          ping_interval(ping_every) {}

    asio::ip::tcp::socket socket;
    RedisReplyParser parser;
    asio::steady_timer subscribe_deadline;
    asio::steady_timer room;  // wakes the paused reader when the queue has room again
    // The one owner waits on these (cancelled to wake it); only one call of
    // the owner is under way at a time.
    asio::steady_timer message_signal;
    asio::steady_timer subscribe_signal;
    asio::steady_timer ping_timer;  // the next PING, then its reply's deadline
    const std::string endpoint;
    const std::chrono::milliseconds command_timeout;
    const std::chrono::milliseconds ping_interval;

    bool open = true;
    std::optional<Error> lost;  // why it died, for the one next_message() that reports it
    bool lost_reported = false;
    std::deque<RedisMessage> messages;
    bool subscribing = false;
    bool receiving = false;
    std::optional<Result<void>> subscribe_outcome;
    std::size_t confirmations_left = 0;
    // The PING's reply comes behind whatever Redis sent before it. While the
    // queue is full nothing is read, so a PONG not seen then is our backlog,
    // not Redis's silence.
    bool pong_seen = false;
    bool paused_since_ping = false;
    // SUBSCRIBE and PING may be written at the same time; one write at a time.
    std::string unsent;
    bool writing = false;

    void fail(Error cause, bool expected = false) {
        if (!open) return;
        open = false;
        if (!expected) redis_log()->warn("Redis subscription to {} lost: {}", endpoint, cause.message());
        lost = std::move(cause).context("Redis connection closed");
        boost::system::error_code ignored;
        socket.close(ignored);
        subscribe_deadline.cancel();
        room.cancel();
        ping_timer.cancel();
        if (subscribing && !subscribe_outcome) subscribe_outcome = Result<void>(*lost);
        subscribe_signal.cancel();
        message_signal.cancel();
    }

    void push(RedisMessage message) {
        messages.push_back(std::move(message));
        if (messages.size() == 1) message_signal.cancel();
    }

    void confirmed() {
        if (confirmations_left == 0 || --confirmations_left != 0) return;
        subscribe_deadline.cancel();
        if (subscribing && !subscribe_outcome) subscribe_outcome = Result<void>();
        subscribe_signal.cancel();
    }

    void refused(const std::string& text) {
        confirmations_left = 0;
        subscribe_deadline.cancel();
        if (subscribing && !subscribe_outcome) subscribe_outcome = Result<void>(Error(text));
        subscribe_signal.cancel();
    }

    // A subscribed connection sends only push arrays: ["message", channel,
    // payload], ["pmessage", pattern, channel, payload], ["subscribe",
    // channel, count] and the like; or an error for a refused command.
    void handle(RedisReply reply) {
        if (reply.is_error()) return refused(reply.bytes());
        if (reply.kind() == RedisReply::Kind::status && reply.bytes() == "PONG") return ponged();
        if (reply.kind() != RedisReply::Kind::array || reply.elements().empty()) return;
        auto& parts = reply.elements();
        const std::string& kind = parts[0].bytes();
        if (kind == "message" && parts.size() == 3) {
            push({parts[1].bytes(), parts[2].bytes()});
        } else if (kind == "pmessage" && parts.size() == 4) {
            push({parts[2].bytes(), parts[3].bytes()});
        } else if (kind == "subscribe") {
            confirmed();
        } else if (kind == "pong") {  // PING's reply on a subscribed connection
            ponged();
        }
    }

    void ponged() {
        pong_seen = true;
        ping_timer.cancel();
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<Link> link) {
        std::vector<char> buffer(redis_read_chunk_bytes);
        while (link->open) {
            while (link->open && link->messages.size() >= max_queued_messages) {
                link->paused_since_ping = true;
                link->room.expires_at(Clock::time_point::max());
                co_await link->room.async_wait(use_tuple);
            }
            if (!link->open) break;
            auto [ec, n] = co_await link->socket.async_read_some(asio::buffer(buffer), use_tuple);
            if (!link->open) break;
            if (ec) {
                link->fail(Error("Redis " + link->endpoint + ": read: " + ec.message()));
                break;
            }
            link->parser.feed(std::string_view(buffer.data(), n));
            for (;;) {
                auto next = link->parser.next();
                if (!next) {
                    link->fail(Error("Redis " + link->endpoint + ": " + next.error().message()));
                    co_return;
                }
                if (!*next) break;
                link->handle(std::move(**next));
            }
        }
    }

    void send(std::string_view bytes) {
        unsent += bytes;
        if (writing) return;
        writing = true;
        spawn(socket.get_executor(), write_unsent(shared_from_this()));
    }

    // Every ping_interval a PING, whose PONG must come within
    // command_timeout; else the connection is dropped as lost, and the owner
    // learns it from next_message() as with any other loss.
    static asio::awaitable<void> keep_alive(std::shared_ptr<Link> link) {
        std::string ping;
        append_redis_command(ping, {"PING"});
        while (link->open) {
            link->ping_timer.expires_after(link->ping_interval);
            co_await link->ping_timer.async_wait(use_tuple);
            if (!link->open) break;
            link->pong_seen = false;
            link->paused_since_ping = link->messages.size() >= max_queued_messages;
            link->send(ping);
            link->ping_timer.expires_after(link->command_timeout);
            co_await link->ping_timer.async_wait(use_tuple);
            if (!link->open) break;
            if (!link->pong_seen && !link->paused_since_ping) {
                link->fail(Error("Redis " + link->endpoint + ": no reply to PING within " +
                                 std::to_string(link->command_timeout.count()) + " ms"));
            }
        }
    }
};

std::shared_ptr<RedisSubscriber> RedisSubscriber::create(const asio::any_io_executor& executor,
                                                         RedisConfig config) {
    return std::shared_ptr<RedisSubscriber>(new RedisSubscriber(executor, std::move(config)));
}

RedisSubscriber::RedisSubscriber(const asio::any_io_executor& executor, RedisConfig config)
    : strand_(asio::make_strand(executor)), config_(std::move(config)) {}

RedisSubscriber::~RedisSubscriber() {
    if (link_) {
        asio::post(strand_, [link = std::move(link_)] {
            link->fail(Error("Redis subscriber closed"), true);
        });
    }
}

void RedisSubscriber::close() {
    asio::post(strand_, [self = shared_from_this()] {
        self->closed_ = true;
        if (self->link_) self->link_->fail(Error("Redis subscriber closed"), true);
    });
}

asio::awaitable<Result<std::shared_ptr<RedisSubscriber::Link>>> RedisSubscriber::ready_link(
    std::shared_ptr<RedisSubscriber> self) {
    if (self->closed_) co_return Error("Redis subscriber closed");
    if (self->link_ && self->link_->open) co_return self->link_;
    auto opened = co_await open_redis_connection(self->strand_, self->config_);
    if (!opened) co_return opened.error();
    if (self->closed_) co_return Error("Redis subscriber closed");
    auto link = std::make_shared<Link>(std::move(*opened), self->config_.endpoint_text(),
                                       self->config_.command_timeout, self->config_.ping_interval);
    self->link_ = link;
    spawn(self->strand_, Link::read_loop(link));
    spawn(self->strand_, Link::keep_alive(link));
    redis_log()->debug("Subscriber connected to Redis at {}", link->endpoint);
    co_return link;
}

asio::awaitable<Result<void>> RedisSubscriber::connect() {
    auto on_strand = connect_on_strand(shared_from_this());
    co_return co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
}

asio::awaitable<Result<void>> RedisSubscriber::connect_on_strand(std::shared_ptr<RedisSubscriber> self) {
    auto link = co_await ready_link(self);
    if (!link) co_return link.error();
    co_return Result<void>();
}

asio::awaitable<Result<void>> RedisSubscriber::subscribe(std::vector<std::string> channels) {
    if (channels.empty()) co_return Result<void>();
    RedisCommand command{"SUBSCRIBE"};
    command.insert(command.end(), channels.begin(), channels.end());
    std::string bytes;
    append_redis_command(bytes, command);
    auto on_strand = subscribe_on_strand(shared_from_this(), std::move(bytes), channels.size());
    co_return co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
}

asio::awaitable<Result<void>> RedisSubscriber::subscribe_on_strand(std::shared_ptr<RedisSubscriber> self,
                                                                   std::string bytes, std::size_t count) {
    auto ready = co_await ready_link(self);
    if (!ready) co_return ready.error();
    auto link = *ready;
    if (link->subscribing) co_return Error("Redis subscriber: a subscribe is under way");
    link->subscribing = true;
    link->subscribe_outcome.reset();
    link->confirmations_left = count;
    link->subscribe_deadline.expires_after(link->command_timeout);
    link->subscribe_deadline.async_wait([link](const boost::system::error_code& ec) {
        if (ec || link->subscribe_outcome) return;
        link->fail(Error("Redis " + link->endpoint + ": SUBSCRIBE not confirmed within " +
                         std::to_string(link->command_timeout.count()) + " ms"));
    });
    link->send(bytes);
    while (!link->subscribe_outcome) {
        link->subscribe_signal.expires_at(Clock::time_point::max());
        co_await link->subscribe_signal.async_wait(use_tuple);
    }
    link->subscribing = false;
    co_return std::move(*link->subscribe_outcome);
}

asio::awaitable<Result<RedisMessage>> RedisSubscriber::next_message() {
    auto on_strand = next_on_strand(shared_from_this());
    co_return co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
}

asio::awaitable<Result<RedisMessage>> RedisSubscriber::next_on_strand(std::shared_ptr<RedisSubscriber> self) {
    auto link = self->link_;
    if (!link) co_return not_connected();
    if (!link->messages.empty()) {
        RedisMessage message = std::move(link->messages.front());
        link->messages.pop_front();
        if (link->messages.size() + 1 == max_queued_messages) link->room.cancel();
        co_return message;
    }
    if (!link->open) {
        if (link->lost_reported || !link->lost) co_return not_connected();
        link->lost_reported = true;
        co_return *link->lost;
    }
    if (link->receiving) co_return Error("Redis subscriber: next_message is already waiting");
    link->receiving = true;
    while (link->open && link->messages.empty()) {
        link->message_signal.expires_at(Clock::time_point::max());
        co_await link->message_signal.async_wait(use_tuple);
    }
    link->receiving = false;
    if (!link->messages.empty()) {
        RedisMessage message = std::move(link->messages.front());
        link->messages.pop_front();
        if (link->messages.size() + 1 == max_queued_messages) link->room.cancel();
        co_return message;
    }
    link->lost_reported = true;
    co_return *link->lost;
}

}  // namespace kalvero_server
