#include "store/base64.h"

#include <fmt/format.h>

#include <cstdint>

namespace kalvero_server {

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return Error(fmt::format("invalid length {}", text.size()));
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    const std::size_t data_end = text.size() - padding;
    for (std::size_t i = 0; i < data_end; ++i) {
        const int v = sextet(text[i]);
        if (v < 0) return Error(fmt::format("invalid byte {} at offset {}", static_cast<unsigned char>(text[i]), i));
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (i % 4 == 3) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>(bits >> 8);
            out += static_cast<char>(bits);
            bits = 0;
        }
    }
    if (padding == 2) {
        if (bits & 0x0F) return Error(fmt::format("invalid last symbol at offset {}", data_end - 1));
        out += static_cast<char>(bits >> 4);
    } else if (padding == 1) {
        if (bits & 0x03) return Error(fmt::format("invalid last symbol at offset {}", data_end - 1));
        out += static_cast<char>(bits >> 10);
        out += static_cast<char>(bits >> 2);
    }
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace kalvero_server
