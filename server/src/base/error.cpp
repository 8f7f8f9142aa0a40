/*
 * Builds chains of errors by value and renders them as text, each added context pushing the
 * previous message to the front of the causes.
 */
#include "base/error.h"

#include <stdexcept>

namespace kalvero_server {

Error::Error(std::string message) : message_(std::move(message)) {}

Error from_common(const qrt_common::CommonError& error) { return Error(error.readable()); }

Error Error::context(std::string outer) const& {
    Error copy = *this;
    // The cast selects the && overload; calling context on the plain lvalue would pick this one
    // again and recurse without end.
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    Error wrapped(std::move(outer));
    wrapped.causes_.reserve(causes_.size() + 1);
    // The old message goes in ahead of its own causes to keep them outermost first: "c" with
    // causes {b, a} under "d" becomes "d" with {c, b, a}.
    wrapped.causes_.push_back(std::move(message_));
    for (auto& cause : causes_) wrapped.causes_.push_back(std::move(cause));
    return wrapped;
}

Error Error::os(std::string what, int errnum) {
    return Error(qrt_common::os_error_text(errnum)).context(std::move(what));
}

std::string Error::text_with_causes() const {
    std::string text = message_;
    for (const auto& cause : causes_) {
        text += ": ";
        text += cause;
    }
    return text;
}

std::string Error::debug_text() const {
    std::string text = message_;
    if (causes_.empty()) return text;
    text += "\n\nCaused by:";
    if (causes_.size() == 1) {
        // A single cause stands without a number; two or more are numbered from 0.
        text += "\n    " + causes_.front();
        return text;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        text += "\n    " + std::to_string(i) + ": " + causes_[i];
    }
    return text;
}

void throw_exception_from_error(const Error& error, const boost::source_location&) {
    throw std::runtime_error(error.text_with_causes());
}

}  // namespace kalvero_server
