#include "store/pg_array.h"

#include "unicode_text.h"

namespace kalvero_server {

namespace {

// Element type OIDs, as the array header names them.
constexpr std::uint32_t bool_oid = 16;
constexpr std::uint32_t int8_oid = 20;
constexpr std::uint32_t text_oid = 25;

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Header: dimensions, has-NULL flag, element type; then for the one
// dimension its size and lower bound. An empty array has no dimension.
std::string header(std::size_t count, bool has_null, std::uint32_t element_oid) {
    std::string out;
    put32(out, count == 0 ? 0 : 1);
    put32(out, has_null ? 1 : 0);
    put32(out, element_oid);
    if (count != 0) {
        put32(out, static_cast<std::uint32_t>(count));
        put32(out, 1);
    }
    return out;
}

}  // namespace

std::string pg_text_array(const std::vector<std::optional<std::string>>& values) {
    bool has_null = false;
    std::size_t bytes = 0;
    for (const auto& v : values) {
        has_null = has_null || !v;
        bytes += 4 + (v ? v->size() : 0);
    }
    std::string out = header(values.size(), has_null, text_oid);
    out.reserve(out.size() + bytes);
    for (const auto& v : values) {
        if (!v) {
            put32(out, 0xffffffffu);  // length -1: NULL
            continue;
        }
        put32(out, static_cast<std::uint32_t>(v->size()));
        out += *v;
    }
    return out;
}

std::string pg_bool_array(const std::vector<bool>& values) {
    std::string out = header(values.size(), false, bool_oid);
    for (bool v : values) {
        put32(out, 1);
        out.push_back(v ? 1 : 0);
    }
    return out;
}

std::string pg_int8_array(const std::vector<std::int64_t>& values) {
    std::string out = header(values.size(), false, int8_oid);
    for (std::int64_t v : values) {
        put32(out, 8);
        put64(out, static_cast<std::uint64_t>(v));
    }
    return out;
}

std::optional<std::string> unstorable_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::string("holds a NUL byte");
    if (!qrt_common::is_valid_utf8(text)) return std::string("is not valid UTF-8");
    return std::nullopt;
}

}  // namespace kalvero_server
