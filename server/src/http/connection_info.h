// What is known of the connection a request came on.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

namespace kalvero_server {

struct ConnectionInfo {
    // The request's Host header once upgraded; the listener sets a starting value.
    std::string host;
    // Distinguished name a trusted reverse proxy passed in `x-dn`.
    std::optional<std::string> dn;
    boost::asio::ip::tcp::endpoint local_addr;
    // The socket's peer, or the client address a trusted reverse proxy passed in `x-real-ip`.
    boost::asio::ip::tcp::endpoint peer_addr;
    // Set by the listener: the connection came through the Unix-domain socket.
    bool via_unix_socket = false;
};

// The fixed values of a connection accepted on the Unix-domain socket.
ConnectionInfo unix_connection_info();

}  // namespace kalvero_server
