#include "store/ip_network.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

namespace kalvero_server {

namespace {

// Compares the first `bits` bits of two equally long byte strings.
template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
    bits = std::min<unsigned>(bits, N * 8);
    const unsigned whole = bits / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
    const unsigned rest = bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFFu << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// A key under which two rows name the same network: the family, the
// covered bits (host bits cleared) and the length.
std::tuple<bool, std::array<unsigned char, 16>, std::uint8_t> network_key(const IpNetwork& n) {
    std::array<unsigned char, 16> bytes{};
    unsigned size;
    if (n.address.is_v4()) {
        const auto b = n.address.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), bytes.begin());
        size = 4;
    } else {
        bytes = n.address.to_v6().to_bytes();
        size = 16;
    }
    for (unsigned bit = n.prefix_len; bit < size * 8; ++bit) {
        bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] & ~(0x80u >> (bit % 8)));
    }
    return {n.address.is_v6(), bytes, n.prefix_len};
}

}  // namespace

bool IpNetwork::contains(const boost::asio::ip::address& ip) const {
    if (address.is_v4() != ip.is_v4()) return false;
    if (ip.is_v4()) return same_prefix(address.to_v4().to_bytes(), ip.to_v4().to_bytes(), prefix_len);
    return same_prefix(address.to_v6().to_bytes(), ip.to_v6().to_bytes(), prefix_len);
}

std::shared_ptr<const SubnetTable> make_subnet_table(std::vector<SubnetLocation> rows) {
    // Later rows of one network replace earlier ones.
    std::map<decltype(network_key(IpNetwork{})), std::size_t> index;
    SubnetTable table;
    table.reserve(rows.size());
    for (auto& row : rows) {
        auto [it, fresh] = index.try_emplace(network_key(row.network), table.size());
        if (fresh) {
            table.push_back(std::move(row));
        } else {
            table[it->second] = std::move(row);
        }
    }
    std::stable_sort(table.begin(), table.end(), [](const SubnetLocation& a, const SubnetLocation& b) {
        return a.network.prefix_len > b.network.prefix_len;
    });
    return std::make_shared<const SubnetTable>(std::move(table));
}

std::optional<geolocate::GeoLocation> match_subnet(const SubnetTable& table, const boost::asio::ip::address& ip) {
    for (const auto& entry : table) {
        if (entry.network.contains(ip)) return entry.location;
    }
    return std::nullopt;
}

}  // namespace kalvero_server
