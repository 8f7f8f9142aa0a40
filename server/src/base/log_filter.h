// Which events pass the log: directives per target plus a level floor.
//
// A filter text is a comma-separated list of directives: a level name sets the
// default level, `target=level` sets the level of a module path and everything
// below it (the longest matching path decides), empty directives are ignored.
// Later directives for the same target replace earlier ones. Level names are
// trace, debug, info, warn, error and off in any letter case, or a digit from
// 0 (off) to 5 (trace).
//
// The floor comes from the configured `log_level` and caps everything: a
// directive can make a target quieter than the floor, never louder.
//
// Immutable after construction, so any thread may read it without a lock.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero_server {

// Targets of the two libraries whose chatter is limited to INFO by default.
// Code that brings those libraries' own records into the log uses these.
inline constexpr std::string_view http_library_target = "boost::beast";
inline constexpr std::string_view postgres_library_target = "libpq";

// The level floor from `log_level`: one of the five level names in any letter
// case, or a digit from 1 (error) to 5 (trace). Anything else, "off"
// included, is not a level.
std::optional<spdlog::level::level_enum> parse_level_floor(std::string_view text);

class LogFilter {
public:
    // Reads `text`; each directive that cannot be read is skipped and described
    // in `problems` (directive and reason), when given.
    static LogFilter parse(std::string_view text, std::vector<std::string>* problems = nullptr);

    // The filter text of the server: `log_level`, the two library limits, then
    // the value of the environment variable (may be empty).
    static std::string server_filter_text(std::string_view log_level, std::string_view env_value);

    // The least severe level that passes for `target`, before the floor.
    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    struct TargetLevel {
        std::string target;
        spdlog::level::level_enum level;
    };

    // With no level directive at all only errors pass.
    spdlog::level::level_enum default_level_ = spdlog::level::err;
    std::vector<TargetLevel> targets_;
};

// The level a target's logger is set to: the filter's level for it, raised to
// the floor when that is more severe.
spdlog::level::level_enum effective_level(const LogFilter& filter, spdlog::level::level_enum floor,
                                          std::string_view target);

}  // namespace kalvero_server
