#include "unicode_text.h"

#include <cstdint>

namespace qrt_common {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the sequence at `pos`; gives its length, or 0 when it is not valid.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t b0 = byte(pos);
    std::size_t length;
    char32_t min;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2, min = 0x80, out = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, min = 0x800, out = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, out = b0 & 0x07;
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        std::uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        out = (out << 6) | (b & 0x3F);
    }
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::optional<std::size_t> invalid_utf8_offset(std::string_view text) {
    char32_t c;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t n = decode(text, pos, c);
        if (n == 0) return pos;
        pos += n;
    }
    return std::nullopt;
}

std::string_view trim_ascii(std::string_view text, std::string_view space) {
    const auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return text.substr(text.size());
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::string_view trim_white_space(std::string_view text) {
    char32_t c;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = decode(text, begin, c);
        if (n == 0 || !is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    // Walk back over whole sequences: find the start of the last one.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t n = decode(text, start, c);
        if (n != end - start || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace qrt_common
