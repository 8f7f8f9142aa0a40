#include "master/master_link.h"

#include "common_error.h"
#include "log_target.h"
#include "openssl_ptr.h"
#include "wire/readable_text.h"
#include "rendezvous.pb.h"
#include "stream/websocket_host.h"
#include "wire/wire_codec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/logger.h>

#include <memory>
#include <variant>

namespace kalvero_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using qrt_common::CommonError;

std::shared_ptr<spdlog::logger> master_log() { return qrt_common::logger("kalvero_server::master_server"); }

// The TLS settings that trust the installation's CA alone.
qrt_common::Result<qrt_common::TlsConnector> tls_settings(const std::string& certificate) {
    qrt_common::OpenSslPtr<BIO, BIO_free_all> bio(
        BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())));
    qrt_common::OpenSslPtr<X509, X509_free> ca(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!ca) return CommonError::certificate_from_openssl();
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    if (X509_STORE_add_cert(store, ca.get()) != 1) return CommonError::certificate_from_openssl();
    context->set_verify_mode(asio::ssl::verify_peer);
    return qrt_common::TlsConnector{std::move(context), true};
}

std::string describe_control(websocket::frame_type kind, std::string_view payload) {
    switch (kind) {
        case websocket::frame_type::ping: return fmt::format("Ping({})", qrt_common::quoted_literal(payload));
        case websocket::frame_type::pong: return fmt::format("Pong({})", qrt_common::quoted_literal(payload));
        case websocket::frame_type::close: break;
    }
    return fmt::format("Close({})", qrt_common::quoted_literal(payload));
}

// Ends whatever operation is still running on the connection.
template <class Ws>
void close_socket(Ws& ws) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
}

// Why a connection ended; the loops below end only with one.
struct LinkEnd {
    std::string text;
};

template <class Ws>
asio::awaitable<LinkEnd> read_answers(Ws& ws, std::shared_ptr<std::string> control) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (!control->empty()) co_return LinkEnd{"Master server invalid msg: " + *control};
        if (ec == websocket::error::closed) {
            const auto& reason = ws.reason();
            co_return LinkEnd{fmt::format("Master server invalid msg: Close(CloseFrame {{ code: {}, reason: {} }})",
                                          static_cast<unsigned>(reason.code),
                                          qrt_common::quoted_literal(reason.reason.c_str()))};
        }
        if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
            co_return LinkEnd{"Master server closed connection"};
        }
        if (ec) co_return LinkEnd{"Master server error: " + CommonError::from_websocket(ec).to_string()};
        const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (ws.got_text()) {
            co_return LinkEnd{"Master server invalid msg: Text(" + qrt_common::quoted_literal(bytes) + ")"};
        }
        auto message = qrt_common::decode<qrt::ServerMessage>(bytes);
        if (!message) co_return LinkEnd{message.error().message()};
        if (!message->has_auth_result()) {
            const std::string member = message->union_case() == qrt::ServerMessage::UNION_NOT_SET
                                           ? std::string("None")
                                           : "Some(" + qrt_common::readable_union_text(*message) + ")";
            co_return LinkEnd{"Invalid master server message: " + member};
        }
        const auto& auth = message->auth_result();
        if (auth.success()) {
            master_log()->debug("Connected to master server");
        } else {
            master_log()->error("Master server auth error: {}", auth.error_message());
        }
    }
}

template <class Ws>
asio::awaitable<LinkEnd> forward_reports(Ws& ws, LinkReceiver& queue) {
    for (;;) {
        auto message = co_await queue.receive();
        if (!message) co_return LinkEnd{"Master server channel closed"};
        const std::string bytes = qrt_common::encode(*message);
        auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return LinkEnd{CommonError::from_websocket(ec).to_string()};
    }
}

template <class Ws>
asio::awaitable<LinkEnd> linked(Ws& ws, const std::string& api_key, LinkReceiver& queue) {
    ws.binary(true);
    // Pings and pongs are not part of this link: the first one ends it. Beast
    // handles control frames inside the read, so the callback notes the frame
    // and stops the read by closing the socket under it.
    auto control = std::make_shared<std::string>();
    ws.control_callback([&ws, control](websocket::frame_type kind, beast::string_view payload) {
        // A Close frame ends the read by itself, with the close reason.
        if (kind == websocket::frame_type::close || !control->empty()) return;
        *control = describe_control(kind, std::string_view(payload.data(), payload.size()));
        close_socket(ws);
    });

    qrt::RendezvousMessage login;
    login.mutable_slave_server_login()->set_api_key(api_key);
    const std::string bytes = qrt_common::encode(login);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return LinkEnd{CommonError::from_websocket(ec).to_string()};

    // Either loop's end ends the connection; the other is cancelled. A report
    // taken from the queue is written whole or lost with the connection.
    // Each loop closes the socket as it ends, so the other one ends too even
    // where an operation does not take cancellation.
    auto closing = [&ws](asio::awaitable<LinkEnd> loop) -> asio::awaitable<LinkEnd> {
        LinkEnd end = co_await std::move(loop);
        close_socket(ws);
        co_return end;
    };
    auto ended = co_await (closing(read_answers(ws, control)) || closing(forward_reports(ws, queue)));
    co_return std::visit([](LinkEnd& e) { return std::move(e); }, ended);
}

asio::awaitable<LinkEnd> one_connection(const std::string& url, const std::string& certificate,
                                        const std::string& api_key, LinkReceiver& queue) {
    auto connector = tls_settings(certificate);
    if (!connector) co_return LinkEnd{connector.error().to_string()};
    qrt_common::WebSocketRequest request;
    request.uri = url;
    auto connection = co_await qrt_common::connect_websocket_host(std::move(request), *connector);
    if (!connection) co_return LinkEnd{connection.error().to_string()};
    co_return co_await std::visit([&](auto& ws) { return linked(ws, api_key, queue); }, connection->stream);
}

}  // namespace

asio::awaitable<void> run_master_link(std::string url, std::string certificate, std::string api_key,
                                      LinkReceiver queue) {
    for (;;) {
        const LinkEnd end = co_await one_connection(url, certificate, api_key, queue);
        master_log()->error("MasterServer error: {}", end.text);
        co_await qrt_common::sleep_secs(5.0f);
    }
}

}  // namespace kalvero_server
