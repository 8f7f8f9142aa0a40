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
#include <boost/beast/http/string_body.hpp>

namespace kalvero_server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Reads the next request from `stream` into `parser`, starting with what
// `buffer` already holds and leaving there what follows the request.
// Results: success; http::error::end_of_stream when the client closed before
// a byte of the request (with or without TLS close_notify);
// http::error::partial_message when it closed inside it; else the read or
// parse failure. Connection values that are not a token list are kept as
// received for the handler to judge.
boost::asio::awaitable<error_code> read_request(AnyStream& stream, boost::beast::flat_buffer& buffer,
                                                RequestParser& parser);

}  // namespace kalvero_server
