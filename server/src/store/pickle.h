// A reader of the values the web application stores pickled in its settings
// table. It only reads data: None, booleans, integers of any size, floats,
// texts, bytes and the containers built from them, with the framing and memo
// opcodes. Every opcode that names a class, calls, builds or creates an
// object (and persistent ids, extensions, out-of-band buffers) is refused,
// never executed. The input must be exactly one pickle: bytes after STOP are
// refused, as is any length that reaches past the end.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kalvero_server {

// Settings are short; a value this large is not one.
inline constexpr std::size_t max_pickle_bytes = 1 << 20;
// Containers nested deeper than this are refused, so that rendering (which
// recurses) and hostile input stay bounded.
inline constexpr std::size_t max_pickle_depth = 100;
// The longest rendered text; beyond it the value is refused.
inline constexpr std::size_t max_pickle_text_bytes = 4 << 20;
// Binary integers beyond this many bytes (about 20000 decimal digits) are
// refused: their conversion to decimal is quadratic.
inline constexpr std::size_t max_pickle_int_bytes = 8192;

// The value as text: a pickled text as its characters, anything else in
// Python's customary form ("True", "None", "12345678901234567890", "[1, 'a']").
// The error says what was wrong and where.
Result<std::string> unpickle_to_text(std::string_view bytes);

}  // namespace kalvero_server
