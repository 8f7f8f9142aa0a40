#include "master/master_link.h"

#include "base/spawn.h"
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <spdlog/logger.h>

#include <memory>
#include <optional>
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

// An integer option of the TCP level, in the form Asio's set_option takes.
template <int Name>
struct TcpOption {
    int value;
    template <class Protocol>
    int level(const Protocol&) const { return IPPROTO_TCP; }
    template <class Protocol>
    int name(const Protocol&) const { return Name; }
    template <class Protocol>
    const int* data(const Protocol&) const { return &value; }
    template <class Protocol>
    std::size_t size(const Protocol&) const { return sizeof value; }
};

// Short keep-alive probes, and the same bound on data the master leaves
// unacknowledged, so that a dead path fails the next read or write.
boost::system::error_code set_keep_alive(asio::ip::tcp::socket& socket, const MasterLinkLimits& limits) {
    const auto given_up = limits.keep_alive_idle + limits.keep_alive_interval * limits.keep_alive_probes;
    const auto user_timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(given_up).count();
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) socket.set_option(TcpOption<TCP_KEEPIDLE>{static_cast<int>(limits.keep_alive_idle.count())}, ec);
    if (!ec) socket.set_option(TcpOption<TCP_KEEPINTVL>{static_cast<int>(limits.keep_alive_interval.count())}, ec);
    if (!ec) socket.set_option(TcpOption<TCP_KEEPCNT>{limits.keep_alive_probes}, ec);
    if (!ec) socket.set_option(TcpOption<TCP_USER_TIMEOUT>{static_cast<int>(user_timeout_ms)}, ec);
    return ec;
}

// Why a connection ended; the loops below end only with one.
struct LinkEnd {
    std::string text;
};

// Why the socket was closed under the connection's loops, when something
// outside them closed it (the control callback, a write's deadline): the
// loops see only a failed read or write, and this says what really
// happened. Written and read on the link's strand alone; the first cause wins.
using ClosedBy = std::shared_ptr<std::string>;

template <class Ws>
void close_for(Ws& ws, const ClosedBy& closed_by, std::string why) {
    if (closed_by->empty()) *closed_by = std::move(why);
    close_socket(ws);
}

// Runs `op`, an operation on the connection, within `limit`. Past the limit
// the socket is closed, which ends the operation (and the connection)
// whether or not the stream would honour a cancellation halfway through a
// frame, and `why` becomes the connection's end. The deadline's handler runs
// on the link's strand like the operation, so `done` needs no lock.
template <class Ws, class T>
asio::awaitable<T> within(Ws& ws, asio::awaitable<T> op, std::chrono::milliseconds limit, const ClosedBy& closed_by,
                          std::string why) {
    auto done = std::make_shared<bool>(false);
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    deadline.async_wait([done, &ws, closed_by, why = std::move(why)](boost::system::error_code ec) mutable {
        // Once the operation is done `ws` may be gone: it is touched only before.
        if (ec || *done) return;
        close_for(ws, closed_by, std::move(why));
    });
    T result = co_await std::move(op);
    *done = true;
    deadline.cancel();
    co_return result;
}

template <class Ws>
asio::awaitable<boost::system::error_code> write_binary(Ws& ws, const std::string& bytes) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

// Writes one binary message within `limit`, or gives why the connection ends.
template <class Ws>
asio::awaitable<std::optional<LinkEnd>> write_message(Ws& ws, const std::string& bytes,
                                                      std::chrono::milliseconds limit, const ClosedBy& closed_by) {
    const auto ec =
        co_await within(ws, write_binary(ws, bytes), limit, closed_by, CommonError::timeout().to_string());
    if (!ec) co_return std::nullopt;
    if (!closed_by->empty()) co_return LinkEnd{*closed_by};
    co_return LinkEnd{CommonError::from_websocket(ec).to_string()};
}

// The master's next message, which can only be an answer to the login; any
// other ends the connection.
template <class Ws>
asio::awaitable<std::variant<LinkEnd, qrt::AuthResult>> read_answer(Ws& ws, const ClosedBy& closed_by) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!closed_by->empty()) co_return LinkEnd{*closed_by};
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
    co_return std::move(*message->mutable_auth_result());
}

// Whether the master took the login.
bool log_answer(const qrt::AuthResult& auth) {
    if (auth.success()) {
        master_log()->debug("Connected to master server");
    } else {
        master_log()->error("Master server auth error: {}", auth.error_message());
    }
    return auth.success();
}

template <class Ws>
asio::awaitable<LinkEnd> read_answers(Ws& ws, ClosedBy closed_by) {
    for (;;) {
        auto answer = co_await read_answer(ws, closed_by);
        if (auto* end = std::get_if<LinkEnd>(&answer)) co_return std::move(*end);
        log_answer(std::get<qrt::AuthResult>(answer));
    }
}

// A report leaves the queue only once it is written whole, so one whose
// write fails goes first on the next connection. One that was written but
// that the master never read is lost with the connection: nothing tells the
// link what the master has read.
template <class Ws>
asio::awaitable<LinkEnd> forward_reports(Ws& ws, LinkReceiver& queue, std::chrono::milliseconds write_timeout,
                                         ClosedBy closed_by) {
    for (;;) {
        // Null also when the connection's other loop has ended this one; its
        // end is the connection's then, and this one is not used.
        const qrt::ServerMessage* report = co_await queue.front();
        if (!report) co_return LinkEnd{"Master server channel closed"};
        const std::string bytes = qrt_common::encode(*report);
        if (auto failed = co_await write_message(ws, bytes, write_timeout, closed_by)) co_return std::move(*failed);
        queue.pop();
    }
}

template <class Ws>
asio::awaitable<LinkEnd> linked(Ws& ws, const std::string& api_key, LinkReceiver& queue,
                                const MasterLinkLimits& limits) {
    if (auto ec = set_keep_alive(beast::get_lowest_layer(ws), limits)) co_return LinkEnd{CommonError::io(ec).to_string()};
    ws.binary(true);
    // Pings and pongs are not part of this link: the first one ends it. Beast
    // handles control frames inside the read, so the callback notes the frame
    // and stops the read by closing the socket under it.
    auto closed_by = std::make_shared<std::string>();
    ws.control_callback([&ws, closed_by](websocket::frame_type kind, beast::string_view payload) {
        // A Close frame ends the read by itself, with the close reason.
        if (kind == websocket::frame_type::close || !closed_by->empty()) return;
        close_for(ws, closed_by,
                  "Master server invalid msg: " + describe_control(kind, std::string_view(payload.data(), payload.size())));
    });

    qrt::RendezvousMessage login;
    login.mutable_slave_server_login()->set_api_key(api_key);
    const std::string bytes = qrt_common::encode(login);
    if (auto failed = co_await write_message(ws, bytes, limits.write_timeout, closed_by)) {
        co_return std::move(*failed);
    }

    // Reports go only to a master that has taken the login: one that refuses
    // it drops what it is sent. A refused link stays up, as the master
    // decides, and its reports wait for the next connection.
    auto answer = co_await within(ws, read_answer(ws, closed_by), limits.login_answer_timeout, closed_by,
                                  "No answer to the login: " + CommonError::timeout().to_string());
    if (auto* end = std::get_if<LinkEnd>(&answer)) co_return std::move(*end);
    if (!log_answer(std::get<qrt::AuthResult>(answer))) co_return co_await read_answers(ws, closed_by);

    // Either loop's end ends the connection; the other is cancelled. Each
    // loop closes the socket as it ends, so the other one ends too even where
    // an operation does not take cancellation.
    auto closing = [&ws](asio::awaitable<LinkEnd> loop) -> asio::awaitable<LinkEnd> {
        LinkEnd end = co_await std::move(loop);
        close_socket(ws);
        co_return end;
    };
    auto ended = co_await (closing(read_answers(ws, closed_by)) ||
                           closing(forward_reports(ws, queue, limits.write_timeout, closed_by)));
    if (!closed_by->empty()) co_return LinkEnd{*closed_by};
    co_return std::visit([](LinkEnd& e) { return std::move(e); }, ended);
}

asio::awaitable<LinkEnd> one_connection(const std::string& url, const std::string& certificate,
                                        const std::string& api_key, LinkReceiver& queue,
                                        const MasterLinkLimits& limits) {
    auto connector = tls_settings(certificate);
    if (!connector) co_return LinkEnd{connector.error().to_string()};
    qrt_common::WebSocketRequest request;
    request.uri = url;
    auto connection =
        co_await qrt_common::connect_websocket_host(std::move(request), *connector, limits.connect_timeout);
    if (!connection) co_return LinkEnd{connection.error().to_string()};
    co_return co_await std::visit([&](auto& ws) { return linked(ws, api_key, queue, limits); }, connection->stream);
}

// The link proper; runs on its strand, so the socket that the connect opens
// on `this_coro::executor` belongs to the strand too.
asio::awaitable<void> connect_forever(std::string url, std::string certificate, std::string api_key,
                                      LinkReceiver queue, MasterLinkLimits limits) {
    for (;;) {
        const LinkEnd end = co_await one_connection(url, certificate, api_key, queue, limits);
        master_log()->error("MasterServer error: {}", end.text);
        co_await qrt_common::sleep_secs(limits.retry_delay_secs);
    }
}

}  // namespace

asio::awaitable<void> run_master_link(std::string url, std::string certificate, std::string api_key,
                                      LinkReceiver queue, MasterLinkLimits limits) {
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto link = connect_forever(std::move(url), std::move(certificate), std::move(api_key), std::move(queue), limits);
    co_await spawn(strand, std::move(link), asio::use_awaitable);
}

}  // namespace kalvero_server
