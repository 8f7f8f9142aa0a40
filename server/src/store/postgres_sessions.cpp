// Sessions in peers_connection: a session's start and end, a session
// reported only after it ended, the traffic reports and the closing of every
// session of a peer whose connection dropped. The web application can ask
// for the starts and ends as jobs too (WRITE_SESSIONS_TO_SYSLOG).

#include "store/postgres_database.h"

#include "base/logging.h"
#include "base/socket_addr.h"
#include "store/pg_array.h"
#include "store/postgres_ops.h"

#include <fmt/format.h>

#include <algorithm>

namespace kalvero_server {

namespace asio = boost::asio;
using pg_ops::on_strand;
using pg_ops::text_param;

namespace {

constexpr const char* insert_connection_sql =
    "INSERT INTO peers_connection (uuid, client_id, server_id, user_id, punch_type, status_message, relay_id, "
    "traffic, created) VALUES($1, $2, $3, $4, $5, $6, $7, 0, NOW()) "
    "ON CONFLICT (uuid) DO UPDATE SET status_message = EXCLUDED.status_message, finished = NULL";

constexpr const char* insert_old_connection_sql =
    "INSERT INTO peers_connection (uuid, client_id, server_id, punch_type, status_message, traffic, created, "
    "finished) VALUES($1, $2, $3, $4, $5, 0, NOW() - '1 second'::interval * $6::bigint, NOW()) "
    "ON CONFLICT DO NOTHING";

constexpr const char* finish_connection_sql =
    "UPDATE peers_connection SET status_message = $1, finished = NOW() WHERE finished IS NULL and uuid = $2";

// The report's values arrive as three arrays unnested side by side: one
// statement whatever the report's size, and no uuid a peer sent is ever
// part of the statement's text.
constexpr const char* update_connections_sql =
    "UPDATE peers_connection AS p SET traffic = c.traffic, "
    "finished = CASE WHEN c.active THEN NULL ELSE COALESCE(p.finished, NOW()) END, "
    "status_message = CASE WHEN c.active THEN p.status_message ELSE 'OK' END "
    "FROM unnest($1::text[], $2::boolean[], $3::bigint[]) AS c(uuid, active, traffic) WHERE p.uuid = c.uuid";

constexpr const char* close_connections_sql =
    "WITH peers AS (SELECT server_id FROM peers_server WHERE addr = $1) "
    "UPDATE peers_connection c SET finished = NOW() FROM peers "
    "WHERE (c.server_id = peers.server_id OR c.client_id = peers.server_id) AND c.finished IS NULL";

std::string punch_type_name(qrt::PunchType type) { return qrt::PunchType_Name(type); }

asio::awaitable<Result<void>> statement_on(std::shared_ptr<PgPool> pool, std::string sql, std::vector<PgParam> params) {
    auto result = co_await pg_ops::run_one(std::move(pool), std::move(sql), std::move(params));
    if (!result) co_return result.error();
    co_return Result<void>();
}

// Logs once the connection is held, as the start of the session's work.
asio::awaitable<Result<void>> set_connection_on(std::shared_ptr<PgPool> pool, std::vector<PgParam> params) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    logger(db_log_target)->debug("Set connection {}: {}", *params[0].text, *params[5].text);
    auto result = co_await (*lease)->query(insert_connection_sql, params);
    if (!result) co_return result.error();
    co_return Result<void>();
}

// A session's start or end as a job, when the web application wants them.
// Never fails its caller: without the setting the event is dropped quietly,
// a failed insert is logged.
asio::awaitable<void> push_session_event(PostgresDatabase& store, std::string task, std::string server_id,
                                         std::string client_id, std::string status, std::string uuid) {
    auto enabled = co_await store.get_option("WRITE_SESSIONS_TO_SYSLOG", "False");
    if (!enabled || *enabled != "True") co_return;
    // The members' order, client_id, status, uuid, is also json's own.
    nlohmann::json event = nlohmann::json::object();
    event["client_id"] = std::move(client_id);
    event["status"] = std::move(status);
    event["uuid"] = std::move(uuid);
    auto added = co_await store.add_job(std::move(task), std::move(server_id), std::move(event));
    if (!added) logger(db_log_target)->error("Failed to push event: {}", added.error().text_with_causes());
}

}  // namespace

DbResult<void> PostgresDatabase::set_connection(std::string uuid, std::string client_id, std::string server_id,
                                                qrt::PunchType punch_type, std::string status_message,
                                                std::optional<std::string> relay,
                                                std::optional<std::int64_t> user_id) {
    std::vector<PgParam> params{
        text_param(uuid),
        text_param(client_id),
        text_param(server_id),
        {pg_type::int8, user_id ? std::optional<std::string>(std::to_string(*user_id)) : std::nullopt},
        text_param(punch_type_name(punch_type)),
        text_param(status_message),
        text_param(std::move(relay)),
    };
    auto stored = co_await on_strand(pool_, set_connection_on(pool_, std::move(params)));
    if (!stored) co_return stored.error();
    co_await push_session_event(*this, "session_status", std::move(server_id), std::move(client_id),
                                std::move(status_message), std::move(uuid));
    co_return Result<void>();
}

DbResult<void> PostgresDatabase::add_old_connection(std::string uuid, std::string client_id, std::string server_id,
                                                    qrt::PunchType punch_type, std::string status_message,
                                                    std::uint64_t duration) {
    std::vector<PgParam> params{
        text_param(std::move(uuid)),
        text_param(std::move(client_id)),
        text_param(std::move(server_id)),
        text_param(punch_type_name(punch_type)),
        text_param(std::move(status_message)),
        // Beyond the bigint range the database refuses it: out of range.
        {pg_type::int8, std::to_string(duration)},
    };
    co_return co_await on_strand(pool_, statement_on(pool_, insert_old_connection_sql, std::move(params)));
}

DbResult<void> PostgresDatabase::finish_connection(std::string uuid, std::string status_message,
                                                   std::string client_id, std::string server_id) {
    logger(db_log_target)->debug("Finish connection {}: {}", uuid, status_message);
    std::vector<PgParam> params{text_param(status_message), text_param(uuid)};
    auto stored = co_await on_strand(pool_, statement_on(pool_, finish_connection_sql, std::move(params)));
    if (!stored) co_return stored.error();
    co_await push_session_event(*this, "session_status", std::move(server_id), std::move(client_id),
                                std::move(status_message), std::move(uuid));
    co_return Result<void>();
}

DbResult<void> PostgresDatabase::update_connections(qrt::ConnectionsTraffic traffic) {
    struct Row {
        std::string uuid;
        bool active;
        std::int64_t traffic;
    };
    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(traffic.connections_size()));
    for (auto& c : *traffic.mutable_connections()) rows.push_back({std::move(*c.mutable_uuid()), c.active(), c.traffic()});
    traffic.Clear();

    logger(db_log_target)->trace("Update {} connections", rows.size());
    if (rows.empty()) co_return Result<void>();

    std::vector<pg_ops::RowFailure> refused;
    std::vector<std::size_t> sendable;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto bad = unstorable_text(rows[i].uuid)) {
            refused.push_back({i, "uuid " + *bad});
        } else {
            sendable.push_back(i);
        }
    }

    auto shared_rows = std::make_shared<const std::vector<Row>>(std::move(rows));
    pg_ops::BatchParams params_for = [shared_rows](const std::vector<std::size_t>& indices) {
        std::vector<std::optional<std::string>> uuids;
        std::vector<bool> active;
        std::vector<std::int64_t> bytes;
        for (std::size_t i : indices) {
            const Row& r = (*shared_rows)[i];
            uuids.emplace_back(r.uuid);
            active.push_back(r.active);
            bytes.push_back(r.traffic);
        }
        return std::vector<PgParam>{{pg_type::text_array, pg_text_array(uuids), true},
                                    {pg_type::bool_array, pg_bool_array(active), true},
                                    {pg_type::int8_array, pg_int8_array(bytes), true}};
    };
    auto failed = co_await on_strand(pool_, pg_ops::run_batch(pool_, update_connections_sql, std::move(sendable),
                                                              std::move(params_for)));
    if (!failed) co_return failed.error();
    refused.insert(refused.end(), failed->begin(), failed->end());
    if (refused.empty()) co_return Result<void>();
    std::sort(refused.begin(), refused.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    co_return pg_ops::batch_error("update_connections", "sessions", shared_rows->size(), refused,
                                  [&](std::size_t i) {
                                      const auto& uuid = (*shared_rows)[i].uuid;
                                      if (unstorable_text(uuid)) return fmt::format("session {}", i);
                                      return fmt::format("uuid \"{}\"", uuid);
                                  });
}

DbResult<void> PostgresDatabase::close_connections(qrt::ConnectionsClose close) {
    const std::string text = close.addr();
    std::string why;
    auto addr = parse_socket_addr(text, &why);
    if (!addr) co_return fail<void>(why.empty() ? "invalid socket address syntax" : why);
    if (auto offline = co_await set_status(*addr, "offline"); !offline) co_return offline.error();
    std::vector<PgParam> params{text_param(format_socket_addr(*addr))};
    co_return co_await on_strand(pool_, statement_on(pool_, close_connections_sql, std::move(params)));
}

}  // namespace kalvero_server
