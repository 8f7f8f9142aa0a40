#include "wire/decode_error.h"

#include <boost/throw_exception.hpp>
#include <stdexcept>

namespace qrt_common {

std::string DecodeError::message() const {
    switch (kind) {
        case DecodeErrorKind::incorrect_tag:
            return "Incorrect tag";
        case DecodeErrorKind::incorrect_varint:
            return "Incorrect varint";
        case DecodeErrorKind::unexpected_wire_type:
            return "Unexpected wire type";
        case DecodeErrorKind::invalid_utf8:
            return "Invalid UTF-8 sequence";
        case DecodeErrorKind::value_too_large_for_i32:
            return "Value too large for i32: " + std::to_string(value);
        case DecodeErrorKind::over_recursion_limit:
            return "Over recursion limit";
        case DecodeErrorKind::limit_overflow:
            return "New limit must not be greater than current limit";
        case DecodeErrorKind::truncated_message:
            return "Truncated message";
        case DecodeErrorKind::unexpected_eof:
            return "Unexpected EOF";
    }
    return "Unknown decode error";
}

void throw_exception_from_error(const DecodeError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.message()), loc);
}

}  // namespace qrt_common
