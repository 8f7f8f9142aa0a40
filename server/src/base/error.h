// A general error: a message and the chain of causes under it, outermost
// first ("Config parse error" caused by "invalid type: ..."). Start-up code
// wraps lower failures with what it was doing, so the fatal message reads
// from the step down to the system's own text.
#pragma once

#include "common_error.h"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kalvero_server {

class Error {
public:
    Error() = default;
    explicit Error(std::string message);

    // A new error whose message is `outer`; this one becomes its first cause.
    Error context(std::string outer) const&;
    Error context(std::string outer) &&;

    // The system error `errnum` under the context `what`, shown as the
    // system's description and " (os error N)".
    static Error os(std::string what, int errnum);

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // One line: message and causes joined by ": ".
    std::string text_with_causes() const;
    // For fatal messages: the message, then a "Caused by:" block.
    std::string debug_text() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
using Result = boost::system::result<T, Error>;

// A failed Result<T>, for the places where a bare Error would not convert
// (Result<Error>-like ambiguities, or a T that an Error converts to).
template <class T>
Result<T> fail(Error error) {
    return Result<T>(boost::system::in_place_error, std::move(error));
}
template <class T>
Result<T> fail(std::string message) {
    return fail<T>(Error(std::move(message)));
}

// A common-library failure as a server error: its readable text, which is
// what a fatal stop shows of it.
Error from_common(const qrt_common::CommonError& error);

// Lets Result<T>::value() throw when it holds an error.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

}  // namespace kalvero_server
