// Where a Redis server is and how to log in to it, read from a URL of the
// form redis://[[user]:password@]host[:port][/db].
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvero_server {

// Used when the URL names no port: Redis's own default.
inline constexpr std::uint16_t redis_default_port = 6379;

// Resolving, connecting, AUTH and SELECT together must finish within this;
// a server that accepts but never answers (stopped, overloaded, or behind a
// partition that drops packets) would otherwise hold every caller waiting
// for the connection. A Redis on the local network answers in well under a
// millisecond, so a few seconds means it is gone.
inline constexpr std::chrono::milliseconds redis_default_connect_timeout{3000};

// The longest a command may wait for its reply. On a pipelined connection a
// late reply delays every one behind it, so the connection is then dropped
// and rebuilt by the next call. Our commands are all O(1) to O(batch), so
// three seconds means a server that is gone, not one that is busy. With the
// connect above, a call during a partition fails within about six seconds.
inline constexpr std::chrono::milliseconds redis_default_command_timeout{3000};

// How often the subscriber asks an idle subscribed connection for a PONG
// (it then waits command_timeout for it). Its connection may carry nothing
// for hours, and without this a Redis that went silent, a stopped process
// or a partition that drops packets, stays unnoticed.
inline constexpr std::chrono::milliseconds redis_default_ping_interval{10000};

struct RedisConfig {
    std::string host;  // name or address; an IPv6 address without brackets
    std::uint16_t port = redis_default_port;
    std::optional<std::string> username;  // AUTH user password (ACL); else AUTH password
    std::optional<std::string> password;  // never logged
    std::int64_t db = 0;                  // SELECT db when not 0
    std::chrono::milliseconds connect_timeout = redis_default_connect_timeout;
    std::chrono::milliseconds command_timeout = redis_default_command_timeout;
    std::chrono::milliseconds ping_interval = redis_default_ping_interval;  // the subscriber's

    // "host:port" ("[::1]:6379" for IPv6), for logs and error texts.
    std::string endpoint_text() const;
};

// Reads a redis:// URL without connecting. User and password are
// percent-decoded, so they may hold ':' '@' or '/' written as %3A %40 %2F;
// userinfo without a colon is the password alone (as redis-cli reads it).
// rediss:// (TLS), Unix sockets, a query or a fragment are refused.
Result<RedisConfig> parse_redis_url(std::string_view url);

}  // namespace kalvero_server
