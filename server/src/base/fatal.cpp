/*
 * Reports fatal stops and escaped task failures. write_fatal_message picks the panic log or stderr
 * by whether tracing is installed, while report_task_failure goes to the panic log without that
 * check. fatal_stop writes before it throws, so the message is out before unwinding starts.
 */
#include "base/fatal.h"

#include "base/logging.h"
#include "base/panic.h"

#include <cstdio>
#include <string>

namespace kalvero_server {

void write_fatal_message(std::string_view message, std::source_location where) {
    if (tracing_installed()) {
        PanicInfo info;
        info.type = "fatal stop";
        info.message = std::string(message);
        // A default-constructed location has an empty file name.
        info.file = *where.file_name() ? where.file_name() : "<unknown>";
        info.line = where.line();
        info.column = where.column();
        log_panic(info);
        return;
    }
    std::string line(message);
    line += '\n';
    // One call for text and newline keeps other stdio writers from getting in between.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void fatal_stop(std::string_view text, const Error& error, std::source_location where) {
    write_fatal_message(std::string(text) + ": " + error.debug_text(), where);
    throw ProcessExit{exit_status_fatal};
}

void report_task_failure(const std::exception_ptr& failure) {
    // A handler or task gives no place of its own; the failure may bring one.
    log_panic(panic_info(failure, std::source_location{}));
}

}  // namespace kalvero_server
