#include "quoted.h"

#include <algorithm>

#include <fmt/format.h>

namespace kalvero_pxe {

std::string quoted(std::string_view text, std::size_t max_bytes) {
    std::string out = "\"";
    const std::string_view shown = text.substr(0, std::min(text.size(), max_bytes));
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
        }
    }
    if (shown.size() < text.size()) out += "...";
    out += '"';
    return out;
}

}  // namespace kalvero_pxe
