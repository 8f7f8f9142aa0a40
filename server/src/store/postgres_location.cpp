// Where a peer's address is: the ranges the administrators placed in
// peers_subnetgeo win, longest prefix first; other addresses go to the city
// database. The range table is read at most once per cache_ttl seconds.
#include "store/postgres_database.h"

#include "base/socket_addr.h"
#include "log_target.h"
#include "lookup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kalvero_server {

namespace asio = boost::asio;
using geolocate::GeoLocation;
using qrt_common::logger;

namespace {

constexpr const char* subnet_cache_key = "default";

// Longest prefix first; the four texts are empty for a range without a city.
// The COALESCE columns are named, since rows are read by column name.
constexpr const char* subnets_sql =
    "SELECT\n"
    "cidr,\n"
    "peers_subnetgeo.lat,\n"
    "peers_subnetgeo.lon,\n"
    "COALESCE(country, '') AS country,\n"
    "COALESCE(country_iso, '') AS country_iso,\n"
    "COALESCE(region, '') AS region,\n"
    "COALESCE(name, '') AS city\n"
    "FROM peers_subnetgeo\n"
    "LEFT JOIN geolocation_city ON geolocation_city.id = peers_subnetgeo.city_id\n"
    "ORDER BY masklen(cidr) DESC";

// A row that cannot be read fails the whole load: a table with a broken
// row would otherwise place some addresses wrongly without a word.
Result<SubnetLocation> subnet_from_row(const PgRow& row) {
    SubnetLocation out;
    auto network = row.required<IpNetwork>("cidr");
    if (!network) return network.error();
    out.network = std::move(*network);
    auto lat = row.required<double>("lat");
    if (!lat) return lat.error();
    auto lon = row.required<double>("lon");
    if (!lon) return lon.error();
    out.location.lat = *lat;
    out.location.lon = *lon;
    for (auto [column, field] : {std::pair{"country", &out.location.country},
                                 std::pair{"country_iso", &out.location.country_iso},
                                 std::pair{"region", &out.location.region}, std::pair{"city", &out.location.city}}) {
        auto text = row.required<std::string>(column);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    return out;
}

asio::awaitable<Result<std::shared_ptr<const SubnetTable>>> load_subnets_on(std::shared_ptr<PgPool> pool) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    const std::vector<PgParam> none;
    auto result = co_await (*lease)->query(subnets_sql, none);
    if (!result) co_return result.error();
    std::vector<SubnetLocation> rows;
    rows.reserve(static_cast<std::size_t>(result->rows()));
    for (int i = 0; i < result->rows(); ++i) {
        auto row = subnet_from_row(result->row(i));
        if (!row) co_return row.error();
        rows.push_back(std::move(*row));
    }
    co_return make_subnet_table(std::move(rows));
}

// IPv6 without brackets and without a zone index.
std::string plain_ip_text(const boost::asio::ip::address& ip) {
    if (!ip.is_v6()) return ip.to_string();
    auto v6 = ip.to_v6();
    v6.scope_id(0);
    return v6.to_string();
}

}  // namespace

DbResult<std::optional<GeoLocation>> PostgresDatabase::get_server_location(SocketAddr addr) {
    const SocketAddr peer = addr;
    auto table = location_cache_.get(subnet_cache_key);
    if (!table) {
        auto loaded = co_await asio::co_spawn(pool()->strand(), load_subnets_on(pool()), asio::use_awaitable);
        if (!loaded) co_return loaded.error();
        table = *loaded;
        location_cache_.put(subnet_cache_key, *table);
    }
    if (auto placed = match_subnet(**table, peer.address())) co_return placed;

    const std::string peer_text = format_socket_addr(peer);
    auto found = geolocate::lookup_address(plain_ip_text(peer.address()));
    auto log = logger(db_log_target);
    if (!found) {
        log->warn("Can't get location for {}: {}", peer_text, found.error().message);
        log->debug("Location for {}: None", peer_text);
        co_return std::optional<GeoLocation>();
    }
    if (log->should_log(spdlog::level::debug)) {
        log->debug("Location for {}: Some({})", peer_text,
                   *found ? "Some(" + geolocate::to_string(**found) + ")" : std::string("None"));
    }
    co_return std::move(*found);
}

}  // namespace kalvero_server
