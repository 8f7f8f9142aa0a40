// Socket-address texts as the server writes and reads them: IPv4 as
// "a.b.c.d:port", IPv6 in square brackets with a numeric scope id when it has
// one: "[fe80::1%2]:port".
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kalvero_server {

std::string format_socket_addr(const boost::asio::ip::tcp::endpoint& ep);

// Parses the form above; the port is required. Returns nothing on any deviation
// and leaves a description of the problem in `why` when given.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text,
                                                                std::string* why = nullptr);

}  // namespace kalvero_server
