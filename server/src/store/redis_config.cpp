#include "store/redis_config.h"

#include <charconv>
#include <limits>

namespace kalvero_server {

std::string RedisConfig::endpoint_text() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

namespace {

Error url_error(std::string why) { return Error("Redis URL: " + std::move(why)); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text, so a cut-off "%4" at the end is refused. "%40"
        // gives 4 * 16 + 0 = 64, which is '@'.
        int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return url_error("bad percent escape in the user or password");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

template <class Number>
bool parse_decimal(std::string_view text, Number& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit and still reports success, so the end check is what
    // refuses "6379x". A number too large for the type fails through ec, as 70000 does for a
    // 16-bit port.
    return ec == std::errc() && end == text.data() + text.size();
}

// Only the URL's letters are lowered, so `scheme` must be passed in lower case.
bool starts_with_scheme(std::string_view url, std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

Result<void> read_host_port(std::string_view authority, RedisConfig& config) {
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return url_error("unclosed '[' in the host");
        // For "[::1]:6379" close is 4, so this takes the 3 characters "::1".
        config.host = std::string(authority.substr(1, close - 1));
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return url_error("unexpected text after the host");
            port_text = rest.substr(1);
            if (port_text.empty()) return url_error("empty port");
        }
    } else {
        auto colon = authority.rfind(':');
        // Without a colon the count is npos, which takes the whole authority as the host.
        config.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return url_error("empty port");
        }
    }
    if (config.host.empty()) return url_error("no host");
    if (!port_text.empty()) {
        std::uint16_t port = 0;
        if (!parse_decimal(port_text, port) || port == 0) {
            return url_error("bad port \"" + std::string(port_text) + "\"");
        }
        config.port = port;
    }
    return {};
}

}  // namespace

Result<RedisConfig> parse_redis_url(std::string_view url) {
    if (starts_with_scheme(url, "rediss://")) return url_error("TLS (rediss://) is not supported");
    if (!starts_with_scheme(url, "redis://")) return url_error("the scheme must be redis://");
    auto rest = url.substr(std::string_view("redis://").size());
    // This looks at the raw text, so a '?' or '#' in a password must be written %3F or %23.
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return url_error("a query or fragment is not supported");
    }

    RedisConfig config;
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

    // The last '@' splits, so in "p@ss@host" the password is "p@ss".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto colon = userinfo.find(':');
        auto password_text = colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1);
        // With ":secret@" the colon is at 0 and username stays unset, which makes the login send
        // AUTH with the password alone.
        if (colon != std::string_view::npos && colon > 0) {
            auto user = percent_decode(userinfo.substr(0, colon));
            if (!user) return user.error();
            config.username = std::move(*user);
        }
        auto password = percent_decode(password_text);
        if (!password) return password.error();
        // An empty password without a user means no login at all; with a user it is kept, because
        // AUTH is sent only when password is set.
        if (!password->empty() || config.username) config.password = std::move(*password);
    }
    if (auto read = read_host_port(authority, config); !read) return read.error();

    if (!path.empty()) {
        std::int64_t db = 0;
        // from_chars accepts a minus sign for a signed type, hence the check for negatives. A bare
        // trailing slash never gets here and leaves db at 0.
        if (!parse_decimal(path, db) || db < 0 ||
            db > std::numeric_limits<std::int32_t>::max()) {
            return url_error("bad database number \"" + std::string(path) + "\"");
        }
        config.db = db;
    }
    return config;
}

}  // namespace kalvero_server
