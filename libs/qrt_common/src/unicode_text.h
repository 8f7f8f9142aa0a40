// Small UTF-8 text helpers shared by the configuration and identity code.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qrt_common {

// `text` without Unicode white space (the White_Space property) at either end.
// Bytes that are not valid UTF-8 are never taken for white space.
std::string_view trim_white_space(std::string_view text);

// `text` without the ASCII bytes of `space` at either end; by default the C
// locale's white space (space, tab, CR, LF, vertical tab, form feed).
std::string_view trim_ascii(std::string_view text, std::string_view space = " \t\r\n\v\f");

// The offset of the first byte that does not start a valid UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid), or none.
std::optional<std::size_t> invalid_utf8_offset(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !invalid_utf8_offset(text).has_value(); }

}  // namespace qrt_common
