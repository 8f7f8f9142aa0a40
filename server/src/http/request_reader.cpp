#include "http/request_reader.h"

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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes asked of the transport per read while the head is incomplete.
constexpr std::size_t head_read_chunk_bytes = 4096;
// The parser's own default limit of a request head; past it the head is left
// to the parser, which refuses it.
constexpr std::size_t max_head_bytes = 8192;

bool closed_by_peer(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

std::string_view buffered(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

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

// A head whose Connection lines the parser would refuse, without those lines,
// and the lines' values in their order.
struct SetAside {
    std::string head;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value
};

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

}  // namespace

asio::awaitable<error_code> read_request(AnyStream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    // The whole head first, so that it can be looked at before the parser.
    while (buffered(buffer).find("\r\n\r\n") == std::string_view::npos && buffer.size() < max_head_bytes) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(head_read_chunk_bytes), use_tuple);
        buffer.commit(n);
        if (ec && closed_by_peer(ec)) {
            co_return buffer.size() == 0 ? error_code(http::error::end_of_stream)
                                         : error_code(http::error::partial_message);
        }
        if (ec) co_return ec;
    }
    const auto head_end = buffered(buffer).find("\r\n\r\n");
    if (head_end != std::string_view::npos) {
        const std::size_t head_bytes = head_end + 4;
        if (auto aside = set_aside_connection_lines(buffered(buffer).substr(0, head_bytes))) {
            error_code ec;
            parser.put(asio::buffer(aside->head), ec);
            if (ec) co_return ec;
            if (!parser.is_header_done()) co_return error_code(http::error::bad_value);
            buffer.consume(head_bytes);
            for (auto& [name, value] : aside->fields) parser.get().insert(name, value);
        }
    }
    if (parser.is_done()) co_return error_code{};
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec && closed_by_peer(ec)) {
        co_return parser.got_some() || buffer.size() > 0 ? error_code(http::error::partial_message)
                                                         : error_code(http::error::end_of_stream);
    }
    co_return ec;
}

}  // namespace kalvero_server
