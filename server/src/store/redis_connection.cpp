#include "store/redis_connection.h"

#include "store/redis_command.h"

#include "base/logging.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <memory>

namespace kalvero_server {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> redis_log() { return logger("kalvero_server::redis"); }
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Shared with the deadline's handler, which may run after the coroutine has
// moved on; it only ever closes what is left here.
struct OpenState {
    explicit OpenState(const asio::any_io_executor& executor)
        : resolver(executor), socket(executor), deadline(executor) {}
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer deadline;
    RedisReplyParser parser;
    bool timed_out = false;
};

Error connect_error(const RedisConfig& config, std::string why) {
    return Error("Redis connect " + config.endpoint_text() + ": " + std::move(why));
}

// The kernel's own check that the server is still there, for the stretches
// when our own deadlines are not armed (an idle connection): the first probe
// after 10 s of silence, then every 5 s, dead after 3 unanswered, about 25 s
// in all. Written data that stays unacknowledged as long ends the connection
// too. The commands' and PINGs' deadlines usually act first; this is the
// floor beneath them. Options the system lacks are skipped.
constexpr int keep_alive_idle_seconds = 10;
constexpr int keep_alive_interval_seconds = 5;
constexpr int keep_alive_probes = 3;
constexpr unsigned user_timeout_ms = 25000;

void set_liveness_options(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(
                          keep_alive_idle_seconds),
                      ignored);
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(
                          keep_alive_interval_seconds),
                      ignored);
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(keep_alive_probes),
                      ignored);
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(
                          static_cast<int>(user_timeout_ms)),
                      ignored);
}

// AUTH and SELECT go out together; their replies come back in that order.
asio::awaitable<Result<void>> log_in(OpenState& state, const RedisConfig& config) {
    std::string request;
    std::vector<std::string> steps;
    if (config.password) {
        RedisCommand auth{"AUTH"};
        if (config.username) auth.push_back(*config.username);
        auth.push_back(*config.password);
        append_redis_command(request, auth);
        steps.emplace_back("AUTH");
    }
    if (config.db != 0) {
        append_redis_command(request, {"SELECT", std::to_string(config.db)});
        steps.push_back("SELECT " + std::to_string(config.db));
    }
    if (steps.empty()) co_return Result<void>();

    auto [write_ec, written] = co_await asio::async_write(state.socket, asio::buffer(request), use_tuple);
    if (write_ec) co_return connect_error(config, "write: " + write_ec.message());

    std::array<char, 1024> buffer;
    for (const auto& step : steps) {
        for (;;) {
            auto next = state.parser.next();
            if (!next) co_return connect_error(config, next.error().message());
            if (*next) {
                if (auto ok = (*next)->as_ok(); !ok) {
                    co_return connect_error(config, step + ": " + ok.error().message());
                }
                break;
            }
            auto [ec, n] = co_await state.socket.async_read_some(asio::buffer(buffer), use_tuple);
            if (ec) co_return connect_error(config, step + ": read: " + ec.message());
            state.parser.feed(std::string_view(buffer.data(), n));
        }
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> connect_and_log_in(OpenState& state, const RedisConfig& config) {
    auto [resolve_ec, endpoints] = co_await state.resolver.async_resolve(
        config.host, std::to_string(config.port), use_tuple);
    if (resolve_ec) co_return connect_error(config, "resolve: " + resolve_ec.message());
    auto [connect_ec, endpoint] = co_await asio::async_connect(state.socket, endpoints, use_tuple);
    if (connect_ec) co_return connect_error(config, connect_ec.message());
    set_liveness_options(state.socket);
    co_return co_await log_in(state, config);
}

}  // namespace

asio::awaitable<Result<RedisSocket>> open_redis_connection(asio::any_io_executor executor,
                                                           RedisConfig config) {
    auto state = std::make_shared<OpenState>(executor);
    state->deadline.expires_after(config.connect_timeout);
    state->deadline.async_wait([state](const boost::system::error_code& ec) {
        if (ec) return;
        state->timed_out = true;
        state->resolver.cancel();
        boost::system::error_code ignored;
        state->socket.close(ignored);
    });
    auto opened = co_await connect_and_log_in(*state, config);
    state->deadline.cancel();
    if (state->timed_out) {
        co_return connect_error(config, "timed out after " +
                                            std::to_string(config.connect_timeout.count()) + " ms");
    }
    if (!opened) co_return opened.error();
    co_return RedisSocket{std::move(state->socket), std::move(state->parser)};
}

Error redis_io_error(const RedisConfig& config, const char* step,
                     const boost::system::error_code& ec) {
    return Error("Redis " + config.endpoint_text() + ": " + step + ": " + ec.message());
}

}  // namespace kalvero_server
