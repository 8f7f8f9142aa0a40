// A Redis command as its arguments, and its encoding for the wire.
#pragma once

#include <string>
#include <vector>

namespace kalvero_server {

// The command name and its arguments, each a byte string (binary-safe:
// keys and values may hold NUL, CR/LF or any octet).
using RedisCommand = std::vector<std::string>;

// Appends the RESP encoding of `command` (an array of bulk strings, each
// with its length, so no argument is ever parsed as protocol) to `out`.
// An empty command appends nothing.
void append_redis_command(std::string& out, const RedisCommand& command);

}  // namespace kalvero_server
