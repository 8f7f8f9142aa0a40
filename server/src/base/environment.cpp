/*
 * Supplies variable lookups as a callable and narrows their results to valid UTF-8 text.
 */
#include "base/environment.h"

#include "unicode_text.h"

#include <cstdlib>

namespace kalvero_server {

Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        // Copied at once, since a later change to the environment may invalidate getenv's pointer.
        return std::string(value);
    };
}

std::optional<std::string> environment_text(const Environment& env, const std::string& name) {
    auto value = env(name);
    if (!value || !qrt_common::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace kalvero_server
