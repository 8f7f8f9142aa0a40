// Reading environment variables through a function, so that tests can hand
// in a fixed environment instead of changing the process's own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kalvero_server {

// The raw bytes of a variable, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of this process.
Environment process_environment();

// The variable's value when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> environment_text(const Environment& env, const std::string& name);

}  // namespace kalvero_server
