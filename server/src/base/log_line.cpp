#include "base/log_line.h"

#include <fmt/format.h>

#include <algorithm>

namespace kalvero_server {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The escape of a control byte; `out` holds at least 4 characters.
std::size_t escape(unsigned char byte, char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    out[0] = '\\';
    switch (byte) {
        case '\n': out[1] = 'n'; return 2;
        case '\r': out[1] = 'r'; return 2;
        case '\t': out[1] = 't'; return 2;
        default:
            out[1] = 'x';
            out[2] = hex[byte >> 4];
            out[3] = hex[byte & 0xf];
            return 4;
    }
}

}  // namespace

std::string log_line_text(std::string_view message, std::size_t max_bytes) {
    const auto control = [](char c) { return is_control_byte(static_cast<unsigned char>(c)); };
    if (message.size() <= max_bytes && std::none_of(message.begin(), message.end(), control)) {
        return std::string(message);
    }
    std::string out;
    out.reserve(std::min(message.size(), max_bytes) + 32);
    std::size_t taken = 0;
    for (; taken < message.size(); ++taken) {
        const auto byte = static_cast<unsigned char>(message[taken]);
        char escaped[4];
        const std::size_t n = is_control_byte(byte) ? escape(byte, escaped) : 1;
        if (out.size() + n > max_bytes) break;
        if (n == 1) {
            out.push_back(static_cast<char>(byte));
        } else {
            out.append(escaped, n);
        }
    }
    if (taken == message.size()) return out;
    // A character cut in two would leave invalid UTF-8 at the end. Bytes
    // above 0x7f were copied as they are, so they come off one for one.
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(message[i]); };
    for (int back = 0; back < 3 && taken > 0 && is_continuation(byte_at(taken)) && byte_at(taken - 1) >= 0x80;
         ++back) {
        --taken;
        out.pop_back();
    }
    fmt::format_to(std::back_inserter(out), " [... {} more bytes]", message.size() - taken);
    return out;
}

}  // namespace kalvero_server
