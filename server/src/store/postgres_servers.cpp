// Registration and status of peers in peers_server, the reads of one peer
// record, the status updater's batch and the relay list.

#include "store/postgres_database.h"

#include "base/logging.h"
#include "base/socket_addr.h"
#include "store/peer_rows.h"
#include "store/pg_array.h"
#include "store/postgres_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace kalvero_server {

namespace asio = boost::asio;
using pg_ops::on_strand;
using pg_ops::run_one;
using pg_ops::text_param;

namespace {

constexpr const char* select_account_sql = "SELECT id FROM account_user WHERE username = $1";

// The first row's free_tier is the literal TRUE below.
static_assert(first_row_free_tier);
constexpr const char* upsert_server_sql =
    "INSERT INTO peers_server (server_id, addr, uuid, platform, hostname, username, version, relay_id, uname, "
    "domain, user_id, status, utc_offset, free_tier, created, updated) "
    "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, TRUE, NOW(), NULL) "
    "ON CONFLICT (server_id) DO UPDATE SET addr = $2, platform = $4, hostname = $5, username = $6, "
    "version = $7, relay_id = $8, uname = $9, domain = $10, user_id = $11, status = $12, utc_offset = $13, "
    "updated = NOW() RETURNING id, updated";

constexpr const char* insert_group_sql =
    "INSERT INTO peers_server_groups (server_id, group_id) VALUES($1, $2) ON CONFLICT DO NOTHING";

constexpr const char* insert_location_sql =
    "INSERT INTO geolocation_geolocation (addr, lat, lon, country_iso, country, region, city) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING";

constexpr const char* set_status_sql = "UPDATE peers_server SET status = $1, updated = NOW() WHERE addr = $2";

constexpr const char* set_master_key_sql =
    "UPDATE peers_server SET secret = $1, certificate = $2 WHERE server_id = $3";

constexpr const char* reset_servers_sql = "UPDATE peers_server SET status = 'offline' WHERE status = 'online'";
constexpr const char* reset_connections_sql = "UPDATE peers_connection SET finished = NOW() WHERE finished IS NULL";

constexpr const char* select_server_sql = "SELECT * FROM peers_server WHERE server_id = $1";
constexpr const char* select_by_hostname_sql =
    "SELECT * FROM peers_server WHERE hostname = $1 AND uuid = $2 ORDER BY created DESC";

// The batch's values arrive as eight text arrays, one per column, unnested
// side by side: one statement whatever the batch size, and nothing a peer
// reported is ever part of the statement's text.
constexpr const char* update_servers_sql =
    "UPDATE peers_server AS s SET addr = c.addr, username = c.username, version = c.version, "
    "status = c.status, hostname = c.hostname, uname = c.uname, domain = c.domain, updated = NOW() "
    "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
    "$8::text[]) AS c(server_id, addr, username, version, status, hostname, uname, domain) "
    "WHERE s.server_id = c.server_id";

constexpr const char* select_relays_sql = "SELECT host, lat, lon FROM peers_relay WHERE enabled = TRUE ORDER BY host";

std::string double_text(double v) { return fmt::format("{}", v); }

// DEFAULT_PEER_GROUP as a 32-bit signed decimal: an optional sign, then
// digits and nothing else.
Result<std::int32_t> parse_group(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    const auto bad = [&](const char* why) {
        return fail<std::int32_t>(fmt::format("Can't parse DEFAULT_PEER_GROUP \"{}\": {}", text, why));
    };
    if (text.empty()) return bad("cannot parse integer from empty string");
    if (digits.empty()) return bad("invalid digit found in string");
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return bad("invalid digit found in string");
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            return bad(negative ? "number too small to fit in target type" : "number too large to fit in target type");
        }
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return bad("number too large to fit in target type");
    return static_cast<std::int32_t>(value);
}

// The one account named username@domain, or NULL with none or several.
asio::awaitable<Result<std::optional<std::int64_t>>> account_on(std::shared_ptr<PgPool> pool, std::string username) {
    std::vector<PgParam> params{text_param(std::move(username))};
    auto result = co_await run_one(std::move(pool), std::string(select_account_sql), std::move(params));
    if (!result) co_return result.error();
    if (result->rows() != 1) co_return std::optional<std::int64_t>();
    auto id = result->row(0).required<std::int64_t>("id");
    if (!id) co_return id.error();
    co_return std::optional<std::int64_t>(*id);
}

struct Upserted {
    std::int64_t id;
    bool inserted;  // the row is new: its updated column is still NULL
};

asio::awaitable<Result<Upserted>> upsert_on(std::shared_ptr<PgPool> pool, std::vector<PgParam> params) {
    auto result = co_await run_one(std::move(pool), std::string(upsert_server_sql), std::move(params));
    if (!result) co_return result.error();
    if (result->rows() != 1) co_return fail<Upserted>("the peers_server upsert returned no row");
    auto id = result->row(0).required<std::int64_t>("id");
    if (!id) co_return id.error();
    auto updated = result->row(0).nullable<TimePoint>("updated");
    if (!updated) co_return updated.error();
    co_return Upserted{*id, !updated->has_value()};
}

asio::awaitable<Result<void>> statement_on(std::shared_ptr<PgPool> pool, std::string sql, std::vector<PgParam> params) {
    auto result = co_await run_one(std::move(pool), std::move(sql), std::move(params));
    if (!result) co_return result.error();
    co_return Result<void>();
}

asio::awaitable<Result<void>> reset_on(std::shared_ptr<PgPool> pool) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    const std::vector<PgParam> none;
    if (auto r = co_await (*lease)->query(reset_servers_sql, none); !r) co_return r.error();
    if (auto r = co_await (*lease)->query(reset_connections_sql, none); !r) co_return r.error();
    co_return Result<void>();
}

enum class Pick { Single, Newest };

asio::awaitable<Result<std::optional<ServerState>>> select_server_on(std::shared_ptr<PgPool> pool, std::string sql,
                                                                     std::vector<PgParam> params, Pick pick) {
    auto result = co_await run_one(std::move(pool), std::move(sql), std::move(params));
    if (!result) co_return result.error();
    // One peer per ID is what the schema promises; two rows for one ID
    // mean it does not hold, and neither row is the peer's.
    if (result->rows() == 0 || (pick == Pick::Single && result->rows() != 1)) {
        co_return std::optional<ServerState>();
    }
    auto server = server_state_from_row(result->row(0));
    if (!server) co_return server.error();
    co_return std::optional<ServerState>(std::move(*server));
}

asio::awaitable<Result<std::vector<Relay>>> relays_on(std::shared_ptr<PgPool> pool) {
    std::vector<PgParam> none;
    auto result = co_await run_one(std::move(pool), std::string(select_relays_sql), std::move(none));
    if (!result) co_return result.error();
    std::vector<Relay> relays;
    for (int i = 0; i < result->rows(); ++i) {
        const auto row = result->row(i);
        auto host = row.required<std::string>("host");
        if (!host) co_return host.error();
        auto lat = row.nullable<double>("lat");
        if (!lat) co_return lat.error();
        auto lon = row.nullable<double>("lon");
        if (!lon) co_return lon.error();
        relays.push_back(Relay{std::move(*host), lat->value_or(0.0), lon->value_or(0.0)});
    }
    co_return relays;
}

// The eight values of one record in the batch, in column order.
std::vector<std::optional<std::string>> batch_values(const ServerState& s) {
    return {s.id, format_socket_addr(s.addr), s.username, s.version, s.status, s.hostname, s.uname, s.domain};
}

constexpr const char* batch_columns[] = {"server_id", "addr", "username", "version",
                                         "status",    "hostname", "uname", "domain"};

}  // namespace

DbResult<void> PostgresDatabase::update_server(ServerState server) {
    const ServerState s = std::move(server);

    std::optional<std::int64_t> account;
    if (s.domain) {
        auto found = co_await on_strand(pool_, account_on(pool_, s.username + "@" + *s.domain));
        if (!found) co_return found.error();
        account = *found;
    }

    std::vector<PgParam> params{
        text_param(s.id),
        text_param(format_socket_addr(s.addr)),
        text_param(s.uuid),
        text_param(s.platform),
        text_param(s.hostname),
        text_param(s.username),
        text_param(s.version),
        text_param(s.relay),
        text_param(s.uname),
        text_param(s.domain),
        {pg_type::int8, account ? std::optional<std::string>(std::to_string(*account)) : std::nullopt},
        text_param(s.status),
        {pg_type::int4, s.utc_offset ? std::optional<std::string>(std::to_string(*s.utc_offset)) : std::nullopt},
    };
    auto row = co_await on_strand(pool_, upsert_on(pool_, std::move(params)));
    if (!row) co_return row.error();

    // Whether the row is new is the database's answer, not ours: of two
    // instances registering one new ID at once, only the inserting one
    // gets here with a NULL updated.
    if (row->inserted) {
        auto group_text = co_await get_option("DEFAULT_PEER_GROUP", "2");
        if (!group_text) co_return group_text.error();
        auto group = parse_group(*group_text);
        if (!group) co_return group.error();
        logger(db_log_target)->debug("Set default group for server_id {} group_id {}", row->id, *group);
        std::vector<PgParam> group_params{{pg_type::int8, std::to_string(row->id)},
                                          {pg_type::int4, std::to_string(*group)}};
        auto written = co_await on_strand(pool_, statement_on(pool_, insert_group_sql, std::move(group_params)));
        if (!written) co_return written.error();
    }

    auto location = co_await get_server_location(s.addr);
    if (!location) co_return location.error();
    if (!*location) co_return Result<void>();
    const geolocate::GeoLocation& where = **location;
    std::vector<PgParam> location_params{
        text_param(s.addr.address().to_string()),
        {pg_type::float8, double_text(where.lat)},
        {pg_type::float8, double_text(where.lon)},
        text_param(where.country_iso),
        text_param(where.country),
        text_param(where.region),
        text_param(where.city),
    };
    co_return co_await on_strand(pool_, statement_on(pool_, insert_location_sql, std::move(location_params)));
}

DbResult<void> PostgresDatabase::set_status(SocketAddr addr, std::string status) {
    std::vector<PgParam> params{text_param(std::move(status)), text_param(format_socket_addr(addr))};
    co_return co_await on_strand(pool_, statement_on(pool_, set_status_sql, std::move(params)));
}

DbResult<void> PostgresDatabase::set_master_key(std::string server_id, std::string master_key,
                                                std::string certificate) {
    std::vector<PgParam> params{text_param(std::move(master_key)), text_param(std::move(certificate)),
                                text_param(std::move(server_id))};
    co_return co_await on_strand(pool_, statement_on(pool_, set_master_key_sql, std::move(params)));
}

DbResult<void> PostgresDatabase::reset_statuses() { co_return co_await on_strand(pool_, reset_on(pool_)); }

DbResult<std::optional<ServerState>> PostgresDatabase::get_server(std::string server_id) {
    std::vector<PgParam> params{text_param(std::move(server_id))};
    co_return co_await on_strand(pool_, select_server_on(pool_, select_server_sql, std::move(params), Pick::Single));
}

DbResult<std::optional<ServerState>> PostgresDatabase::get_servers_by_hostname(std::string hostname,
                                                                               std::string uuid) {
    std::vector<PgParam> params{text_param(std::move(hostname)), text_param(std::move(uuid))};
    co_return co_await on_strand(pool_,
                                 select_server_on(pool_, select_by_hostname_sql, std::move(params), Pick::Newest));
}

DbResult<void> PostgresDatabase::update_servers(std::vector<ServerState> servers) {
    // Rows are kept as their eight column values; a row holding a value no
    // text column can take is left out here and reported, the rest go.
    std::vector<std::vector<std::optional<std::string>>> rows;
    rows.reserve(servers.size());
    for (const auto& s : servers) rows.push_back(batch_values(s));
    servers.clear();

    std::vector<pg_ops::RowFailure> refused;
    std::vector<std::size_t> sendable;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::optional<std::string> why;
        for (std::size_t c = 0; c < rows[i].size() && !why; ++c) {
            if (!rows[i][c]) continue;
            if (auto bad = unstorable_text(*rows[i][c])) why = std::string(batch_columns[c]) + " " + *bad;
        }
        if (why) {
            refused.push_back({i, std::move(*why)});
        } else {
            sendable.push_back(i);
        }
    }

    auto shared_rows = std::make_shared<const decltype(rows)>(std::move(rows));
    pg_ops::BatchParams params_for = [shared_rows](const std::vector<std::size_t>& indices) {
        std::vector<PgParam> params;
        for (std::size_t c = 0; c < std::size(batch_columns); ++c) {
            std::vector<std::optional<std::string>> column;
            column.reserve(indices.size());
            for (std::size_t i : indices) column.push_back((*shared_rows)[i][c]);
            params.push_back({pg_type::text_array, pg_text_array(column), true});
        }
        return params;
    };
    auto failed = co_await on_strand(pool_, pg_ops::run_batch(pool_, update_servers_sql, std::move(sendable),
                                                              std::move(params_for)));
    if (!failed) co_return failed.error();
    refused.insert(refused.end(), failed->begin(), failed->end());
    if (refused.empty()) co_return Result<void>();
    std::sort(refused.begin(), refused.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    co_return pg_ops::batch_error("update_servers", "records", shared_rows->size(), refused, [&](std::size_t i) {
        const auto& id = *(*shared_rows)[i][0];
        if (unstorable_text(id)) return fmt::format("record {}", i);
        return fmt::format("server_id \"{}\"", id);
    });
}

DbResult<std::vector<Relay>> PostgresDatabase::get_relays() { co_return co_await on_strand(pool_, relays_on(pool_)); }

}  // namespace kalvero_server
