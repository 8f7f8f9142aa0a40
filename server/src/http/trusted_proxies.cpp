/*
 * Turns a comma-separated list into IPv4 and IPv6 networks and tests peer addresses against them.
 * A bare address is stored as a network of one, so matching has a single form to deal with.
 */
#include "http/trusted_proxies.h"

#include "http/http_log.h"
#include "unicode_text.h"

#include <cstdlib>

namespace kalvero_server {

namespace ip = boost::asio::ip;

TrustedProxies TrustedProxies::parse(std::string_view list, std::vector<std::string>* bad) {
    TrustedProxies t;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto item = std::string(qrt_common::trim_ascii(list.substr(0, comma), " \t"));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item.empty()) continue;
        boost::system::error_code ec;
        const std::string net = item.find('/') == std::string::npos
                                    ? item + (item.find(':') == std::string::npos ? "/32" : "/128")
                                    : item;
        if (net.find(':') == std::string::npos) {
            auto n = ip::make_network_v4(net, ec);
            if (!ec) {
                t.v4_.push_back(n);
                continue;
            }
        } else {
            auto n = ip::make_network_v6(net, ec);
            if (!ec) {
                t.v6_.push_back(n);
                continue;
            }
        }
        if (bad) bad->push_back(item);
    }
    return t;
}

const TrustedProxies& TrustedProxies::from_environment() {
    // Initialised on the first call, once even if threads race; later changes to the variable go
    // unnoticed.
    static const TrustedProxies proxies = [] {
        const char* env = std::getenv("KALVERO_TRUSTED_PROXIES");
        std::vector<std::string> bad;
        auto t = parse(env ? env : "", &bad);
        for (const auto& item : bad) {
            http_log()->warn("KALVERO_TRUSTED_PROXIES: ignoring malformed entry \"{}\"", item);
        }
        return t;
    }();
    return proxies;
}

bool TrustedProxies::is_trusted(const ip::address& addr) const {
    if (addr.is_loopback()) return true;
    if (addr.is_v4()) {
        const auto a = addr.to_v4();
        for (const auto& n : v4_) {
            if (ip::make_network_v4(a, n.prefix_length()).canonical() == n.canonical()) return true;
        }
        return false;
    }
    const auto a = addr.to_v6();
    // A dual-stack socket shows IPv4 peers as ::ffff:10.0.0.5. Unwrapping them lets the IPv4
    // entries and the IPv4 loopback test apply; the IPv6 list is not consulted for them.
    if (a.is_v4_mapped()) return is_trusted(ip::make_address_v4(ip::v4_mapped, a));
    for (const auto& n : v6_) {
        if (ip::make_network_v6(a, n.prefix_length()).canonical() == n.canonical()) return true;
    }
    return false;
}

}  // namespace kalvero_server
