#include "rendezvous/relay_choice.h"

#include "distance.h"
#include "log_target.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <random>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

std::mt19937_64& thread_random() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

std::optional<RelayChoice> public_choice(const Server& server, const SocketAddr& addr) {
    auto host = server.get_connection_host(addr);
    if (!host) return std::nullopt;
    return RelayChoice{std::move(*host), true};
}

RelayChoice round_robin(Server& server, const std::vector<Relay>& relays) {
    qrt_common::logger("kalvero_server::server")->debug("Use next relay (round-robin)");
    // One sequentially consistent fetch-and-add: concurrent choices get
    // distinct positions, and the counter wraps at 2^64.
    const std::uint64_t position = server.relay_counter().fetch_add(1);
    return RelayChoice{relays[position % relays.size()].host, false};
}

RelayChoice nearest(const std::vector<Relay>& relays, const geolocate::GeoLocation& at) {
    const auto candidates = nearest_relay_candidates(relays, at);
    std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
    const Relay& relay = relays[candidates[pick(thread_random())]];
    auto log = qrt_common::logger("kalvero_server::server");
    log->info("Select nearest relay for {}: {} ({} {})", geolocate::to_string(at), relay.host, relay.lat, relay.lon);
    log->debug("Use closest relay");
    return RelayChoice{relay.host, false};
}

}  // namespace

std::int64_t relay_distance_mm(const geolocate::GeoLocation& at, const Relay& relay) {
    const double mm = geolocate::distance(at.lon, at.lat, relay.lon, relay.lat) * 1000.0;
    if (std::isnan(mm)) return 0;
    // 2^63 is exact as a double; anything at or past it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (mm >= limit) return std::numeric_limits<std::int64_t>::max();
    if (mm <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(mm);
}

std::vector<std::size_t> nearest_relay_candidates(const std::vector<Relay>& relays,
                                                  const geolocate::GeoLocation& at) {
    if (relays.empty()) return {};
    std::size_t best = 0;
    std::int64_t best_mm = relay_distance_mm(at, relays[0]);
    for (std::size_t i = 1; i < relays.size(); ++i) {
        const std::int64_t mm = relay_distance_mm(at, relays[i]);
        if (mm < best_mm) {
            best = i;
            best_mm = mm;
        }
    }
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < relays.size(); ++i) {
        if (relays[i].lat == relays[best].lat && relays[i].lon == relays[best].lon) candidates.push_back(i);
    }
    return candidates;
}

asio::awaitable<Result<std::optional<RelayChoice>>> choose_relay(Server& server, SocketAddr addr) {
    auto relays = co_await server.database().get_relays();
    if (!relays) co_return relays.error();
    if (relays->empty() || server.options().use_public_ip) co_return public_choice(server, addr);
    if (server.options().use_geo_relay) {
        auto location = co_await server.database().get_server_location(addr);
        if (location && *location) co_return nearest(*relays, **location);
    }
    co_return round_robin(server, *relays);
}

}  // namespace kalvero_server
