// The SOCKS5 and HTTP CONNECT client handshakes reading a proxy's answers,
// over a local socket pair whose far end plays the proxy.
//
// Input: byte 0 picks the handshake (bit 0: HTTP CONNECT, else SOCKS5), bit 1
// credentials and bit 2 an IPv6 target; the rest is everything the proxy
// sends, after which it closes its sending side. Checks: the outcome is the
// one a reference reading of the answer gives (success, or an error of the
// handshake's own kind, or IO when the answer ends early); after a success
// every byte past the answer is still in the socket for the tunnel.
#include "support/fuzz_support.h"

#include "stream/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <sys/socket.h>
#include <unistd.h>

using kalvero_fuzz::check;
using qrt_common::CommonError;
namespace asio = boost::asio;

namespace {

enum class Expect { Success, Refused, Truncated };

struct Reference {
    Expect outcome;
    std::size_t consumed = 0;  // bytes of the answer that belong to the handshake
};

Reference socks5_reference(std::string_view a, bool credentials) {
    std::size_t at = 0;
    auto take = [&](std::size_t n) -> std::optional<std::string_view> {
        if (a.size() - at < n) return std::nullopt;
        auto s = a.substr(at, n);
        at += n;
        return s;
    };
    const auto choice = take(2);
    if (!choice) return {Expect::Truncated};
    if ((*choice)[0] != 5 || static_cast<std::uint8_t>((*choice)[1]) != (credentials ? 2 : 0)) return {Expect::Refused};
    if (credentials) {
        const auto status = take(2);
        if (!status) return {Expect::Truncated};
        if ((*status)[0] != 1 || (*status)[1] != 0) return {Expect::Refused};
    }
    const auto reply = take(4);
    if (!reply) return {Expect::Truncated};
    if ((*reply)[0] != 5 || (*reply)[1] != 0) return {Expect::Refused};
    std::size_t bound = 0;
    switch ((*reply)[3]) {
        case 1: bound = 4; break;
        case 4: bound = 16; break;
        case 3: {
            const auto len = take(1);
            if (!len) return {Expect::Truncated};
            bound = static_cast<std::uint8_t>((*len)[0]);
            break;
        }
        default: return {Expect::Refused};
    }
    if (!take(bound + 2)) return {Expect::Truncated};
    return {Expect::Success, at};
}

Reference http_reference(std::string_view a) {
    constexpr std::size_t max_head = 16 * 1024;
    const auto end = a.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > max_head) {
        return {a.size() >= max_head ? Expect::Refused : Expect::Truncated};
    }
    const std::size_t head = end + 4;
    const auto line = a.substr(0, a.find("\r\n"));
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool ok = line.starts_with("HTTP/1.") && line.size() >= 12 && line[8] == ' ' && digit(line[9]) &&
                    digit(line[10]) && digit(line[11]) && line[9] == '2';
    return {ok ? Expect::Success : Expect::Refused, head};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 48 * 1024) return 0;
    const bool http = data[0] & 1;
    const bool with_credentials = data[0] & 2;
    const bool v6 = data[0] & 4;
    const std::string_view answer = kalvero_fuzz::as_text(data + 1, size - 1);

    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
    // The far end: the whole answer, then end of stream.
    std::size_t sent = 0;
    while (sent < answer.size()) {
        const ssize_t n = ::send(fds[1], answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        check(n > 0, "could not queue the answer");
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // A TCP socket object over a stream socket of the pair: the handshake
    // only reads and writes bytes.
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    const asio::ip::tcp::endpoint target(
        v6 ? asio::ip::make_address("2001:db8::1") : asio::ip::make_address("192.0.2.1"), 21116);
    std::optional<qrt_common::ProxyCredentials> credentials;
    if (with_credentials) credentials = qrt_common::ProxyCredentials{"user", "pass:word"};

    std::optional<qrt_common::Result<void>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = http ? co_await qrt_common::detail::http_connect_handshake(socket, target, credentials)
                          : co_await qrt_common::detail::socks5_handshake(socket, target, credentials);
        },
        asio::detached);
    io.run();
    check(result.has_value(), "handshake did not finish");

    const Reference expected = http ? http_reference(answer) : socks5_reference(answer, with_credentials);
    if (!*result) {
        const auto kind = result->error().kind();
        if (expected.outcome == Expect::Truncated) {
            check(kind == CommonError::Kind::IO, "an answer that ends early is not an IO error");
        } else {
            check(expected.outcome == Expect::Refused, "handshake refused a good answer");
            check(kind == (http ? CommonError::Kind::Http : CommonError::Kind::Socks),
                  "refusal of the wrong error kind");
        }
    } else {
        check(expected.outcome == Expect::Success, "handshake accepted a bad answer");
        std::string rest;
        boost::system::error_code ec;
        char buf[4096];
        for (;;) {
            const std::size_t n = socket.read_some(asio::buffer(buf), ec);
            rest.append(buf, n);
            if (ec) break;
        }
        check(rest == answer.substr(expected.consumed), "handshake read past its answer");
    }
    ::close(fds[1]);
    return 0;
}
