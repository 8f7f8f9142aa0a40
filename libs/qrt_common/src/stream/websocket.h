// Outgoing WebSocket connections, directly or through a SOCKS5 or HTTP CONNECT
// proxy, with TLS for "wss".
//
// `connect_websocket` keeps no state between calls and sets no time limit of
// its own; a caller that wants one bounds the awaitable. Abandoning it closes
// whatever it has opened so far.
#pragma once

#include "common_error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qrt_common {

// Proxy settings of one connection.
struct ClientProxy {
    // URL of the proxy ("socks5://host:port", "http://host:port"); a text
    // without a scheme is a SOCKS5 address.
    std::string proxy;
    // Authentication is used when this, trimmed, is not empty.
    std::string username;
    // The stored (enciphered) password; deciphered right before use.
    std::string password;

    // ClientProxy { proxy: "...", username: "...", password: MASKED }; the
    // password shows only as MASKED or EMPTY, and so does any user info
    // written into the proxy URL.
    std::string readable() const;
};

enum class ProxyScheme : std::uint8_t { Http, Socks5 };
std::string_view readable(ProxyScheme scheme);

// Where a proxy URL points.
struct ProxyAddress {
    ProxyScheme scheme;
    std::string host;  // as the URL gives it; an IPv6 address in brackets
    std::uint16_t port;

    std::string text() const;  // host ":" port
};

// Reads `proxy` as a URL (one without a scheme as "socks5://" + proxy). The
// scheme "http" means HTTP CONNECT, every other one SOCKS5; a missing port is
// 1080 for SOCKS5 and 3128 for HTTP. Failure: Common "URL parse error: ..." or
// "Failed url parse: ...".
Result<ProxyAddress> parse_proxy_address(std::string_view proxy);

// User name and plain password for a proxy.
struct ProxyCredentials {
    std::string username;
    std::string password;
};

// The CONNECT request sent to an HTTP proxy for `target`.
std::string http_connect_request(const boost::asio::ip::tcp::endpoint& target,
                                 const std::optional<ProxyCredentials>& credentials);

// The plain proxy password from its stored form.
std::string proxy_password(const std::string& stored);

// The opening handshake to send: the URI ("ws://host:port/path" or "wss://...")
// and extra header fields. The protocol's own headers are added on sending.
struct WebSocketRequest {
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
};

// Settings handed to the WebSocket layer unchanged.
struct WebSocketConfig {
    std::optional<std::size_t> max_message_bytes;
};

// TLS settings for "wss". The context decides the peer verification (and
// holds the trusted roots); the host name of the request is checked against
// the certificate when `verify_host_name` is set.
struct TlsConnector {
    std::shared_ptr<boost::asio::ssl::context> context;
    bool verify_host_name = true;
};

using PlainWebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TlsWebSocket = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

struct WebSocketConnection {
    std::variant<PlainWebSocket, TlsWebSocket> stream;  // TLS exactly when the scheme is "wss"
    boost::asio::ip::tcp::endpoint local_addr;           // of the TCP connection underneath
};

// Opens a TCP connection to `target` (or to the proxy, which then tunnels to
// `target`) and runs the WebSocket client handshake over it, with TLS for
// "wss". Without a connector, TLS verifies the certificate against the
// system's roots and the host name.
boost::asio::awaitable<Result<WebSocketConnection>> connect_websocket(
    WebSocketRequest request, const std::optional<ClientProxy>& proxy,
    const boost::asio::ip::tcp::endpoint& target, const std::optional<WebSocketConfig>& config = std::nullopt,
    const std::optional<TlsConnector>& connector = std::nullopt);

namespace detail {

// A URL read the way web browsers read one, as far as proxy and WebSocket
// addresses need it.
struct ParsedUrl {
    std::string scheme;
    std::optional<std::string> host;  // serialised; IPv6 in brackets
    std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
    std::string path_and_query;
};

enum class UrlError : std::uint8_t {
    RelativeUrlWithoutBase,
    EmptyHost,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    IdnaError,
};
std::string_view display(UrlError e);
std::string_view readable(UrlError e);

boost::system::result<ParsedUrl, UrlError> parse_url(std::string_view text);

// "a.b.c.d:port", or "[v6]:port" for an IPv6 address.
std::string host_port_text(const boost::asio::ip::tcp::endpoint& target);

// Proxy handshakes on a connected socket.
boost::asio::awaitable<Result<void>> socks5_handshake(boost::asio::ip::tcp::socket& socket,
                                                      const boost::asio::ip::tcp::endpoint& target,
                                                      const std::optional<ProxyCredentials>& credentials);
boost::asio::awaitable<Result<void>> http_connect_handshake(boost::asio::ip::tcp::socket& socket,
                                                            const boost::asio::ip::tcp::endpoint& target,
                                                            const std::optional<ProxyCredentials>& credentials);

}  // namespace detail

}  // namespace qrt_common
