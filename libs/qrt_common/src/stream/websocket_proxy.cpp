// Proxy addresses and the SOCKS5 and HTTP CONNECT client handshakes.
#include "stream/websocket.h"

#include "config/secret.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <charconv>

namespace qrt_common {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace detail {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One part of an IPv4 host: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

bool ends_in_number(std::string_view host) {
    std::string_view last = host;
    if (!last.empty() && last.back() == '.') last.remove_suffix(1);
    if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

boost::system::result<std::string, UrlError> parse_ipv4(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        auto n = ipv4_number(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!n) return UrlError::InvalidIpv4Address;
        numbers.push_back(*n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (numbers.size() > 4) return UrlError::InvalidIpv4Address;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return UrlError::InvalidIpv4Address;
    }
    const std::uint64_t limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return UrlError::InvalidIpv4Address;
    std::uint64_t ip = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (ip >> 24) & 255, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
}

boost::system::result<std::string, UrlError> parse_host(std::string_view host, bool special) {
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return UrlError::InvalidIpv6Address;
        std::string literal(host.substr(1, host.size() - 2));
        boost::system::error_code ec;
        auto addr = asio::ip::make_address_v6(literal, ec);
        if (ec || literal.find('%') != std::string::npos) return UrlError::InvalidIpv6Address;
        return "[" + addr.to_string() + "]";
    }
    if (!special) {
        for (unsigned char c : host) {
            if (forbidden_host_char(c)) return UrlError::InvalidDomainCharacter;
        }
        return std::string(host);
    }
    std::string domain;
    for (unsigned char c : host) {
        // Turning international names into their ASCII form is not supported.
        if (c >= 0x80) return UrlError::IdnaError;
        if (forbidden_domain_char(c)) return UrlError::InvalidDomainCharacter;
        domain += lower(static_cast<char>(c));
    }
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// Bytes that a path or query may not carry as they are, written as %XX the
// way browsers write them: controls, space, non-ASCII and the few marks each
// part reserves. Without this a space or a control from a configured URL
// would end up raw in the WebSocket request line.
std::string percent_encode(std::string_view text, bool query, bool special) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // A backslash separates path segments of a special URL like a slash,
        // and is written as one.
        if (!query && special && c == '\\') {
            out += '/';
            continue;
        }
        bool encode = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>';
        if (query) {
            encode = encode || (special && c == '\'');
        } else {
            encode = encode || c == '`' || c == '{' || c == '}';
        }
        if (encode) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string encode_path_and_query(std::string_view tail, bool special) {
    const auto q = tail.find('?');
    std::string out = percent_encode(tail.substr(0, q), false, special);
    if (q != std::string_view::npos) out += "?" + percent_encode(tail.substr(q + 1), true, special);
    return out;
}

}  // namespace

std::string_view display(UrlError e) {
    switch (e) {
        case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
        case UrlError::EmptyHost: return "empty host";
        case UrlError::InvalidPort: return "invalid port number";
        case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
        case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
        case UrlError::InvalidDomainCharacter: return "invalid domain character";
        case UrlError::IdnaError: return "invalid international domain name";
    }
    return "invalid URL";
}

std::string_view readable(UrlError e) {
    switch (e) {
        case UrlError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
        case UrlError::EmptyHost: return "EmptyHost";
        case UrlError::InvalidPort: return "InvalidPort";
        case UrlError::InvalidIpv4Address: return "InvalidIpv4Address";
        case UrlError::InvalidIpv6Address: return "InvalidIpv6Address";
        case UrlError::InvalidDomainCharacter: return "InvalidDomainCharacter";
        case UrlError::IdnaError: return "IdnaError";
    }
    return "InvalidUrl";
}

boost::system::result<ParsedUrl, UrlError> parse_url(std::string_view text) {
    // Leading and trailing controls and spaces are dropped, tabs and newlines anywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
    std::string_view rest = input;

    ParsedUrl url;
    if (rest.empty() || !is_alpha(rest.front())) return UrlError::RelativeUrlWithoutBase;
    std::size_t i = 1;
    while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' ||
                               rest[i] == '.')) {
        ++i;
    }
    if (i >= rest.size() || rest[i] != ':') return UrlError::RelativeUrlWithoutBase;
    for (char c : rest.substr(0, i)) url.scheme += lower(c);
    rest.remove_prefix(i + 1);

    const bool special = is_special(url.scheme);
    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    if (special && url.scheme == "file") {
        // "file://host/path"; without the two slashes everything is path, and
        // "file:///path" has an empty host, not the path's first segment.
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
        } else {
            url.host = std::string();
            url.path_and_query = encode_path_and_query(rest.substr(0, rest.find('#')), special);
            if (url.path_and_query.empty() || url.path_and_query.front() != '/') url.path_and_query.insert(0, "/");
            return url;
        }
    } else if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        // An opaque path: no host, no port.
        url.path_and_query = std::string(rest);
        return url;
    }

    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = rest.substr(end);
    url.path_and_query = encode_path_and_query(tail.substr(0, tail.find('#')), special);
    if (url.path_and_query.empty() || url.path_and_query.front() == '?') url.path_and_query.insert(0, "/");

    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return UrlError::InvalidIpv6Address;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return UrlError::InvalidIpv6Address;
            port_text = host.substr(close + 2);
        }
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        port_text = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (host.empty()) return UrlError::EmptyHost;
    }
    if (host.empty()) {
        if (special && url.scheme != "file") return UrlError::EmptyHost;
        url.host = std::string();
    } else {
        auto parsed = parse_host(host, special);
        if (!parsed) return parsed.error();
        url.host = std::move(*parsed);
    }
    if (port_text && !port_text->empty()) {
        if (!std::all_of(port_text->begin(), port_text->end(), is_digit)) return UrlError::InvalidPort;
        std::uint32_t port = 0;
        for (char c : *port_text) {
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return UrlError::InvalidPort;
        }
        if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
    }
    return url;
}

namespace {

// Socket-level failures are IO; what the proxy answers is the proxy's error.
CommonError proxy_io_error(const boost::system::error_code& ec) { return CommonError::io(ec); }

CommonError socks_error(std::string text) { return CommonError::wrap(CommonError::Kind::Socks, std::move(text)); }

std::string_view socks_reply_text(std::uint8_t code) {
    switch (code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown SOCKS reply";
    }
}

asio::awaitable<boost::system::error_code> write_all(asio::ip::tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                              as_tuple(use_awaitable));
    co_return ec;
}

asio::awaitable<boost::system::error_code> read_exactly(asio::ip::tcp::socket& socket, void* data, std::size_t n) {
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(data, n), as_tuple(use_awaitable));
    co_return ec;
}

// Largest answer head accepted from an HTTP proxy.
constexpr std::size_t max_proxy_answer_bytes = 16 * 1024;

std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string host_port_text(const asio::ip::tcp::endpoint& target) {
    const auto addr = target.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), target.port());
    return fmt::format("{}:{}", addr.to_string(), target.port());
}

asio::awaitable<Result<void>> socks5_handshake(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& target,
                                               const std::optional<ProxyCredentials>& credentials) {
    if (credentials) {
        if (credentials->username.empty() || credentials->username.size() > 255) {
            co_return socks_error("username length should between 1 to 255");
        }
        if (credentials->password.empty() || credentials->password.size() > 255) {
            co_return socks_error("password length should between 1 to 255");
        }
    }
    const std::uint8_t method = credentials ? 0x02 : 0x00;
    const std::array<char, 3> greeting{0x05, 0x01, static_cast<char>(method)};
    if (auto ec = co_await write_all(socket, {greeting.data(), greeting.size()})) co_return proxy_io_error(ec);
    std::array<std::uint8_t, 2> choice{};
    if (auto ec = co_await read_exactly(socket, choice.data(), choice.size())) co_return proxy_io_error(ec);
    if (choice[0] != 0x05) co_return socks_error("invalid response version");
    if (choice[1] == 0xFF) co_return socks_error("no acceptable auth methods");
    if (choice[1] != method) co_return socks_error("unknown auth method");

    if (credentials) {
        std::string auth;
        auth += '\x01';
        auth += static_cast<char>(credentials->username.size());
        auth += credentials->username;
        auth += static_cast<char>(credentials->password.size());
        auth += credentials->password;
        if (auto ec = co_await write_all(socket, auth)) co_return proxy_io_error(ec);
        std::array<std::uint8_t, 2> status{};
        if (auto ec = co_await read_exactly(socket, status.data(), status.size())) co_return proxy_io_error(ec);
        if (status[0] != 0x01) co_return socks_error("invalid auth version");
        if (status[1] != 0x00) co_return socks_error("password authentication failed");
    }

    std::string request{'\x05', '\x01', '\x00'};
    const auto addr = target.address();
    if (addr.is_v4()) {
        request += '\x01';
        const auto bytes = addr.to_v4().to_bytes();
        request.append(bytes.begin(), bytes.end());
    } else {
        request += '\x04';
        const auto bytes = addr.to_v6().to_bytes();
        request.append(bytes.begin(), bytes.end());
    }
    request += static_cast<char>(target.port() >> 8);
    request += static_cast<char>(target.port() & 0xFF);
    if (auto ec = co_await write_all(socket, request)) co_return proxy_io_error(ec);

    std::array<std::uint8_t, 4> reply{};
    if (auto ec = co_await read_exactly(socket, reply.data(), reply.size())) co_return proxy_io_error(ec);
    if (reply[0] != 0x05) co_return socks_error("invalid response version");
    if (reply[1] != 0x00) co_return socks_error(std::string(socks_reply_text(reply[1])));
    std::size_t bound_len = 0;
    switch (reply[3]) {
        case 0x01: bound_len = 4; break;
        case 0x04: bound_len = 16; break;
        case 0x03: {
            std::uint8_t len = 0;
            if (auto ec = co_await read_exactly(socket, &len, 1)) co_return proxy_io_error(ec);
            bound_len = len;
            break;
        }
        default: co_return socks_error("unknown address type");
    }
    std::array<std::uint8_t, 255 + 2> bound{};
    if (auto ec = co_await read_exactly(socket, bound.data(), bound_len + 2)) co_return proxy_io_error(ec);
    co_return Result<void>();
}

asio::awaitable<Result<void>> http_connect_handshake(asio::ip::tcp::socket& socket,
                                                     const asio::ip::tcp::endpoint& target,
                                                     const std::optional<ProxyCredentials>& credentials) {
    if (auto ec = co_await write_all(socket, http_connect_request(target, credentials))) co_return proxy_io_error(ec);
    // One byte at a time: whatever follows the answer's head belongs to the
    // tunnelled connection and must stay in the socket.
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        if (head.size() >= max_proxy_answer_bytes) {
            co_return CommonError::wrap(CommonError::Kind::Http, "proxy answer head too long");
        }
        char c = 0;
        if (auto ec = co_await read_exactly(socket, &c, 1)) co_return proxy_io_error(ec);
        head += c;
    }
    const std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
    // "HTTP/1.1 200 Connection established"
    const bool well_formed = status_line.starts_with("HTTP/1.") && status_line.size() >= 12 &&
                             status_line[8] == ' ' && is_digit(status_line[9]) && is_digit(status_line[10]) &&
                             is_digit(status_line[11]);
    if (!well_formed) {
        co_return CommonError::wrap(CommonError::Kind::Http,
                                    "invalid proxy answer: " + quoted_literal(status_line.substr(0, 64)));
    }
    if (status_line[9] != '2') {
        co_return CommonError::wrap(CommonError::Kind::Http,
                                    fmt::format("proxy refused the tunnel: {}", status_line.substr(9, 64)));
    }
    co_return Result<void>();
}

}  // namespace detail

std::string_view readable(ProxyScheme scheme) { return scheme == ProxyScheme::Http ? "Http" : "Socks5"; }

std::string ProxyAddress::text() const { return fmt::format("{}:{}", host, port); }

namespace {

// The proxy URL with any user info replaced, so that log lines never show it.
// Everything up to the last "@" goes, not only what a URL parser would take
// for user info: a password holding "/", "?" or "#" must not leak either.
std::string without_user_info(std::string_view url) {
    const auto at = url.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end != std::string_view::npos && scheme_end < at ? scheme_end + 3 : 0;
    return std::string(url.substr(0, start)) + "MASKED" + std::string(url.substr(at));
}

}  // namespace

std::string ClientProxy::readable() const {
    return fmt::format("ClientProxy {{ proxy: {}, username: {}, password: {} }}",
                       quoted_literal(without_user_info(proxy)), quoted_literal(username),
                       password.empty() ? "EMPTY" : "MASKED");
}

Result<ProxyAddress> parse_proxy_address(std::string_view proxy) {
    auto url = detail::parse_url(proxy);
    if (!url && url.error() == detail::UrlError::RelativeUrlWithoutBase) {
        url = detail::parse_url("socks5://" + std::string(proxy));
        if (!url) return CommonError::common("URL parse error: " + std::string(detail::display(url.error())));
    } else if (!url) {
        return CommonError::common("Failed url parse: " + std::string(detail::readable(url.error())));
    }
    ProxyAddress address;
    address.scheme = url->scheme == "http" ? ProxyScheme::Http : ProxyScheme::Socks5;
    address.host = url->host.value_or("");
    address.port = url->port.value_or(address.scheme == ProxyScheme::Http ? 3128 : 1080);
    return address;
}

std::string http_connect_request(const asio::ip::tcp::endpoint& target,
                                 const std::optional<ProxyCredentials>& credentials) {
    const std::string authority = detail::host_port_text(target);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Connection: Keep-Alive\r\n", authority);
    if (credentials) {
        request += "Proxy-Authorization: Basic " +
                   detail::base64(credentials->username + ":" + credentials->password) + "\r\n";
    }
    request += "\r\n";
    return request;
}

std::string proxy_password(const std::string& stored) { return decrypt_secret(stored); }

}  // namespace qrt_common
