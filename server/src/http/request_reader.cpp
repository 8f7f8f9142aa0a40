#include "http/request_reader.h"

#include "unicode_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string_view trim(std::string_view s) { return qrt_common::trim_ascii(s, " \t\r"); }

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What the parser accepts for Connection: comma-separated tokens, empty
// items allowed.
bool is_token_list(std::string_view value) {
    for (;;) {
        const auto comma = value.find(',');
        const auto item = trim(value.substr(0, comma));
        for (char c : item) {
            if (!is_tchar(c)) return false;
        }
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

bool is_connection_header(std::string_view name) {
    return beast::iequals(name, "connection") || beast::iequals(name, "proxy-connection");
}

}  // namespace

namespace request_reading {

bool closed_by_peer(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

namespace {

// Calls `each(line, start, next)` for every line of `head` after the request
// line: where the line starts and where the one after it does; stops when
// `each` returns false.
template <class Each>
void for_each_field_line(std::string_view head, Each&& each) {
    std::size_t line_start = 0;
    bool first = true;
    while (line_start < head.size()) {
        auto eol = head.find("\r\n", line_start);
        if (eol == std::string_view::npos) eol = head.size();
        const auto next = std::min(head.size(), eol + 2);
        if (!first && !each(head.substr(line_start, eol - line_start), line_start, next)) return;
        first = false;
        line_start = next;
    }
}

// The value of a Connection line, nullopt for any other line.
std::optional<std::string_view> connection_value(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_connection_header(line.substr(0, colon))) return std::nullopt;
    return trim(line.substr(colon + 1));
}

}  // namespace

std::optional<SetAside> set_aside_connection_lines(std::string_view head) {
    // Nearly every head passes as it is: look first, without copying.
    bool refused = false;
    for_each_field_line(head, [&](std::string_view line, std::size_t, std::size_t) {
        const auto value = connection_value(line);
        refused = value && !is_token_list(*value);
        return !refused;
    });
    if (!refused) return std::nullopt;

    SetAside out;
    const auto request_line_end = head.find("\r\n");
    out.head.append(head.substr(0, request_line_end == std::string_view::npos ? head.size() : request_line_end + 2));
    for_each_field_line(head, [&](std::string_view line, std::size_t start, std::size_t next) {
        if (const auto value = connection_value(line)) {
            out.fields.emplace_back(std::string(line.substr(0, line.find(':'))), std::string(*value));
        } else {
            out.head.append(head.substr(start, next - start));
        }
        return true;
    });
    return out;
}

}  // namespace request_reading

}  // namespace kalvero_server
