// Loopback ports for the servers that tests start.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <cstdio>
#include <random>

namespace kalvero_test {

// A loopback port that nothing holds now, for a server a test starts. It is
// drawn outside the kernel's ephemeral range: a port that the kernel handed
// out and took back can go at once to the outgoing connection of a parallel
// test, and the server then fails to bind it, or another test's server
// answers in its place.
inline std::uint16_t free_loopback_port() {
    unsigned low = 32768, high = 60999;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
        std::fclose(range);
    }
    unsigned first = 10000, last = low;  // [first, last)
    if (low < first + 2000) first = high + 1, last = 65536;
    boost::asio::io_context context;
    if (first + 2000 <= last) {
        std::random_device random;
        std::uniform_int_distribution<unsigned> draw(first, last - 1);
        for (int tries = 0; tries < 100; ++tries) {
            const auto port = static_cast<std::uint16_t>(draw(random));
            boost::asio::ip::tcp::acceptor acceptor(context);
            boost::system::error_code ec;
            acceptor.open(boost::asio::ip::tcp::v4(), ec);
            if (!ec) acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) return port;
        }
    }
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace kalvero_test
