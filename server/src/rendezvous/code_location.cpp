#include "rendezvous/code_location.h"

#include <fmt/format.h>

namespace kalvero_server {

std::string with_code_location(std::string_view text, std::source_location where) {
    std::string_view file = where.file_name();
    // The build hands the compiler absolute paths; the part from the source
    // tree's root on is what names the file.
    if (const auto at = file.rfind("server/src/"); at != std::string_view::npos) file.remove_prefix(at);
    return fmt::format("{}, kalvero_server::server:{}:{}:{}", text, file, where.line(), where.column());
}

}  // namespace kalvero_server
