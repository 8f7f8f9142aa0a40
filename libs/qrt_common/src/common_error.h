// The error value of the common library's operations.
//
// Exactly one variant is set. Wrapping variants (IO, WS, TLS ...) carry the
// failure of the component below them and display exactly that failure's text;
// the text variants (Codec, Vpx, Common, ConnectionError) display their text;
// the rest have fixed texts. `readable()` is the diagnostic form used when an
// error is logged for debugging.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qrt_common {

class CommonError {
public:
    enum class Kind : std::uint8_t {
        Timeout,
        IO,
        Http,
        WS,
        Socks,
        Certificate,
        TLS,
        Comperssion,  // the system's own spelling
        Config,
        Protobuf,
        Codec,
        Vpx,
        Common,
        InvalidServerAddress,
        RendezvousChanged,
        HttpClientError,
        ConnectionError,
        AddrParseError,
        SystemTimeError,
        RemotePeerOffline,
    };

    // An empty Common error; exists because Result<T>::error() needs one.
    CommonError() : kind_(Kind::Common) {}

    // Variants without payload, and Timeout (whose marker carries nothing).
    static CommonError timeout() { return CommonError(Kind::Timeout, {}); }
    static CommonError invalid_server_address() { return CommonError(Kind::InvalidServerAddress, {}); }
    static CommonError rendezvous_changed() { return CommonError(Kind::RendezvousChanged, {}); }
    static CommonError remote_peer_offline() { return CommonError(Kind::RemotePeerOffline, {}); }

    // Text variants.
    static CommonError codec(std::string text) { return CommonError(Kind::Codec, std::move(text)); }
    static CommonError vpx(std::string text) { return CommonError(Kind::Vpx, std::move(text)); }
    static CommonError common(std::string text) { return CommonError(Kind::Common, std::move(text)); }
    static CommonError connection_error(std::string text) {
        return CommonError(Kind::ConnectionError, std::move(text));
    }

    // IO from an error code. A system-category code displays as the OS
    // description followed by " (os error N)"; any other code displays its message.
    static CommonError io(const boost::system::error_code& ec);
    // IO of a custom kind that carries only a message (e.g. "Too big packet").
    static CommonError io_message(std::string message);

    // A wrapping variant whose lower component is described by its text alone
    // (Http, WS, Socks, TLS, Comperssion, Config, Protobuf, HttpClientError,
    // AddrParseError, SystemTimeError). `text` is that component's display text.
    static CommonError wrap(Kind kind, std::string text);

    // Certificate from OpenSSL's error queue of the failing call; empties the queue.
    static CommonError certificate_from_openssl();
    // Certificate with a prepared error-stack text.
    static CommonError certificate(std::string stack_text) {
        return CommonError(Kind::Certificate, std::move(stack_text));
    }

    // A failure of the WebSocket layer (Beast or the TLS stream under it):
    // I/O failures become IO, a plain OpenSSL error stack becomes Certificate,
    // an I/O failure of the TLS layer becomes IO, other TLS failures become TLS,
    // and everything else WS.
    static CommonError from_websocket(const boost::system::error_code& ec);

    Kind kind() const { return kind_; }
    // The OS error number of an IO error of the system category, else 0.
    int os_error() const { return os_error_; }
    const boost::system::error_code& code() const { return code_; }

    // The display text.
    std::string to_string() const;
    // The readable text; `pretty` gives the multi-line form.
    std::string readable(bool pretty = false) const;

    static std::string_view kind_name(Kind kind);

private:
    CommonError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    boost::system::error_code code_;
    int os_error_ = 0;
};

// The display text of an OS error number: "<description> (os error N)".
std::string os_error_text(int err);

// The text of OpenSSL's error queue for the failing call, oldest first; empties the queue.
std::string take_openssl_errors();

// Quoted, escaped string literal as used by readable texts: "a\"b\n".
std::string quoted_literal(std::string_view text);

// Thrown only by Result<T>::value() on an error; the library itself returns errors.
class CommonErrorException : public std::exception {
public:
    explicit CommonErrorException(CommonError error)
        : error_(std::move(error)), what_(error_.to_string()) {}
    const CommonError& error() const { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    CommonError error_;
    std::string what_;
};

[[noreturn]] void throw_exception_from_error(const CommonError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, CommonError>;

}  // namespace qrt_common
