// Checking that a peer's text is UTF-8 before it is used as one.
#pragma once

#include <cstdint>
#include <span>

namespace kalvero_pxe {

// Strict UTF-8: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace kalvero_pxe
