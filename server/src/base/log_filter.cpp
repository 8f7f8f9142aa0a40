#include "base/log_filter.h"

#include "unicode_text.h"

#include <algorithm>
#include <cctype>

namespace kalvero_server {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<spdlog::level::level_enum> level_by_name(std::string_view text) {
    const std::string name = lower(text);
    if (name == "trace") return spdlog::level::trace;
    if (name == "debug") return spdlog::level::debug;
    if (name == "info") return spdlog::level::info;
    if (name == "warn") return spdlog::level::warn;
    if (name == "error") return spdlog::level::err;
    return std::nullopt;
}

std::optional<spdlog::level::level_enum> level_by_digit(std::string_view text) {
    if (text.size() != 1) return std::nullopt;
    switch (text.front()) {
        case '1': return spdlog::level::err;
        case '2': return spdlog::level::warn;
        case '3': return spdlog::level::info;
        case '4': return spdlog::level::debug;
        case '5': return spdlog::level::trace;
        default: return std::nullopt;
    }
}

std::optional<spdlog::level::level_enum> directive_level(std::string_view text) {
    if (auto level = level_by_name(text)) return level;
    if (auto level = level_by_digit(text)) return level;
    if (lower(text) == "off" || text == "0") return spdlog::level::off;
    return std::nullopt;
}

// Module paths are identifiers joined by "::"; anything else (spans, fields,
// blanks) is a selector this filter does not understand.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

bool target_covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_level_floor(std::string_view text) {
    if (auto level = level_by_name(text)) return level;
    return level_by_digit(text);
}

LogFilter LogFilter::parse(std::string_view text, std::vector<std::string>* problems) {
    LogFilter filter;
    auto report = [&](std::string_view directive, std::string_view reason) {
        if (problems) problems->push_back("ignoring log directive `" + std::string(directive) + "`: " + std::string(reason));
    };
    while (true) {
        const auto comma = text.find(',');
        const std::string_view directive = qrt_common::trim_ascii(text.substr(0, comma));
        if (!directive.empty()) {
            const auto eq = directive.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = directive_level(directive)) {
                    filter.default_level_ = *level;
                } else {
                    report(directive, "not a level name");
                }
            } else {
                const std::string_view target = qrt_common::trim_ascii(directive.substr(0, eq));
                const std::string_view level_text = qrt_common::trim_ascii(directive.substr(eq + 1));
                const auto level = directive_level(level_text);
                if (!valid_target(target)) {
                    report(directive, "not a module path before `=`");
                } else if (!level) {
                    report(directive, "not a level name after `=`");
                } else {
                    auto same = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                                             [&](const TargetLevel& t) { return t.target == target; });
                    if (same != filter.targets_.end()) {
                        same->level = *level;
                    } else {
                        filter.targets_.push_back({std::string(target), *level});
                    }
                }
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return filter;
}

std::string LogFilter::server_filter_text(std::string_view log_level, std::string_view env_value) {
    std::string text(log_level);
    text += ',';
    text += http_library_target;
    text += "=info,";
    text += postgres_library_target;
    text += "=info,";
    text += env_value;
    return text;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    const TargetLevel* best = nullptr;
    for (const auto& t : targets_) {
        if (target_covers(t.target, target) && (!best || t.target.size() > best->target.size())) best = &t;
    }
    return best ? best->level : default_level_;
}

spdlog::level::level_enum effective_level(const LogFilter& filter, spdlog::level::level_enum floor,
                                          std::string_view target) {
    return std::max(filter.level_for(target), floor);
}

}  // namespace kalvero_server
