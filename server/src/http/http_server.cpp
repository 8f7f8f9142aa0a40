/*
 * Accepts TCP, TLS and Unix-domain connections and serves HTTP on each until it closes, fails or
 * is upgraded. serve_tcp and serve_unix loop over accepts and spawn one coroutine per connection;
 * after a TLS handshake where one is configured, all transports run the same serve_http loop,
 * which reads a request, gets its answer from handle_request and writes it. An upgraded stream
 * leaves through on_upgrade. Connections share their listener's immutable context through a
 * shared_ptr, so it lives as long as the last of them.
 */
#include "http/http_server.h"
#include "base/spawn.h"
#include "http/http_log.h"

#include "common_error.h"
#include "http/deadline.h"
#include "http/http_routes.h"
#include "http/request_reader.h"
#include "http/response_bytes.h"
#include "log_target.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

namespace kalvero_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

// Completions carry the error code in a tuple, so a failed operation is tested through `ec`
// instead of being thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Requests carry no body the server reads; keep what a client can make us hold small.
constexpr std::uint64_t max_request_body_bytes = 1024 * 1024;

// After an accept fails for lack of descriptors, the next attempt waits this long
// so that a full descriptor table does not become a busy loop.
constexpr std::chrono::milliseconds accept_backoff_ms{100};

std::string error_text(const error_code& ec) {
    // log_connection_error searches for this exact wording to log the event at debug level; change
    // both together.
    if (ec == beast::http::error::partial_message) return "connection closed before message completed";
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return qrt_common::os_error_text(ec.value());
    }
    return ec.message();
}

// True for the shortages that accept_failed waits out. ENFILE, the system-wide file limit, is
// compared by number because asio names only the per-process one.
bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

template <class Stream>
void close_transport(Stream& stream) {
    // Closes the socket beneath any TLS layer at once, without a close_notify. A pending read then
    // completes with an error, which is how an expired deadline ends it.
    error_code ignored;
    beast::get_lowest_layer(stream).close(ignored);
}

// Generic over the transport so that each read and write goes straight to
// the socket or TLS stream; type erasure costs several allocations per
// operation. The connection becomes an AnyStream only where it leaves.
template <class Stream>
asio::awaitable<void> serve_http(Stream stream, ConnectionInfo info, std::shared_ptr<const ListenerContext> ctx) {
    // Lives across requests: bytes read past the end of one request are the start of the next.
    beast::flat_buffer buffer;
    std::string out;  // the bytes of each answer in turn
    // The callback refers to `stream`, so it must not fire once the stream has been moved out; the
    // guard is disarmed before either move below.
    Deadline deadline(co_await asio::this_coro::executor, [&stream] { close_transport(stream); });
    for (;;) {
        // A parser takes a single message, so each turn of the loop needs a new one.
        beast::http::request_parser<beast::http::string_body> parser;
        parser.body_limit(max_request_body_bytes);
        // The limit covers the whole read_request call, so idle time between keep-alive requests
        // counts against it too.
        deadline.arm(request_head_limit_s);
        error_code ec = co_await read_request(stream, buffer, parser);
        deadline.disarm();
        // disarm leaves this flag as it is and the next arm clears it. It tells a read ended by
        // the deadline's close from one that failed by itself.
        const bool timed_out = deadline.expired();
        if (ec == beast::http::error::end_of_stream) co_return;  // closed between two exchanges
        if (ec) {
            log_connection_error("Server error: " + (timed_out ? std::string("request timed out") : error_text(ec)));
            co_return;
        }
        auto req = parser.release();
        // Both facts are taken before the request is moved into the context below.
        const bool keep_alive = req.keep_alive();
        const bool head_request = req.method() == beast::http::verb::head;
        Answer answer = handle_request(RequestContext{std::move(req), info, ctx->webroot, ctx->ca_cert, ctx->trusted});
        // A 101 keeps the Connection header that the upgrade gave it.
        if (!answer.upgraded) answer.response.keep_alive(keep_alive);
        // The answer to HEAD is the head alone, with the length the body would have.
        if (has_plain_body(answer.response)) {
            write_response_bytes(answer.response, head_request, out);
            std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
        } else {
            beast::http::response_serializer<beast::http::string_body> serializer(answer.response);
            if (head_request) {
                std::tie(ec, std::ignore) = co_await beast::http::async_write_header(stream, serializer, use_tuple);
            } else {
                std::tie(ec, std::ignore) = co_await beast::http::async_write(stream, serializer, use_tuple);
            }
        }
        if (ec) {
            log_connection_error("Server error: " + error_text(ec));
            co_return;
        }
        if (answer.upgraded) {
            if (ctx->on_upgrade) {
                // The buffer goes along because it may already hold WebSocket frames the client
                // sent right behind its request. Without a callback the stream is destroyed on
                // return, which closes the connection.
                ctx->on_upgrade(
                    UpgradedConnection{AnyStream::wrap(std::move(stream)), std::move(buffer), std::move(*answer.upgraded)});
            }
            co_return;
        }
        if (!keep_alive) {
            // `closing` has to outlive the teardown, whose handlers use the transport it owns.
            // With TLS the wait for the client's close_notify is bounded by tls_teardown_limit_s.
            auto closing = AnyStream::wrap(std::move(stream));
            co_await closing.async_teardown(use_tuple);
            co_return;
        }
    }
}

// Serves plain HTTP when `tls` is null, otherwise completes the handshake first. Holding the
// shared_ptr keeps the TLS context alive for the whole connection.
asio::awaitable<void> serve_tcp_connection(tcp::socket socket, ConnectionInfo info,
                                           std::shared_ptr<const ListenerContext> ctx,
                                           std::shared_ptr<asio::ssl::context> tls) {
    if (!tls) {
        co_await serve_http(std::move(socket), std::move(info), std::move(ctx));
        co_return;
    }
    asio::ssl::stream<tcp::socket> tls_stream(std::move(socket), *tls);
    const auto start = std::chrono::steady_clock::now();
    error_code ec;
    bool timed_out = false;
    {
        // The inner scope destroys the guard before tls_stream is moved into serve_http, so its
        // callback cannot reach a moved-from stream.
        Deadline deadline(co_await asio::this_coro::executor, [&tls_stream] {
            error_code ignored;
            tls_stream.lowest_layer().close(ignored);
        });
        deadline.arm(tls_handshake_limit_s);
        std::tie(ec) = co_await tls_stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        timed_out = deadline.expired();
    }
    if (ec) {
        log_connection_error("Server error: " + (timed_out ? std::string("TLS handshake timed out") : error_text(ec)));
        co_return;
    }
    http_log()->debug("TLS accept in {}", format_elapsed(std::chrono::steady_clock::now() - start));
    co_await serve_http(std::move(tls_stream), std::move(info), std::move(ctx));
}

// A connection that fails with an exception ends with the same line as one
// that fails with an error code; anything else is the panic hook's.
asio::awaitable<void> logging_failure(asio::awaitable<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& failure) {
        log_connection_error(fmt::format("Server error: {}", failure.what()));
    }
}

void spawn_connection(asio::any_io_executor ex, asio::awaitable<void> task) {
    spawn(std::move(ex), logging_failure(std::move(task)));
}

// The socket is accepted straight onto the loop its connection will run on,
// so its reactor registration and every completion stay on one thread.
template <class Acceptor>
asio::any_io_executor connection_executor(Acceptor& acceptor, const ListenerContext& ctx) {
    // Without a loop supplier each connection gets its own strand, so its reads, writes and
    // deadline timer never run concurrently, even if several threads run the acceptor's context.
    if (ctx.connection_loop) return ctx.connection_loop();
    return asio::make_strand(acceptor.get_executor());
}

// Logs a failed accept and tells the loop whether to go on. The acceptor is checked after the
// pause, so one closed during the wait also ends the loop.
template <class Acceptor>
asio::awaitable<bool> accept_failed(Acceptor& acceptor, const error_code& ec) {
    log_connection_error("Server error: " + error_text(ec));
    if (out_of_descriptors(ec)) {
        asio::steady_timer pause(acceptor.get_executor(), accept_backoff_ms);
        co_await pause.async_wait(use_tuple);
    }
    co_return acceptor.is_open();
}

}  // namespace

asio::awaitable<void> serve_tcp(tcp::acceptor acceptor, ListenerContext ctx, std::shared_ptr<asio::ssl::context> tls) {
    auto shared = std::make_shared<const ListenerContext>(std::move(ctx));
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(connection_executor(acceptor, *shared), use_tuple);
        if (ec) {
            if (!co_await accept_failed(acceptor, ec)) co_return;
            continue;
        }
        ConnectionInfo info;
        error_code local_ec, peer_ec;
        info.local_addr = socket.local_endpoint(local_ec);
        info.peer_addr = socket.remote_endpoint(peer_ec);
        // A client may be gone before its address is read; only that connection is dropped, and
        // accepting continues.
        if (local_ec || peer_ec) {
            log_connection_error("Server error: " + error_text(local_ec ? local_ec : peer_ec));
            continue;
        }
        // Fetched first, because the socket is moved into the coroutine in the next statement.
        auto ex = socket.get_executor();
        spawn_connection(ex, serve_tcp_connection(std::move(socket), std::move(info), shared, tls));
    }
}

asio::awaitable<void> serve_unix(unix_socket::acceptor acceptor, ListenerContext ctx) {
    auto shared = std::make_shared<const ListenerContext>(std::move(ctx));
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(connection_executor(acceptor, *shared), use_tuple);
        if (ec) {
            if (!co_await accept_failed(acceptor, ec)) co_return;
            continue;
        }
        auto ex = socket.get_executor();
        spawn_connection(ex, serve_http(std::move(socket), unix_connection_info(), shared));
    }
}

ConnectionInfo unix_connection_info() {
    ConnectionInfo info;
    // A Unix-domain socket has no IP addresses, so loopback with port 0 fills the fields, and
    // via_unix_socket tells the connection from real loopback TCP.
    info.host = "127.0.0.1:0";
    info.local_addr = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    info.peer_addr = info.local_addr;
    info.via_unix_socket = true;
    return info;
}

// Chooses the level by searching the finished text, so a prefix such as "Server error: " does not
// matter, but rewording one of these phrases at its source moves the line to error level.
void log_connection_error(std::string text) {
    if (text.find("Broken pipe") != std::string::npos ||
        text.find("connection closed before message completed") != std::string::npos ||
        text.find("BLOCKED") != std::string::npos) {
        http_log()->debug("{}", text);
    } else {
        http_log()->error("{}", text);
    }
}

void log_takeover_failure(const std::string& reason) { http_log()->error("Cannot create websocket: {} ", reason); }

// Prints a duration in the largest unit that fits, without trailing zeros: 1'050'000 ns gives 1 ms
// and a remainder of 50'000, padded to "050000" and trimmed to "05", hence "1.05ms". Negative
// durations count as zero.
std::string format_elapsed(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* name;
    };
    static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    for (const auto& u : units) {
        // The nanosecond unit is never skipped, so zero comes out as "0ns".
        if (ns < u.size && u.size != 1) continue;
        std::string out = std::to_string(ns / u.size);
        if (u.digits > 0 && ns % u.size != 0) {
            // Padding to the unit's digits keeps the leading zeros; without it 1.05 ms would read
            // as 1.5 ms.
            std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            out += '.' + frac;
        }
        return out + u.name;
    }
    return "0ns";
}

}  // namespace kalvero_server
