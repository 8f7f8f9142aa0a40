// Bringing up the listener entries, one after another, and waiting for
// their tasks.
#pragma once

#include "common_error.h"
#include "options/options.h"
#include "base/spawn.h"
#include "rendezvous/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kalvero_server {

// The Unix socket the server listens on when no listener is configured.
inline constexpr const char* default_unix_listener = "/run/kalvero/kalv.sock";

// Binds a TCP listener for "host:port" (an IPv6 address in brackets): a
// literal address directly, a name through the resolver, each address in
// turn until one binds. IPv6 sockets are IPv6-only, so IPv4 peers keep their
// IPv4 address text. The acceptor belongs to `where` (the caller's
// executor when empty); the resolver runs on the caller's.
boost::asio::awaitable<qrt_common::Result<boost::asio::ip::tcp::acceptor>> bind_tcp_listener(
    const std::string& listen, boost::asio::any_io_executor where = {});

// Starts each entry in order and then waits for every listener task. A
// listener whose TLS settings fail is logged and ends the start-up with
// ProcessExit(101), taking down the listeners already started; a socket
// that cannot be bound is a fatal stop.
//
// With `loops` (the runtime's worker loops in turn) each listener accepts on
// a loop of its own and hands every connection to the next loop; without,
// everything runs on the caller's executor.
boost::asio::awaitable<void> start_listeners(std::vector<ServerConfig> entries, std::shared_ptr<Server> server,
                                             LoopPicker loops = {});

}  // namespace kalvero_server
