// A fixed environment for tests, so that no test changes the process's own.
#pragma once

#include "base/environment.h"

#include <map>
#include <string>

namespace kalvero_server::testing {

inline Environment fixed_environment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

}  // namespace kalvero_server::testing
