// Error values of the geolocation library.
#pragma once

#include <boost/system/result.hpp>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace geolocate {

// An error is its own message (the text callers match on) plus, for failures
// that come from below us (a read, a number or UTF-8 decoder), the cause.
struct Error {
    // Two arguments always, so that a bare text never converts to an Error
    // (a Result<std::string> must stay unambiguous).
    Error() = default;
    Error(std::string message_text, std::string cause_text)
        : message(std::move(message_text)), cause(std::move(cause_text)) {}

    std::string message;
    std::string cause;  // empty when there is none

    // "message: cause", or the message alone.
    std::string what() const;
    bool operator==(const Error&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

// Thrown only by Result::value() on an error; the library itself never throws.
class ErrorException : public std::runtime_error {
public:
    explicit ErrorException(Error error);
    const Error& error() const { return error_; }

private:
    Error error_;
};

template <typename T>
using Result = boost::system::result<T, Error>;

// Found by boost::system::result through argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

}  // namespace geolocate
