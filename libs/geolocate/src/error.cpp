#include "error.h"

namespace geolocate {

std::string Error::what() const {
    if (cause.empty()) return message;
    return message + ": " + cause;
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.what(); }

ErrorException::ErrorException(Error error)
    : std::runtime_error(error.what()), error_(std::move(error)) {}

void throw_exception_from_error(const Error& error, const boost::source_location&) {
    throw ErrorException(error);
}

}  // namespace geolocate
