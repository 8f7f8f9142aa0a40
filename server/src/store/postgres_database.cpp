/*
 * Runs the server list, job queue and settings operations of PostgresDatabase against PostgreSQL.
 * A member passes a coroutine from the unnamed namespace to on_pool, which runs it on the pool's
 * strand; the coroutine takes a lease, sends one statement with bound parameters and returns the
 * rows or an error as a Result. get_option looks in option_cache_ first and decodes what it
 * fetches on a miss. The operations at the end return an error without touching the pool.
 */
#include "store/postgres_database.h"

#include "store/base64.h"
#include "store/peer_rows.h"
#include "store/pickle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

constexpr const char* select_servers_sql = "SELECT * FROM peers_server";
constexpr const char* select_option_sql = "SELECT key, value FROM constance_config WHERE key = $1";
// NOW() is fixed for the whole transaction, so created_at and execute_at are equal and a new job
// carries no delay.
constexpr const char* insert_job_sql =
    "INSERT INTO pgq_job (queue, status, task, args, priority, created_at, execute_at) "
    "VALUES('execute', 'pending', $1, $2, 0, NOW(), NOW())";

// A text result; Result<std::string> cannot take a bare string, since an
// Error could be made from it too.
Result<std::string> text_result(std::string text) {
    return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// T only selects the result type the caller must return; the error for get_statuses reads
// "get_statuses not implemented".
template <class T>
Result<T> not_implemented(const char* operation) {
    return Error(std::string(operation) + " not implemented");
}

// The shared_ptr is taken by value so that the coroutine frame keeps the pool alive across
// suspensions.
asio::awaitable<Result<std::vector<ServerState>>> load_servers_on(std::shared_ptr<PgPool> pool) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    const std::vector<PgParam> none;
    auto result = co_await (*lease)->query(select_servers_sql, none);
    if (!result) co_return result.error();
    std::vector<ServerState> servers;
    servers.reserve(static_cast<std::size_t>(result->rows()));
    for (int i = 0; i < result->rows(); ++i) {
        auto server = server_state_from_row(result->row(i));
        // One unreadable row fails the whole load, and the servers already converted are dropped,
        // so a caller never gets a partial list.
        if (!server) co_return server.error();
        servers.push_back(std::move(*server));
    }
    co_return servers;
}

// The stored value of a setting, or nothing when the row or its value is absent.
asio::awaitable<Result<std::optional<std::string>>> select_option_on(std::shared_ptr<PgPool> pool,
                                                                     std::string name) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    std::vector<PgParam> params{{pg_type::text, std::move(name)}};
    auto result = co_await (*lease)->query(select_option_sql, params);
    if (!result) co_return result.error();
    // No row is a success holding an empty optional, which get_option must tell apart from a
    // failed query.
    if (result->rows() == 0) co_return std::optional<std::string>();
    co_return result->row(0).nullable<std::string>("value");
}

// args must already be serialised JSON, since it is bound as a json parameter as it stands.
asio::awaitable<Result<void>> insert_job_on(std::shared_ptr<PgPool> pool, std::string task, std::string args) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    std::vector<PgParam> params{{pg_type::text, std::move(task)}, {pg_type::json, std::move(args)}};
    auto result = co_await (*lease)->query(insert_job_sql, params);
    if (!result) co_return result.error();
    co_return Result<void>();
}

}  // namespace

PostgresDatabase::PostgresDatabase(std::shared_ptr<PgPool> pool, const Options& options)
    : pool_(std::move(pool)), option_cache_(options.cache_ttl), location_cache_(options.cache_ttl) {}

Result<std::unique_ptr<PostgresDatabase>> PostgresDatabase::create_pool(const Options& options,
                                                                       const asio::any_io_executor& executor) {
    auto settings = make_pg_settings(options);
    if (!settings) return settings.error();
    // The settings are built first, so when both they and the pool size are bad, the settings
    // error is the one reported.
    if (options.db_pool_size == 0) {
        return Error("db_pool_size is 0: no connection could ever be taken").context("Pool error");
    }
    auto pool = std::make_shared<PgPool>(executor, std::move(*settings), options.db_pool_size);
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<PostgresDatabase>(new PostgresDatabase(std::move(pool), options));
}

// The work is lazy: nothing in it runs until co_spawn starts it on the strand, and the caller then
// resumes on its own executor. Being a template defined in a source file, it is not available for
// implicit instantiation elsewhere.
template <class T>
DbResult<T> PostgresDatabase::on_pool(asio::awaitable<Result<T>> work) {
    co_return co_await asio::co_spawn(pool_->strand(), std::move(work), asio::use_awaitable);
}

DbResult<std::vector<ServerState>> PostgresDatabase::load_servers() {
    co_return co_await on_pool(load_servers_on(pool_));
}

DbResult<void> PostgresDatabase::add_job(std::string task, std::string server_id, nlohmann::json payload) {
    // Members in this order; texts that are not UTF-8 are replaced, not refused.
    const auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    // Payload {"a":1} with server s1 gives {"payload":{"a":1},"server_id":"s1"}; the id goes
    // through the JSON serialiser too, so quotes in it are escaped.
    std::string args = "{\"payload\":" + text(payload) + ",\"server_id\":" + text(server_id) + "}";
    co_return co_await on_pool(insert_job_on(pool_, std::move(task), std::move(args)));
}

// A stored value is base64 around a pickle, so a pickled True comes back as the text "True". The
// default is used only for an absent value; a failed query or decode is returned as an error.
DbResult<std::string> PostgresDatabase::get_option(std::string name, std::string default_value) {
    std::string key = name;
    std::string fallback = default_value;
    if (auto hit = option_cache_.get(key)) co_return text_result(std::move(*hit));
    auto stored = co_await on_pool(select_option_on(pool_, key));
    if (!stored) co_return stored.error();
    if (!*stored) co_return text_result(std::move(fallback));  // defaults are not cached: the setting may appear
    auto bytes = decode_base64(**stored);
    if (!bytes) co_return std::move(bytes).error().context("Can't base64 decode");
    auto text = unpickle_to_text(*bytes);
    if (!text) co_return std::move(text).error().context("Can't unpickle");
    // Reached only after both decodings succeed, so a malformed value is fetched again and fails
    // again on the next call. The text is copied here because the return below moves it away.
    option_cache_.put(std::move(key), *text);
    co_return text_result(std::move(*text));
}

DbResult<void> PostgresDatabase::push_event(std::string task, std::string server_id,
                                            nlohmann::json payload) {
    co_return co_await add_job(task, server_id, std::move(payload));
}

// What follows lives in Redis only: the cached store answers it and never
// asks PostgreSQL.

DbResult<std::vector<qrt::PeerStatus>> PostgresDatabase::get_statuses(std::vector<std::string>) {
    co_return not_implemented<std::vector<qrt::PeerStatus>>("get_statuses");
}

// The error keeps callers from reading this as an empty optional, which would mean an unknown
// address.
DbResult<std::optional<std::string>> PostgresDatabase::get_server_id_by_addr(SocketAddr) {
    co_return not_implemented<std::optional<std::string>>("get_server_id_by_addr");
}

DbResult<void> PostgresDatabase::update_subscriptions(std::string, std::vector<std::string>, bool) {
    co_return not_implemented<void>("update_subscriptions");
}

DbResult<void> PostgresDatabase::notify_subscribers(std::string, SubscriptionAction) {
    co_return not_implemented<void>("notify_subscribers");
}

DbResult<PermissionSet> PostgresDatabase::get_connection_permissions(SocketAddr) {
    co_return not_implemented<PermissionSet>("get_connection_permissions");
}

// Fails rather than reporting success for permissions that were not stored.
DbResult<void> PostgresDatabase::set_connection_permissions(SocketAddr, PermissionSet) {
    co_return not_implemented<void>("set_connection_permissions");
}

}  // namespace kalvero_server
