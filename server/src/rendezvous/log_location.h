// Error lines that say where they were written: the error's text, ", ", the
// module, ":", the source file, ":", the line and ":", the column. Used for
// failures that are logged and go no further, so a reader can find the code
// that gave up.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace kalvero_server {

// `module` names the code's module, e.g. "kalvero_server::pubsub".
std::string with_location(std::string_view text, std::string_view module,
                          std::source_location where = std::source_location::current());

}  // namespace kalvero_server
