// Process-wide logging: every record goes to the console and to a log file
// that is rotated when the local day changes. Loggers are looked up by target
// (the module path, such as "kalvero_pxe::dhcp::server"); the level of each
// target comes from the filter given at start-up.
//
// Until start_logging succeeds every logger is silent, so a program whose
// log directory cannot be used simply runs without logs. All functions are
// safe to call from any thread; start_logging belongs before the first
// thread is started.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvero_pxe::logging {

// The environment variable that selects levels, shared with the server
// program: a comma-separated list of a level name alone (the default) and
// "module::path=level" entries; the longest matching module prefix wins.
inline constexpr const char* log_filter_variable = "KALVERO_LOG";

struct LogFilter {
    // Used by targets that no entry names; "off" when the filter only names
    // modules, so that naming one module singles it out.
    spdlog::level::level_enum default_level = spdlog::level::debug;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;

    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Gives nothing when the text is not a valid filter.
std::optional<LogFilter> parse_log_filter(std::string_view spec);

// The filter of the environment variable, or "debug" for everything when it
// is unset or invalid.
LogFilter log_filter_from_env();

struct LogSettings {
    std::filesystem::path directory;
    std::string base_name;  // the executable's name without extension
    LogFilter filter;
};

// How many rotated files are kept beside the current one.
inline constexpr std::size_t kept_rotated_files = 6;

// Opens the current log file (creating the directory when needed) and
// connects every logger to the file and the console. Gives the reason when
// the file cannot be used; logging then stays off.
std::optional<std::string> start_logging(const LogSettings& settings);

std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Writes out whatever the sinks still hold; for fatal stops.
void flush_logs();

// The line layout shared by the file and the console:
// "[2024-05-01 10:00:00.123456 +03:00] INFO [pxe\src\main:95] text".
std::unique_ptr<spdlog::formatter> make_line_formatter(std::string eol);

// The source file as written in a line: relative to the project, without its
// extension, with backslashes; "<unnamed>" when unknown.
std::string source_name(const char* file);

}  // namespace kalvero_pxe::logging

// Logs with the caller's file and line, which the line layout shows.
#define PXE_LOG(lvl, target, ...) \
    SPDLOG_LOGGER_CALL(::kalvero_pxe::logging::logger(target), ::spdlog::level::lvl, __VA_ARGS__)
#define PXE_LOG_ERROR(target, ...) PXE_LOG(err, target, __VA_ARGS__)
#define PXE_LOG_WARN(target, ...) PXE_LOG(warn, target, __VA_ARGS__)
#define PXE_LOG_INFO(target, ...) PXE_LOG(info, target, __VA_ARGS__)
#define PXE_LOG_DEBUG(target, ...) PXE_LOG(debug, target, __VA_ARGS__)
#define PXE_LOG_TRACE(target, ...) PXE_LOG(trace, target, __VA_ARGS__)
// The same with a logger looked up once beforehand, for lines written per
// packet: the lookup takes a process-wide lock, the level test does not.
#define PXE_LOG_TO(logger, lvl, ...) SPDLOG_LOGGER_CALL(logger, ::spdlog::level::lvl, __VA_ARGS__)
