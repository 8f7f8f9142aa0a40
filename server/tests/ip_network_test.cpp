#include "store/ip_network.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kalvero_server {
namespace {

using boost::asio::ip::make_address;

IpNetwork net(const char* address, std::uint8_t prefix) { return IpNetwork{make_address(address), prefix}; }

geolocate::GeoLocation place(const char* city) {
    geolocate::GeoLocation l;
    l.city = city;
    return l;
}

TEST(IpNetworkTest, ContainsComparesOnlyTheCoveredBitsOfTheSameFamily) {
    struct Case {
        IpNetwork network;
        const char* ip;
        bool inside;
    } cases[] = {
        {net("10.0.0.0", 8), "10.255.1.2", true},
        {net("10.0.0.0", 8), "11.0.0.0", false},
        {net("10.1.0.0", 16), "10.1.255.255", true},
        {net("10.1.0.0", 16), "10.2.0.1", false},
        {net("192.168.4.0", 22), "192.168.7.255", true},  // a prefix that ends inside a byte
        {net("192.168.4.0", 22), "192.168.8.0", false},
        {net("192.168.4.0", 22), "192.168.3.255", false},
        {net("203.0.113.9", 32), "203.0.113.9", true},
        {net("203.0.113.9", 32), "203.0.113.8", false},
        {net("0.0.0.0", 0), "198.51.100.1", true},
        {net("0.0.0.0", 0), "2001:db8::1", false},  // never across families
        {net("::", 0), "198.51.100.1", false},
        {net("::", 0), "2001:db8::1", true},
        {net("2001:db8::", 32), "2001:db8:ffff::1", true},
        {net("2001:db8::", 33), "2001:db8:8000::1", false},
        {net("2001:db8::1", 128), "2001:db8::1", true},
        {net("10.0.0.0", 8), "::ffff:10.1.2.3", false},  // a mapped address is IPv6
        {net("::ffff:0:0", 96), "::ffff:10.1.2.3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network.address.to_string() + "/" + std::to_string(c.network.prefix_len) + " " + c.ip);
        EXPECT_EQ(c.network.contains(make_address(c.ip)), c.inside);
    }
}

TEST(IpNetworkTest, TableMatchesTheLongestPrefixWhateverTheRowOrder) {
    const std::vector<SubnetLocation> rows = {
        {net("0.0.0.0", 0), place("world")},
        {net("10.0.0.0", 8), place("ten")},
        {net("10.1.0.0", 16), place("ten-one")},
        {net("2001:db8::", 32), place("doc")},
    };
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "in order");
        auto ordered = rows;
        if (reversed) std::reverse(ordered.begin(), ordered.end());
        auto table = make_subnet_table(ordered);
        const std::pair<const char*, const char*> cases[] = {
            {"10.1.2.3", "ten-one"}, {"10.2.0.1", "ten"}, {"8.8.8.8", "world"},
            {"2001:db8::5", "doc"},  {"2001:db9::5", nullptr},
        };
        for (const auto& [ip, city] : cases) {
            SCOPED_TRACE(ip);
            auto found = match_subnet(*table, make_address(ip));
            ASSERT_EQ(found.has_value(), city != nullptr);
            if (city) {
                EXPECT_EQ(found->city, city);
            }
        }
    }
}

TEST(IpNetworkTest, ALaterRowOfTheSameNetworkReplacesTheEarlier) {
    // 10.0.0.7/8 names the same network as 10.0.0.0/8: host bits do not count.
    auto table = make_subnet_table({{net("10.0.0.0", 8), place("first")},
                                    {net("10.0.0.0", 16), place("narrow")},
                                    {net("10.0.0.7", 8), place("second")}});
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ(match_subnet(*table, make_address("10.9.9.9"))->city, "second");
    EXPECT_EQ(match_subnet(*table, make_address("10.0.9.9"))->city, "narrow");
}

}  // namespace
}  // namespace kalvero_server
