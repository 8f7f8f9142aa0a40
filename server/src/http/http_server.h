// Listener tasks: accept connections, optionally complete a TLS handshake,
// serve HTTP/1.x with keep-alive on each, and hand upgraded WebSocket
// connections on. Every connection runs in a coroutine of its own.
#pragma once

#include "http/trusted_proxies.h"
#include "http/upgraded_connection.h"
#include "base/spawn.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kalvero_server {

using UpgradeHandler = std::function<void(UpgradedConnection)>;

// What a listener hands to every request it serves.
struct ListenerContext {
    std::string webroot;
    std::string ca_cert;
    const TrustedProxies* trusted = &TrustedProxies::from_environment();
    UpgradeHandler on_upgrade;
    // The loop each accepted connection runs on for its whole life; unset:
    // a strand of the acceptor's executor.
    LoopPicker connection_loop;
};

// A TLS handshake or a request head that takes longer than this is given up:
// a client that connects and says nothing must not hold a descriptor forever.
inline constexpr std::chrono::seconds tls_handshake_limit_s{10};
inline constexpr std::chrono::seconds request_head_limit_s{60};

boost::asio::awaitable<void> serve_tcp(boost::asio::ip::tcp::acceptor acceptor, ListenerContext ctx,
                                       std::shared_ptr<boost::asio::ssl::context> tls);
boost::asio::awaitable<void> serve_unix(boost::asio::local::stream_protocol::acceptor acceptor,
                                        ListenerContext ctx);

// "4.81ms", "1.5s", "120µs", "15ns": the largest unit not above the value,
// the fraction down to the nanosecond without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace kalvero_server
