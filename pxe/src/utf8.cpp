#include "utf8.h"

namespace kalvero_pxe {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t lead = bytes[i];
        std::size_t extra;
        std::uint32_t min_value;
        std::uint32_t value;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            extra = 1, min_value = 0x80, value = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2, min_value = 0x800, value = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3, min_value = 0x10000, value = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) {
                return false;
            }
            value = value << 6 | (bytes[i + k] & 0x3f);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if (value < min_value || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace kalvero_pxe
