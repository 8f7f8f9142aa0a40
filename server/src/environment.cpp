/*
 * Looks up environment variables through a replaceable function and admits only values that are
 * well-formed UTF-8. process_environment supplies a lookup backed by getenv, environment_text
 * queries whichever lookup it is given, and is_valid_utf8 judges the bytes. An unset variable and
 * a malformed one both come back as nullopt, so a caller of environment_text cannot tell them
 * apart.
 */
#include "environment.h"

#include <cstdlib>

namespace kalvero_server {

Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        // A variable set to nothing yields an empty string, not nullopt.
        return std::string(value);
    };
}

std::optional<std::string> environment_text(const Environment& env, const std::string& name) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Keeps bytes[i + k] below in range; text cut off inside a character is refused here.
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 AF decodes to 0x2F, below smallest[2] = 0x80, so it is refused.
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace kalvero_server
