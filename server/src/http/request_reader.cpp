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

std::optional<SetAside> set_aside_connection_lines(std::string_view head) {
    SetAside out;
    bool refused = false;
    std::size_t line_start = 0;
    bool first = true;
    while (line_start < head.size()) {
        auto eol = head.find("\r\n", line_start);
        if (eol == std::string_view::npos) eol = head.size();
        const auto line = head.substr(line_start, eol - line_start);
        const auto next = std::min(head.size(), eol + 2);
        const auto colon = line.find(':');
        if (!first && colon != std::string_view::npos && is_connection_header(line.substr(0, colon))) {
            const auto value = trim(line.substr(colon + 1));
            refused = refused || !is_token_list(value);
            out.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        } else {
            out.head.append(head.substr(line_start, next - line_start));
        }
        first = false;
        line_start = next;
    }
    if (!refused) return std::nullopt;
    return out;
}

}  // namespace request_reading

}  // namespace kalvero_server
