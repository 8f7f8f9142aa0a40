#include "stream/websocket_host.h"

#include "log_target.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include <chrono>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

namespace qrt_common {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The awaitable operators need a default-constructible result, which a
// connection is not.
asio::awaitable<std::optional<Result<WebSocketConnection>>> connect_one(WebSocketRequest request,
                                                                        const tcp::endpoint& address,
                                                                        const std::optional<TlsConnector>& connector) {
    // Named, not temporaries: g++ 12 mishandles temporaries that live across
    // a co_await in the call's arguments.
    const std::optional<ClientProxy> no_proxy;
    const std::optional<WebSocketConfig> no_config;
    co_return co_await connect_websocket(std::move(request), no_proxy, address, no_config, connector);
}

// One address, within `limit` when there is one. Past it the attempt is
// cancelled, which closes whatever it had opened.
asio::awaitable<Result<WebSocketConnection>> attempt(WebSocketRequest request, const tcp::endpoint& address,
                                                     const std::optional<TlsConnector>& connector,
                                                     std::optional<std::chrono::steady_clock::duration> limit) {
    using namespace asio::experimental::awaitable_operators;
    if (!limit) co_return std::move(*co_await connect_one(std::move(request), address, connector));
    asio::steady_timer deadline(co_await asio::this_coro::executor, *limit);
    auto connecting = connect_one(std::move(request), address, connector);
    auto expiring = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(connecting) || std::move(expiring));
    if (first.index() == 1) co_return CommonError::timeout();
    co_return std::move(*std::get<0>(first));
}

}  // namespace

asio::awaitable<Result<WebSocketConnection>> connect_websocket_host(
    WebSocketRequest request, const std::optional<TlsConnector>& connector,
    std::optional<std::chrono::steady_clock::duration> attempt_timeout) {
    const auto log = logger("qrt_common::websocket");
    auto url = detail::parse_url(request.uri);
    if (!url) co_return CommonError::wrap(CommonError::Kind::WS, "URL error: " + std::string(detail::display(url.error())));
    if (url->scheme != "ws" && url->scheme != "wss") {
        co_return CommonError::wrap(CommonError::Kind::WS, "URL error: URL scheme not supported");
    }
    if (!url->host || url->host->empty()) {
        co_return CommonError::wrap(CommonError::Kind::WS, "URL error: no host name in the URL");
    }
    std::string host = *url->host;
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::uint16_t port = url->port ? *url->port : (url->scheme == "wss" ? 443 : 80);
    log->info("Server to connect: {}", *url->host + ":" + std::to_string(port));

    std::vector<tcp::endpoint> addresses;
    boost::system::error_code not_literal;
    const auto literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
        log->info("Server is valid IP addr");
        addresses.emplace_back(literal, port);
    } else {
        log->info("Server is domain name, resolve it");
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, results] =
            co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            log->error("Failed to lookup DNS name: {}", CommonError::io(ec).to_string());
        } else {
            for (const auto& entry : results) addresses.push_back(entry.endpoint());
            std::vector<std::string> texts;
            for (const auto& a : addresses) texts.push_back(detail::host_port_text(a));
            log->info("Resolved addresses: [{}]", fmt::join(texts, ", "));
        }
    }

    std::optional<CommonError> last;
    for (const auto& address : addresses) {
        auto connection = co_await attempt(request, address, connector, attempt_timeout);
        if (connection) {
            log->info("Successful connect to {}", address.address().to_string());
            co_return connection;
        }
        log->error("Failed to connect to server: {}", connection.error().to_string());
        last = connection.error();
    }
    if (last) co_return *last;
    co_return CommonError::common("Failed to connect to server");
}

asio::awaitable<void> sleep_secs(float seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const double s = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace qrt_common
