// An IP network (address and prefix length) as PostgreSQL's cidr and inet
// columns hold it, and the table of administrator-placed address ranges
// that the store consults before the city database.
#pragma once

#include "geo_location.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kalvero_server {

struct IpNetwork {
    boost::asio::ip::address address;  // host bits past prefix_len are not looked at
    std::uint8_t prefix_len = 0;       // 0..32 for IPv4, 0..128 for IPv6

    // Same family, and every bit of `ip` that the prefix covers equals the
    // network's. An IPv4-mapped IPv6 address is IPv6 here, like any other.
    bool contains(const boost::asio::ip::address& ip) const;

    bool operator==(const IpNetwork&) const = default;
};

struct SubnetLocation {
    IpNetwork network;
    geolocate::GeoLocation location;
};

// Ranges ordered longest prefix first, so the first one that contains an
// address is the most specific. Shared read-only between callers once built.
using SubnetTable = std::vector<SubnetLocation>;

// Builds the ordered table from rows in the order they were read; a network
// that comes twice keeps the location of its later row.
std::shared_ptr<const SubnetTable> make_subnet_table(std::vector<SubnetLocation> rows);

// The location of the most specific range that contains `ip`, if any.
std::optional<geolocate::GeoLocation> match_subnet(const SubnetTable& table, const boost::asio::ip::address& ip);

}  // namespace kalvero_server
