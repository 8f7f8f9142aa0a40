#include "platform/system.h"

#include <cstdio>
#include <mutex>

namespace kalvero_pxe::platform {

namespace {

// Standard output and standard error share one lock: a console window shows
// both, and a line must never be cut by another thread's line.
std::mutex& console_mutex() {
    static std::mutex mutex;
    return mutex;
}

void write_line(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(console_mutex());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Boost and the standard library each have their own categories; only the
// two that carry operating-system numbers are translated, so that both kinds
// of error_code are judged by the same rules.
std::error_code to_std(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) {
        return {error.value(), std::system_category()};
    }
    if (error.category() == boost::system::generic_category()) {
        return {error.value(), std::generic_category()};
    }
    return static_cast<std::error_code>(error);
}

}  // namespace

void write_console_line(std::string_view line) { write_line(stdout, line); }

void write_error_line(std::string_view line) { write_line(stderr, line); }

IoErrorKind classify_io_error(const boost::system::error_code& error) {
    return classify_io_error(to_std(error));
}

std::string error_text(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category() ||
        error.category() == boost::system::generic_category()) {
        return error_text(to_std(error));
    }
    return error.message();
}

}  // namespace kalvero_pxe::platform
