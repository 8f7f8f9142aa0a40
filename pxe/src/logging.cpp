#include "logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "daily_file_sink.h"
#include "platform/system.h"

namespace kalvero_pxe::logging {

namespace {

using spdlog::level::level_enum;

std::optional<level_enum> level_named(std::string_view name) {
    std::string lower;
    for (char c : name) {
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    static const std::pair<std::string_view, level_enum> names[] = {
        {"off", level_enum::off},     {"error", level_enum::err}, {"warn", level_enum::warn},
        {"info", level_enum::info},   {"debug", level_enum::debug},
        {"trace", level_enum::trace},
    };
    for (const auto& [text, level] : names) {
        if (lower == text) {
            return level;
        }
    }
    return std::nullopt;
}

bool is_module_path(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find("::", start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos
                                                                                 : end - start);
        if (part.empty()) {
            return false;
        }
        for (char c : part) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
            if (!ok) {
                return false;
            }
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 2;
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool module_matches(std::string_view module, std::string_view target) {
    if (!target.starts_with(module)) {
        return false;
    }
    return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

// Upper-case level names as the log line shows them.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case level_enum::trace: name = "TRACE"; break;
            case level_enum::debug: name = "DEBUG"; break;
            case level_enum::info: name = "INFO"; break;
            case level_enum::warn: name = "WARN"; break;
            default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

class SourceFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string text = source_name(msg.source.filename);
        text += ':';
        text += std::to_string(msg.source.filename == nullptr ? 0 : msg.source.line);
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<SourceFlag>();
    }
};

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        platform::write_console_line(std::string_view(formatted.data(), formatted.size()));
    }
    void flush_() override {}
};

// The loggers by target, and the sinks they all share once logging runs.
struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    LogFilter filter;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

level_enum LogFilter::level_for(std::string_view target) const {
    std::size_t best = 0;
    level_enum level = default_level;
    bool found = false;
    for (const auto& [module, module_level] : modules) {
        if (module_matches(module, target) && (!found || module.size() >= best)) {
            best = module.size();
            level = module_level;
            found = true;
        }
    }
    return level;
}

std::optional<LogFilter> parse_log_filter(std::string_view spec) {
    LogFilter filter;
    bool has_default = false;
    bool has_entry = false;
    std::size_t start = 0;
    while (start <= spec.size()) {
        std::size_t end = spec.find(',', start);
        if (end == std::string_view::npos) {
            end = spec.size();
        }
        std::string_view entry = trim(spec.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        has_entry = true;
        std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            auto level = level_named(entry);
            if (!level) {
                return std::nullopt;
            }
            filter.default_level = *level;
            has_default = true;
            continue;
        }
        std::string_view module = trim(entry.substr(0, equals));
        auto level = level_named(trim(entry.substr(equals + 1)));
        if (!level || !is_module_path(module)) {
            return std::nullopt;
        }
        filter.modules.emplace_back(std::string(module), *level);
    }
    if (!has_entry) {
        return std::nullopt;
    }
    if (!has_default) {
        filter.default_level = level_enum::off;
    }
    return filter;
}

LogFilter log_filter_from_env() {
    const char* value = std::getenv(log_filter_variable);
    if (value != nullptr) {
        if (auto filter = parse_log_filter(value)) {
            return *filter;
        }
    }
    return LogFilter{};
}

std::string source_name(const char* file) {
    if (file == nullptr || *file == '\0') {
        return "<unnamed>";
    }
    std::string path(file);
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    // The build writes paths relative to the project; a path that still
    // names the project tree is cut at the component directory.
    for (std::string_view top : {"/pxe/", "/libs/", "/server/"}) {
        if (path.starts_with("/") || (path.size() > 1 && path[1] == ':')) {
            if (auto at = path.rfind(top); at != std::string::npos) {
                path.erase(0, at + 1);
                break;
            }
        }
    }
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
        path.erase(dot);
    }
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

std::unique_ptr<spdlog::formatter> make_line_formatter(std::string eol) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(
        spdlog::pattern_time_type::local, std::move(eol));
    formatter->add_flag<LevelFlag>('*');
    formatter->add_flag<SourceFlag>('&');
    formatter->set_pattern("[%Y-%m-%d %H:%M:%S.%f %z] %* [%&] %v");
    return formatter;
}

std::optional<std::string> start_logging(const LogSettings& settings) {
    std::vector<spdlog::sink_ptr> sinks;
    try {
        auto file = std::make_shared<DailyFileSink>(settings.directory, settings.base_name,
                                                    kept_rotated_files);
        file->set_formatter(make_line_formatter(spdlog::details::os::default_eol));
        auto console = std::make_shared<ConsoleSink>();
        console->set_formatter(make_line_formatter(""));
        sinks = {file, console};
    } catch (const std::exception& error) {
        return error.what();
    }
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sinks = std::move(sinks);
    reg.filter = settings.filter;
    for (auto& [target, existing] : reg.loggers) {
        existing->sinks() = reg.sinks;
        existing->set_level(reg.filter.level_for(target));
    }
    return std::nullopt;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto found = reg.loggers.find(target); found != reg.loggers.end()) {
        return found->second;
    }
    // Not put into spdlog's own registry: these loggers are ours alone.
    auto created = std::make_shared<spdlog::logger>(std::string(target), reg.sinks.begin(),
                                                    reg.sinks.end());
    created->set_level(reg.sinks.empty() ? level_enum::off : reg.filter.level_for(target));
    reg.loggers.emplace(std::string(target), created);
    return created;
}

void flush_logs() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto& sink : reg.sinks) {
        sink->flush();
    }
}

}  // namespace kalvero_pxe::logging
