#include "base/logging.h"

#include "base/environment.h"
#include "base/log_file.h"
#include "base/log_filter.h"
#include "base/log_line.h"

#include <log_target.h>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace kalvero_server {

namespace {

constexpr std::string_view root_target = "kalvero_server";

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[35m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string utc_time(spdlog::log_clock::time_point when) {
    const std::time_t seconds = spdlog::log_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Formats on the emitting thread; the file copy goes to the writer's queue,
// the standard-output copy is written at once under stdout's own lock.
class ServerSink final : public spdlog::sinks::sink {
public:
    ServerSink(std::shared_ptr<LogWriter> writer, bool colour) : writer_(std::move(writer)), colour_(colour) {}

    void log(const spdlog::details::log_msg& msg) override {
        const std::string time = utc_time(msg.time);
        const std::string_view level = level_text(msg.level);
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        // One event, one line, whatever peer text the message holds.
        const std::string text = log_line_text(std::string_view(msg.payload.data(), msg.payload.size()));

        std::string plain;
        plain.reserve(time.size() + target.size() + text.size() + 10);
        plain.append(time).append(" ").append(level).append(" ").append(target).append(": ").append(text).append("\n");

        if (!colour_) {
            write_stdout(plain);
        } else {
            std::string coloured;
            coloured.reserve(plain.size() + 32);
            coloured.append(dim).append(time).append(reset).append(" ");
            coloured.append(level_colour(msg.level)).append(level).append(reset).append(" ");
            coloured.append(dim).append(target).append(":").append(reset).append(" ");
            coloured.append(text).append("\n");
            write_stdout(coloured);
        }
        writer_->push(std::move(plain));
    }

    void flush() override { std::fflush(stdout); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    static void write_stdout(const std::string& line) {
        ::flockfile(stdout);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        ::funlockfile(stdout);
    }

    const std::shared_ptr<LogWriter> writer_;
    const bool colour_;
};

// Fixed once init_tracing has installed it; read without locks afterwards.
struct LogCore {
    LogFilter filter;
    spdlog::level::level_enum floor;
    std::shared_ptr<ServerSink> sink;
    std::shared_ptr<LogWriter> writer;
};

std::atomic<LogCore*> installed_core{nullptr};

std::shared_ptr<spdlog::logger> make_logger(const LogCore& core, const std::string& target) {
    auto made = std::make_shared<spdlog::logger>(target, core.sink);
    made->set_level(effective_level(core.filter, core.floor, target));
    return made;
}

bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

std::string filter_variable_value() {
    return environment_text(process_environment(), log_filter_variable).value_or(std::string());
}

// Without a log events go nowhere: spdlog's own console default included.
void silence_log() {
    auto mute = [](const std::string& target) {
        auto made = std::make_shared<spdlog::logger>(target);
        made->set_level(spdlog::level::off);
        return made;
    };
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& existing) {
        existing->set_level(spdlog::level::off);
    });
    spdlog::set_default_logger(mute(std::string(root_target)));
    qrt_common::set_logger_factory(mute);
}

}  // namespace

void throw_exception_from_error(const TracingError& error, const boost::source_location&) {
    throw std::runtime_error(error.message);
}

LogGuard::LogGuard(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        release();
        writer_ = std::move(other.writer_);
    }
    return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::resume_writer() {
    if (writer_) writer_->resume();
}

void LogGuard::release() {
    if (writer_) writer_->stop(std::chrono::milliseconds(1000));
    writer_.reset();
}

boost::system::result<LogGuard, TracingError> init_tracing(std::string_view log_level) {
    TracingSettings settings;
    settings.log_level = std::string(log_level);
    return init_tracing(settings);
}

boost::system::result<LogGuard, TracingError> init_tracing(const TracingSettings& settings) {
    LogFileSettings file;
    file.path = settings.log_file;
    file.rotate_bytes = settings.rotate_bytes;
    file.max_queued_lines = settings.max_queued_lines;
    file.start_paused = settings.start_writer_paused;
    std::string open_error;
    auto writer = LogWriter::start(file, open_error);
    if (!writer) {
        silence_log();
        return TracingError{TracingError::Kind::open_log_file, open_error};
    }
    // From here on the guard stops the writer on every early return.
    LogGuard guard(writer);

    std::vector<std::string> problems;
    LogFilter filter =
        LogFilter::parse(LogFilter::server_filter_text(settings.log_level, filter_variable_value()), &problems);
    for (const auto& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());

    const auto floor = parse_level_floor(settings.log_level);
    if (!floor) {
        return TracingError{TracingError::Kind::invalid_level,
                            "log_level `" + settings.log_level + "` is not a level (trace, debug, info, warn, error or 1-5)"};
    }

    auto core = std::make_unique<LogCore>(
        LogCore{std::move(filter), *floor, std::make_shared<ServerSink>(writer, colour_wanted()), writer});
    LogCore* expected = nullptr;
    if (!installed_core.compare_exchange_strong(expected, core.get())) {
        return TracingError{TracingError::Kind::already_installed, "a log is already installed"};
    }
    // Lives for the rest of the process: loggers may be used until the end.
    const LogCore& live = *core.release();

    // Loggers that code registered with spdlog before now join our outputs.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& existing) {
        existing->sinks().assign(1, live.sink);
        existing->set_level(effective_level(live.filter, live.floor, existing->name()));
    });
    spdlog::set_default_logger(make_logger(live, std::string(root_target)));
    qrt_common::set_logger_factory([&live](const std::string& target) {
        auto made = make_logger(live, target);
        // So that spdlog::get(target) finds the same logger.
        try {
            if (!spdlog::get(target)) spdlog::register_logger(made);
        } catch (const spdlog::spdlog_ex&) {
            // Registered concurrently by another thread: either is fine.
        }
        return made;
    });

    logger(root_target)->debug("Tracing initialized.");
    return guard;
}

bool tracing_installed() { return installed_core.load() != nullptr; }

std::shared_ptr<spdlog::logger> logger(std::string_view target) { return qrt_common::logger(std::string(target)); }

void flush_log_before_exit(std::chrono::milliseconds wait) {
    if (const LogCore* core = installed_core.load()) core->writer->stop(wait);
}

}  // namespace kalvero_server
