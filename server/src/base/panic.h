// The panic hook: what an unrecoverable failure of a task or thread leaves in
// the log.
//
// A failure is written as two ERROR events of target "kalvero_server":
// "Panic occurred: " with the failure record (its location as file, line and
// column), then "Panic payload: " with the failure's text when it has one.
// A failure that escapes a spawned task (see spawn.h) ends that task only; one
// that escapes a plain thread reaches std::terminate, whose handler logs it,
// flushes the log and ends the process with status 101.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace kalvero_server {

struct PanicInfo {
    // The dynamic type of what was thrown, demangled.
    std::string type;
    // The failure's text, when it carries one.
    std::optional<std::string> message;
    // Where it failed when the failure knows, else where the task was spawned.
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// The failure record as written after "Panic occurred: ": the payload shows
// only as a placeholder.
std::string debug_text(const PanicInfo& info);

// Describes a caught failure; `fallback` is the location used when the
// failure carries none of its own.
PanicInfo panic_info(std::exception_ptr failure, std::source_location fallback);

// Writes the two panic events. Without a log (before init_tracing, or when it
// failed) writes the failure's place and text to standard error instead.
void log_panic(const PanicInfo& info);

// A failure that carries the place it was raised.
class PanicError : public std::runtime_error {
public:
    PanicError(std::string message, std::source_location where)
        : std::runtime_error(std::move(message)), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Replaces the std::terminate handler (and with it the runtime's own message
// on standard error). Start-up calls it once the log runs.
void install_panic_hook();

}  // namespace kalvero_server
