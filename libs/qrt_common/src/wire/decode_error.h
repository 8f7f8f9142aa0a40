#pragma once

// The ways a protocol message can fail to decode. Each error displays a fixed
// text that peers' logs and our own error texts rely on, so the texts are part
// of the interface.

#include <boost/system/result.hpp>
#include <cstdint>
#include <string>

namespace qrt_common {

enum class DecodeErrorKind {
    incorrect_tag,           // field number 0, or wire type 6 or 7
    incorrect_varint,        // more than 10 bytes, or a tag wider than 32 bits
    unexpected_wire_type,    // end-group tag without a group
    invalid_utf8,            // a known string field that is not UTF-8
    value_too_large_for_i32, // int32 or enumeration outside the 32-bit range
    over_recursion_limit,    // nesting deeper than the reader allows
    limit_overflow,          // nested message longer than its enclosing one
    truncated_message,       // string or bytes longer than its enclosing message
    unexpected_eof,          // input ends inside a field
};

struct DecodeError {
    DecodeErrorKind kind;
    // The offending number, for value_too_large_for_i32 only.
    std::int64_t value = 0;

    std::string message() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using DecodeResult = boost::system::result<T, DecodeError>;

// Lets DecodeResult<T>::value() throw when it holds an error.
[[noreturn]] void throw_exception_from_error(const DecodeError& e,
                                             const boost::source_location& loc);

}  // namespace qrt_common
