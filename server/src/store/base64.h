// Strict base64 (standard alphabet, "=" padding): the only form the web
// application writes. Anything else is refused, never repaired.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace kalvero_server {

// The decoded bytes; the error names the offending offset. Refused: a length
// that is not a multiple of 4, a byte outside the alphabet (white space
// included), padding anywhere but the last one or two places, and unused
// bits that are not zero.
Result<std::string> decode_base64(std::string_view text);

}  // namespace kalvero_server
