/*
 * Ends a run through abort() once a check fails, and swaps spdlog's default logger and the
 * library's logger factory for loggers that write nothing.
 */
#include "support/fuzz_support.h"

#include "log_target.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace kalvero_fuzz {

void fail(std::string_view what) {
    // A string_view need not end in a null byte, so its length is passed as the precision.
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

void silence_logs() {
    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    auto quiet = std::make_shared<spdlog::logger>("fuzz", sink);
    quiet->set_level(spdlog::level::off);
    spdlog::set_default_logger(quiet);
    qrt_common::set_logger_factory([sink](const std::string& target) {
        auto made = std::make_shared<spdlog::logger>(target, sink);
        made->set_level(spdlog::level::off);
        return made;
    });
}

}  // namespace kalvero_fuzz
