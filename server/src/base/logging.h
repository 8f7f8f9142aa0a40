// The process-wide log of kalvero-server.
//
// Every event has a level, a target (the module path of the code that writes
// it, e.g. "kalvero_server::server") and a message. One spdlog logger exists
// per target, created on first use through `logger()` (or
// qrt_common::logger(), which library code uses); all of them share one
// filter and two outputs: the rotating log file, written by a thread of its
// own, and a copy on standard output (coloured unless NO_COLOR is non-empty).
// Lines read "2025-03-01 08:15:02  INFO kalvero_server: text", time in UTC;
// every event is one line, its text escaped and cut as base/log_line.h says.
//
// Take loggers after init_tracing: a logger made earlier keeps the defaults
// of spdlog it was made with.
#pragma once

#include <spdlog/logger.h>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kalvero_server {

class LogWriter;

inline constexpr std::string_view default_log_file = "/var/log/kalvero/server.log";
// Directives of this variable come after `log_level`; it can only make
// targets quieter than `log_level`.
inline constexpr const char* log_filter_variable = "KALVERO_LOG";

struct TracingSettings {
    std::string log_level;
    std::filesystem::path log_file{std::string(default_log_file)};
    std::uint64_t rotate_bytes = 10485760;
    std::size_t max_queued_lines = 128000;
    // Test knob: the file copy waits in the queue until LogGuard::resume_writer().
    bool start_writer_paused = false;
};

struct TracingError {
    enum class Kind {
        // The log file cannot be opened: start-up reports "Can't initialize
        // tracing: " and runs without a log.
        open_log_file,
        // `log_level` is not a level: a fatal stop of start-up (status 101).
        invalid_level,
        // init_tracing ran before.
        already_installed,
    };
    Kind kind;
    std::string message;
};

[[noreturn]] void throw_exception_from_error(const TracingError& error, const boost::source_location& loc);

// Keeps the log writer thread running. Releasing it writes and flushes what
// is queued (waiting at most one second); file lines emitted afterwards are
// dropped, the standard-output copy goes on.
class LogGuard {
public:
    explicit LogGuard(std::shared_ptr<LogWriter> writer);
    LogGuard(LogGuard&&) noexcept = default;
    LogGuard& operator=(LogGuard&&) noexcept;
    ~LogGuard();

    void resume_writer();

private:
    void release();
    std::shared_ptr<LogWriter> writer_;
};

// Sets up the log once per process and installs the panic hook; ends with the
// DEBUG event "Tracing initialized.". Directives that cannot be read are
// reported on standard error and skipped.
boost::system::result<LogGuard, TracingError> init_tracing(std::string_view log_level);
boost::system::result<LogGuard, TracingError> init_tracing(const TracingSettings& settings);

// Whether init_tracing has installed the log. Before that, and for the whole
// run when it failed to open the file, events go nowhere.
bool tracing_installed();

// The logger of `target`, created on first use. Safe from any thread; cache
// the result where an event is frequent.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// For the process's last words (the panic hook before it aborts): writes and
// flushes the queued file lines, waiting at most `wait`.
void flush_log_before_exit(std::chrono::milliseconds wait);

}  // namespace kalvero_server
