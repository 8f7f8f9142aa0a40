#include "base/socket_addr.h"

#include <fmt/format.h>

#include <charconv>

namespace kalvero_server {

namespace ip = boost::asio::ip;

std::string format_socket_addr(const ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v4()) return fmt::format("{}:{}", addr.to_v4().to_string(), ep.port());
    auto v6 = addr.to_v6();
    const auto scope = v6.scope_id();
    v6.scope_id(0);  // Asio would print an interface name; the number is what peers parse
    if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
}

namespace {

std::optional<unsigned long> parse_decimal(std::string_view s, unsigned long max) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

std::optional<ip::tcp::endpoint> fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
}

}  // namespace

std::optional<ip::tcp::endpoint> parse_socket_addr(std::string_view text, std::string* why) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return fail(why, "invalid socket address syntax");
        host = text.substr(1, close - 1);
        if (close + 1 >= text.size() || text[close + 1] != ':') {
            return fail(why, "invalid socket address syntax");
        }
        port = text.substr(close + 2);
        std::string_view scope;
        const auto pct = host.find('%');
        const bool has_scope = pct != std::string_view::npos;
        if (has_scope) {
            scope = host.substr(pct + 1);
            host = host.substr(0, pct);
        }
        boost::system::error_code ec;
        auto v6 = ip::make_address_v6(std::string(host), ec);
        if (ec) return fail(why, "invalid socket address syntax");
        if (has_scope) {
            auto id = parse_decimal(scope, 0xffffffffUL);
            if (!id) return fail(why, "invalid socket address syntax");
            v6.scope_id(*id);
        }
        auto p = parse_decimal(port, 65535);
        if (!p) return fail(why, "invalid socket address syntax");
        return ip::tcp::endpoint(v6, static_cast<unsigned short>(*p));
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(why, "invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    boost::system::error_code ec;
    auto v4 = ip::make_address_v4(std::string(host), ec);
    if (ec) return fail(why, "invalid socket address syntax");
    auto p = parse_decimal(port, 65535);
    if (!p) return fail(why, "invalid socket address syntax");
    return ip::tcp::endpoint(v4, static_cast<unsigned short>(*p));
}

}  // namespace kalvero_server
