#include "common_error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "wire/readable_text.h"

namespace qrt_common {

namespace {

bool is_os_category(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() ||
           ec.category() == boost::system::generic_category();
}

// Indents every line of `text` by four spaces.
std::string indent(std::string_view text) {
    std::string out = "    ";
    for (char c : text) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be `buf`.
    const char* text = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

std::string take_openssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += ", ";
        out += buf;
    }
    if (out.empty()) out = "unknown OpenSSL error";
    return out;
}

std::string quoted_literal(std::string_view text) {
    StringSink sink;
    (void)fmt_debug_string(text, sink);
    return sink.text();
}

CommonError CommonError::io(const boost::system::error_code& ec) {
    CommonError e(Kind::IO, {});
    e.code_ = ec;
    if (is_os_category(ec)) {
        e.os_error_ = ec.value();
        e.text_ = os_error_text(ec.value());
    } else {
        e.text_ = ec.message();
    }
    return e;
}

CommonError CommonError::io_message(std::string message) {
    return CommonError(Kind::IO, std::move(message));
}

CommonError CommonError::wrap(Kind kind, std::string text) { return CommonError(kind, std::move(text)); }

CommonError CommonError::certificate_from_openssl() {
    return CommonError(Kind::Certificate, take_openssl_errors());
}

CommonError CommonError::from_websocket(const boost::system::error_code& ec) {
    if (is_os_category(ec) || ec.category() == boost::asio::error::get_misc_category() ||
        ec.category() == boost::asio::error::get_netdb_category() ||
        ec.category() == boost::asio::error::get_addrinfo_category()) {
        return io(ec);
    }
    if (ec == boost::asio::ssl::error::stream_truncated) {
        // The TLS layer saw the transport end without a close_notify: an I/O failure.
        return io_message(ec.message());
    }
    Kind kind = Kind::WS;
    if (ec.category() == boost::asio::error::get_ssl_category()) {
        // A failed peer verification is a handshake failure with its result;
        // any other code is a plain OpenSSL error stack.
        bool verify_failed =
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
        kind = verify_failed ? Kind::TLS : Kind::Certificate;
    } else if (ec.category() == boost::asio::ssl::error::get_stream_category()) {
        kind = Kind::TLS;
    }
    CommonError e(kind, ec.message());
    e.code_ = ec;
    return e;
}

std::string_view CommonError::kind_name(Kind kind) {
    switch (kind) {
        case Kind::Timeout: return "Timeout";
        case Kind::IO: return "IO";
        case Kind::Http: return "Http";
        case Kind::WS: return "WS";
        case Kind::Socks: return "Socks";
        case Kind::Certificate: return "Certificate";
        case Kind::TLS: return "TLS";
        case Kind::Comperssion: return "Comperssion";
        case Kind::Config: return "Config";
        case Kind::Protobuf: return "Protobuf";
        case Kind::Codec: return "Codec";
        case Kind::Vpx: return "Vpx";
        case Kind::Common: return "Common";
        case Kind::InvalidServerAddress: return "InvalidServerAddress";
        case Kind::RendezvousChanged: return "RendezvousChanged";
        case Kind::HttpClientError: return "HttpClientError";
        case Kind::ConnectionError: return "ConnectionError";
        case Kind::AddrParseError: return "AddrParseError";
        case Kind::SystemTimeError: return "SystemTimeError";
        case Kind::RemotePeerOffline: return "RemotePeerOffline";
    }
    return "Unknown";
}

std::string CommonError::to_string() const {
    switch (kind_) {
        case Kind::Timeout: return "deadline has elapsed";
        case Kind::InvalidServerAddress: return "Invalid server address";
        case Kind::RendezvousChanged: return "Rendezvous server changed during setup";
        case Kind::RemotePeerOffline: return "Remote desktop is offline";
        default: return text_;
    }
}

std::string CommonError::readable(bool pretty) const {
    std::string payload;
    switch (kind_) {
        case Kind::InvalidServerAddress:
        case Kind::RendezvousChanged:
        case Kind::RemotePeerOffline:
            return std::string(kind_name(kind_));
        case Kind::Timeout:
            payload = pretty ? "Elapsed(\n    (),\n)" : "Elapsed(())";
            break;
        case Kind::IO:
            if (os_error_ != 0) {
                char buf[256];
                const char* text = strerror_r(os_error_, buf, sizeof buf);
                payload = pretty ? fmt::format("Os {{\n    code: {},\n    message: {},\n}}", os_error_,
                                               quoted_literal(text))
                                 : fmt::format("Os {{ code: {}, message: {} }}", os_error_,
                                               quoted_literal(text));
            } else {
                payload = pretty ? fmt::format("Custom {{\n    message: {},\n}}", quoted_literal(text_))
                                 : fmt::format("Custom {{ message: {} }}", quoted_literal(text_));
            }
            break;
        default:
            payload = quoted_literal(text_);
    }
    if (pretty) return fmt::format("{}(\n{},\n)", kind_name(kind_), indent(payload));
    return fmt::format("{}({})", kind_name(kind_), payload);
}

void throw_exception_from_error(const CommonError& e, const boost::source_location& loc) {
    boost::throw_exception(CommonErrorException(e), loc);
}

}  // namespace qrt_common
