#include "base/panic.h"

#include "common_error.h"
#include "base/exit_status.h"
#include "base/logging.h"

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kalvero_server {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                      &std::free);
    return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

std::source_location unknown_location() { return {}; }

void set_location(PanicInfo& info, const std::source_location& where) {
    info.file = *where.file_name() ? where.file_name() : "<unknown>";
    info.line = where.line();
    info.column = where.column();
}

// Fills in the message and, where the failure knows it, the location of the
// exception being handled.
void describe_current(PanicInfo& info) {
    try {
        throw;
    } catch (const PanicError& e) {
        info.message = e.what();
        set_location(info, e.where());
    } catch (const std::exception& e) {
        info.message = e.what();
        // Boost (and so Asio) records where it threw.
        if (const auto* boosted = dynamic_cast<const boost::exception*>(&e)) {
            const auto* file = boost::get_error_info<boost::throw_file>(*boosted);
            const auto* line = boost::get_error_info<boost::throw_line>(*boosted);
            if (file && line) {
                info.file = *file;
                info.line = static_cast<std::uint32_t>(*line);
                info.column = 0;
            }
        }
    } catch (const std::string& text) {
        info.message = text;
    } catch (const char* text) {
        info.message = text;
    } catch (...) {
    }
}

[[noreturn]] void on_terminate() {
    PanicInfo info;
    if (auto failure = std::current_exception()) {
        // A plain thread gives no place of its own; a PanicError or a Boost
        // exception still brings theirs.
        info = panic_info(failure, unknown_location());
    } else {
        info.type = "std::terminate";
        info.message = "terminate called without an active exception";
        info.file = "<unknown>";
    }
    log_panic(info);
    flush_log_before_exit(std::chrono::milliseconds(1000));
    // The exit status of every unrecoverable failure; standard output is
    // written through line by line, so nothing is lost by skipping exit().
    std::_Exit(exit_status_fatal);
}

}  // namespace

std::string debug_text(const PanicInfo& info) {
    return "PanicInfo { payload: Any { .. }, type: " + qrt_common::quoted_literal(info.type) +
           ", location: Location { file: " + qrt_common::quoted_literal(info.file) +
           ", line: " + std::to_string(info.line) + ", col: " + std::to_string(info.column) + " }, can_unwind: true }";
}

PanicInfo panic_info(std::exception_ptr failure, std::source_location fallback) {
    PanicInfo info;
    set_location(info, fallback);
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        if (const std::type_info* type = abi::__cxa_current_exception_type()) info.type = demangle(type->name());
        describe_current(info);
    }
    return info;
}

void log_panic(const PanicInfo& info) {
    if (!tracing_installed()) {
        // No log to take it: the failure still must not pass unseen.
        std::string text = "panicked at " + info.file + ":" + std::to_string(info.line) + ":" +
                           std::to_string(info.column) + ":\n" + info.message.value_or(info.type) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return;
    }
    const auto log = logger("kalvero_server");
    log->error("Panic occurred: {}", debug_text(info));
    if (info.message) log->error("Panic payload: {}", *info.message);
}

void panic(std::string message, std::source_location where) { throw PanicError(std::move(message), where); }

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace kalvero_server
