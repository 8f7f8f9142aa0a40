#include "rendezvous/log_location.h"

#include <fmt/format.h>

namespace kalvero_server {

namespace {

// The path from the project root: the build passes absolute paths, which say
// more about the build machine than about the code.
std::string_view project_path(std::string_view file) {
    for (std::string_view root : {"server/src/", "libs/", "pxe/src/"}) {
        if (auto at = file.rfind(root); at != std::string_view::npos) return file.substr(at);
    }
    return file;
}

}  // namespace

std::string with_location(std::string_view text, std::string_view module, std::source_location where) {
    return fmt::format("{}, {}:{}:{}:{}", text, module, project_path(where.file_name()), where.line(),
                       where.column());
}

}  // namespace kalvero_server
