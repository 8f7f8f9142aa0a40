// Ending the process from deep inside start-up. A fatal stop writes its
// message and throws ProcessExit, which unwinds the asynchronous main (so
// what it holds is released, the log flushed) up to the process entry,
// which turns it into the exit status.
#pragma once

#include "base/error.h"
#include "base/exit_status.h"

#include <exception>
#include <source_location>
#include <string_view>

namespace kalvero_server {

// Not a std::exception on purpose: handlers that catch those must not
// swallow the end of the process.
struct ProcessExit {
    int status;
};

// Writes "<text>: <debug text of error>" and ends the process with 101.
[[noreturn]] void fatal_stop(std::string_view text, const Error& error,
                             std::source_location where = std::source_location::current());

// Where fatal messages go. Until logging runs that is the standard error
// stream; once it runs, the log alone, as the two panic events naming `where`.
void write_fatal_message(std::string_view message, std::source_location where = std::source_location::current());

// A failure that escaped one task, written by the panic hook; the runtime
// goes on without that task.
void report_task_failure(const std::exception_ptr& failure);

}  // namespace kalvero_server
