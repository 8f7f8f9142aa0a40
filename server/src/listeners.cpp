#include "listeners.h"

#include "base/fatal.h"
#include "http/http_server.h"
#include "options/key_files.h"
#include "log_target.h"
#include "rendezvous/peer_websocket.h"
#include "base/spawn.h"
#include "http/tls_acceptor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kalvero_server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qrt_common::CommonError;

constexpr int listen_backlog = 1024;

std::shared_ptr<spdlog::logger> start_log() { return qrt_common::logger("kalvero_server"); }

qrt_common::Result<tcp::acceptor> bind_one(const asio::any_io_executor& executor, const tcp::endpoint& address) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && address.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(listen_backlog, ec);
    if (ec) return CommonError::io(ec);
    return acceptor;
}

// "host:port" split at the last colon; the host of an IPv6 literal loses
// its brackets. Nothing for a text without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& listen) {
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos || colon + 1 == listen.size()) return std::nullopt;
    std::string host = listen.substr(0, colon);
    std::string port = listen.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt;  // an IPv6 address must be in brackets
    }
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    if (port.size() > 5 || std::stoul(port) > 65535) return std::nullopt;
    return std::pair{std::move(host), std::move(port)};
}

qrt_common::Result<asio::local::stream_protocol::acceptor> bind_unix(const asio::any_io_executor& executor,
                                                                    const std::string& path) {
    // A socket file left by an earlier run would make the bind fail.
    ::unlink(path.c_str());
    asio::local::stream_protocol::acceptor acceptor(executor);
    boost::system::error_code ec;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        ec = make_error_code(boost::system::errc::filename_too_long);
    }
    if (!ec) acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) acceptor.listen(listen_backlog, ec);
    if (ec) return CommonError::io(ec);
    // Every local user may connect; a failure leaves the mode as it is.
    ::chmod(path.c_str(), 0777);
    return acceptor;
}

ListenerContext context_for(const ServerConfig& entry, const std::shared_ptr<Server>& server,
                            const LoopPicker& loops) {
    ListenerContext ctx;
    ctx.connection_loop = loops;
    ctx.webroot = entry.webroot;
    ctx.ca_cert = server->options().ca_cert;
    ctx.on_upgrade = [server](UpgradedConnection conn) {
        auto executor = conn.stream.get_executor();
        spawn(executor, run_peer_connection(std::move(conn), server));
    };
    return ctx;
}

}  // namespace

asio::awaitable<qrt_common::Result<tcp::acceptor>> bind_tcp_listener(const std::string& listen,
                                                                     asio::any_io_executor where) {
    const auto executor = co_await asio::this_coro::executor;
    if (!where) where = executor;
    auto parts = split_host_port(listen);
    if (!parts) co_return CommonError::io_message("invalid socket address");
    auto& [host, port] = *parts;
    boost::system::error_code not_literal;
    const auto literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) co_return bind_one(where, tcp::endpoint(literal, static_cast<unsigned short>(std::stoul(port))));

    tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return CommonError::io(ec);
    std::optional<CommonError> last;
    for (const auto& entry : results) {
        auto bound = bind_one(where, entry.endpoint());
        if (bound) co_return bound;
        last = bound.error();
    }
    if (last) co_return *last;
    co_return CommonError::io_message("could not resolve to any address");
}

asio::awaitable<void> start_listeners(std::vector<ServerConfig> entries, std::shared_ptr<Server> server,
                                      LoopPicker loops) {
    const auto executor = co_await asio::this_coro::executor;
    // Each listener task reports its end here; the start-up waits for all.
    // The channel belongs to the start-up's loop: a listener on another loop
    // posts its report there.
    using Done = asio::experimental::channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(executor, entries.size());
    std::size_t started = 0;
    auto report = [done, executor](std::exception_ptr) {
        asio::post(executor, [done] { done->try_send(boost::system::error_code{}); });
    };

    for (const auto& entry : entries) {
        auto identity = load_private_key(entry);
        if (!identity) {
            start_log()->error("Failed to get TLS settings: {}", identity.error().to_string());
            throw ProcessExit{exit_status_fatal};
        }
        std::shared_ptr<asio::ssl::context> tls;
        if (*identity) {
            std::vector<X509*> chain;
            for (const auto& c : (*identity)->chain) chain.push_back(c.get());
            auto acceptor = create_tls_acceptor((*identity)->private_key.get(), (*identity)->certificate.get(), chain);
            if (!acceptor) {
                start_log()->error("Failed to create TLS acceptor: {}", acceptor.error().readable());
                throw ProcessExit{exit_status_fatal};
            }
            tls = *acceptor;
        }
        start_log()->info("Start listener on {}", entry.listen);
        const asio::any_io_executor where = loops ? loops() : executor;
        if (!entry.listen.empty() && entry.listen.front() == '/') {
            auto bound = bind_unix(where, entry.listen);
            if (!bound) fatal_stop("Can't listen on Unix socket", from_common(bound.error()));
            spawn(where, serve_unix(std::move(*bound), context_for(entry, server, loops)), report);
        } else {
            auto bound = co_await bind_tcp_listener(entry.listen, where);
            if (!bound) fatal_stop("Can't listen on interface", from_common(bound.error()));
            spawn(where, serve_tcp(std::move(*bound), context_for(entry, server, loops), tls), report);
        }
        ++started;
    }
    for (std::size_t i = 0; i < started; ++i) {
        co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace kalvero_server
