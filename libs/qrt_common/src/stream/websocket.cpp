#include "stream/websocket.h"

#include "log_target.h"
#include "stream/tcp.h"
#include "unicode_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace qrt_common {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

struct Connected {
    tcp::socket socket;
    tcp::endpoint local_addr;
};

asio::awaitable<Result<Connected>> open_tcp(const tcp::endpoint& addr) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(addr, as_tuple(use_awaitable));
    if (ec) co_return CommonError::io(ec);
    if (auto r = set_reuse_port_and_addr(socket.native_handle()); !r) co_return r.error();
    auto local = socket.local_endpoint(ec);
    if (ec) co_return CommonError::io(ec);
    co_return Connected{std::move(socket), local};
}

// The proxy address text as host and port for the resolver; brackets of an
// IPv6 literal are not part of the host.
Result<tcp::endpoint> resolve_proxy(const asio::any_io_executor& executor, const ProxyAddress& address) {
    std::string host = address.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return CommonError::io(asio::error::host_not_found);
    tcp::resolver resolver(executor);
    boost::system::error_code ec;
    // A blocking lookup, as proxies are rare and their names short-lived in caches.
    auto results = resolver.resolve(host, std::to_string(address.port), ec);
    if (ec) return CommonError::io(ec);
    if (results.empty()) return CommonError::common("Can't resolve: " + address.text());
    return results.begin()->endpoint();
}

asio::awaitable<Result<Connected>> open_through_proxy(const ClientProxy& settings, const tcp::endpoint& target) {
    auto log = logger("qrt_common::websocket");
    log->trace("Connect via proxy: {}", settings.readable());
    auto address = parse_proxy_address(settings.proxy);
    if (!address) co_return address.error();
    const std::string target_host = target.address().is_v6() ? "[" + target.address().to_string() + "]"
                                                             : target.address().to_string();
    log->debug("domain: {}; port: {} :: {}", target_host, target.port(), readable(address->scheme));
    log->debug("proxy_addr: {}", address->text());
    auto proxy_addr = resolve_proxy(co_await asio::this_coro::executor, *address);
    if (!proxy_addr) co_return proxy_addr.error();
    auto connected = co_await open_tcp(*proxy_addr);
    if (!connected) co_return connected.error();

    std::optional<ProxyCredentials> credentials;
    if (!trim_white_space(settings.username).empty()) {
        credentials = ProxyCredentials{settings.username, proxy_password(settings.password)};
    }
    // Plain statements rather than a conditional expression: GCC 12 mishandles
    // the temporaries of co_await inside ?:.
    Result<void> tunnel;
    if (address->scheme == ProxyScheme::Socks5) {
        tunnel = co_await detail::socks5_handshake(connected->socket, target, credentials);
    } else {
        tunnel = co_await detail::http_connect_handshake(connected->socket, target, credentials);
    }
    if (!tunnel) co_return tunnel.error();
    co_return std::move(*connected);
}

// A failed TLS handshake; a failed verification carries its reason.
CommonError tls_handshake_error(const boost::system::error_code& ec, SSL* ssl) {
    auto error = CommonError::from_websocket(ec);
    if (error.kind() != CommonError::Kind::TLS) return error;
    const long verify = SSL_get_verify_result(ssl);
    if (verify == X509_V_OK) return error;
    return CommonError::wrap(CommonError::Kind::TLS,
                             fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify)));
}

std::shared_ptr<asio::ssl::context> default_tls_context() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

template <class WebSocket>
asio::awaitable<Result<void>> websocket_handshake(WebSocket& ws, const detail::ParsedUrl& url,
                                                  const WebSocketRequest& request,
                                                  const std::optional<WebSocketConfig>& config) {
    if (config && config->max_message_bytes) ws.read_message_max(*config->max_message_bytes);
    ws.set_option(websocket::stream_base::decorator([&headers = request.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    std::string host = *url.host;
    if (url.port) host += ":" + std::to_string(*url.port);
    auto [ec] = co_await ws.async_handshake(host, url.path_and_query, as_tuple(use_awaitable));
    if (ec) co_return CommonError::from_websocket(ec);
    co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<WebSocketConnection>> connect_websocket(WebSocketRequest request,
                                                               const std::optional<ClientProxy>& proxy,
                                                               const tcp::endpoint& target,
                                                               const std::optional<WebSocketConfig>& config,
                                                               const std::optional<TlsConnector>& connector) {
    auto url = detail::parse_url(request.uri);
    if (!url) co_return CommonError::wrap(CommonError::Kind::WS, "URL error: " + std::string(detail::display(url.error())));
    if (url->scheme != "ws" && url->scheme != "wss") {
        co_return CommonError::wrap(CommonError::Kind::WS, "URL error: URL scheme not supported");
    }
    if (!url->host || url->host->empty()) co_return CommonError::wrap(CommonError::Kind::WS, "URL error: no host name in the URL");

    // Copied so that the caller's settings may change while this runs.
    const std::optional<ClientProxy> settings = proxy;
    std::optional<Result<Connected>> opened;
    if (settings) {
        opened.emplace(co_await open_through_proxy(*settings, target));
    } else {
        opened.emplace(co_await open_tcp(target));
    }
    if (!*opened) co_return opened->error();
    auto& connected = *opened;

    if (url->scheme == "ws") {
        PlainWebSocket ws(std::move(connected->socket));
        if (auto r = co_await websocket_handshake(ws, *url, request, config); !r) co_return r.error();
        co_return WebSocketConnection{std::move(ws), connected->local_addr};
    }

    const auto context = connector && connector->context ? connector->context : default_tls_context();
    const bool verify_host_name = connector ? connector->verify_host_name : true;
    TlsWebSocket ws(std::move(connected->socket), *context);
    SSL* ssl = ws.next_layer().native_handle();
    std::string server_name = *url->host;
    if (server_name.front() == '[') server_name = server_name.substr(1, server_name.size() - 2);
    boost::system::error_code not_literal;
    asio::ip::make_address(server_name, not_literal);
    const bool literal = !not_literal;
    // Names go into SNI; address literals may not.
    if (!literal) SSL_set_tlsext_host_name(ssl, server_name.c_str());
    if (verify_host_name) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
        }
    }
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
    if (ec) co_return tls_handshake_error(ec, ssl);
    if (auto r = co_await websocket_handshake(ws, *url, request, config); !r) co_return r.error();
    co_return WebSocketConnection{std::move(ws), connected->local_addr};
}

}  // namespace qrt_common
