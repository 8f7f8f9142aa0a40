// Which connections come from a reverse proxy whose `x-real-ip` and `x-dn`
// headers are believed: the Unix-domain socket and loopback always (a proxy on
// the same machine needs no setting), further proxies by the addresses or
// networks listed in KALVERO_TRUSTED_PROXIES ("10.0.0.5, 192.168.1.0/24, ::1").
#pragma once

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kalvero_server {

class TrustedProxies {
public:
    // Loopback only.
    TrustedProxies() = default;
    // Loopback and the comma-separated list; malformed items are reported in `bad`.
    static TrustedProxies parse(std::string_view list, std::vector<std::string>* bad = nullptr);
    // From the environment variable, read once per process.
    static const TrustedProxies& from_environment();

    bool is_trusted(const boost::asio::ip::address& addr) const;

private:
    std::vector<boost::asio::ip::network_v4> v4_;
    std::vector<boost::asio::ip::network_v6> v6_;
};

}  // namespace kalvero_server
