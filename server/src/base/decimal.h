// Strict reading of unsigned decimal numbers from text: an optional "+",
// then one or more ASCII digits, nothing else, within the type's range.
// Used for settings whose value comes as text (environment, command line).
#pragma once

#include <boost/system/result.hpp>

#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace kalvero_server {

template <class T>
boost::system::result<T, std::string> parse_unsigned_decimal(std::string_view text) {
    static_assert(std::is_unsigned_v<T>);
    if (text.empty()) return std::string("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::string("invalid digit found in string");
    T value = 0;
    bool too_large = false;
    for (char c : text) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        const T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            too_large = true;
        } else {
            value = static_cast<T>(value * 10 + digit);
        }
    }
    if (too_large) return std::string("number too large to fit in target type");
    return value;
}

}  // namespace kalvero_server
