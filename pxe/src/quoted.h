// Peers' texts as the log shows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalvero_pxe {

// The text quoted, with quotes, backslashes and control characters escaped,
// so that a peer's text cannot forge log lines. Only the first max_bytes are
// shown; a longer text ends in "..." inside the quotes.
std::string quoted(std::string_view text, std::size_t max_bytes = std::string_view::npos);

}  // namespace kalvero_pxe
