/*
 * Delivers fatal messages to an installed sink or, while none is set, to stderr. fatal_stop and
 * report_task_failure both go through write_fatal_message; the first then throws ProcessExit, the
 * second returns to its caller.
 */
#include "fatal.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace kalvero_server {

namespace {

// Atomic, so a sink can be installed while other threads are reporting.
std::atomic<FatalSink> fatal_sink{nullptr};

}  // namespace

void set_fatal_sink(FatalSink sink) { fatal_sink.store(sink); }

void write_fatal_message(std::string_view message, std::source_location where) {
    if (auto sink = fatal_sink.load()) {
        sink(message, where);
        return;
    }
    std::string line(message);
    line += '\n';
    // Text and newline go out in one call to keep the line whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void fatal_stop(std::string_view text, const Error& error, std::source_location where) {
    write_fatal_message(std::string(text) + ": " + error.debug_text(), where);
    throw ProcessExit{exit_status_fatal};
}

void report_task_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        write_fatal_message(std::string("task failed: ") + e.what());
    } catch (...) {
        write_fatal_message("task failed with an unknown exception");
    }
}

}  // namespace kalvero_server
