// Some failures of the rendezvous core are logged with where they were
// logged from, so that one line of the log leads to the statement.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace kalvero_server {

// "<text>, kalvero_server::server:<file>:<line>:<column>", the file named from
// the project's root when it lies under it.
std::string with_code_location(std::string_view text,
                               std::source_location where = std::source_location::current());

}  // namespace kalvero_server
