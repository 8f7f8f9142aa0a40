// Reading one request of a persistent HTTP/1 connection.
//
// Beast's parser refuses a Connection header that is not a plain token list
// (`Connection: "upgrade"`) before the request reaches the handler, and over
// TLS it reports a client that closes without close_notify as a failure. Both
// are ordinary client behaviour: the first deserves the handler's 400, the
// second is the end of the connection.
#pragma once

#include "http/any_stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvero_server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

namespace request_reading {

// Bytes asked of the transport per read while the head is incomplete.
inline constexpr std::size_t head_read_chunk_bytes = 4096;
// The parser's own default limit of a request head; past it the head is left
// to the parser, which refuses it.
inline constexpr std::size_t max_head_bytes = 8192;

// The end of a connection as a client may end it: a plain close, or a TLS
// close without close_notify.
bool closed_by_peer(const error_code& ec);

inline std::string_view buffered(const boost::beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// A head whose Connection lines the parser would refuse, without those lines,
// and the lines' values in their order.
struct SetAside {
    std::string head;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value
};
std::optional<SetAside> set_aside_connection_lines(std::string_view head);

}  // namespace request_reading

// Reads the next request from `stream` into `parser`, starting with what
// `buffer` already holds and leaving there what follows the request.
// Results: success; http::error::end_of_stream when the client closed before
// a byte of the request (with or without TLS close_notify);
// http::error::partial_message when it closed inside it; else the read or
// parse failure. Connection values that are not a token list are kept as
// received for the handler to judge.
template <class Stream>
boost::asio::awaitable<error_code> read_request(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    using namespace request_reading;
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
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
        } else {
            // A request whose head is all here is parsed on the spot: going
            // through the asynchronous read would only cost a trip through
            // the event loop for bytes already read.
            error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec && ec != http::error::need_more) co_return ec;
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
