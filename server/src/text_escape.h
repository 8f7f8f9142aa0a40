// Quoting of texts for log lines and error messages: double quotes around,
// quotes, backslashes and control characters escaped, so that a value can
// neither break a line nor pass for the end of its own quotes.
#pragma once

#include <string>
#include <string_view>

namespace kalvero_server {

std::string debug_quoted(std::string_view text);

}  // namespace kalvero_server
