#include "store/cached_database.h"

#include "store/cache_keys.h"
#include "store/cached_reads.h"
#include "store/connection_permissions.h"
#include "store/subscriptions.h"

#include "base/socket_addr.h"
#include "log_target.h"

#include <chrono>
#include <utility>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return qrt_common::logger(cached_db_log_target); }

// What an operation holds while it runs: its own handles, so that nothing of
// the CachedDatabase object is borrowed across a suspension.
struct Handles {
    std::shared_ptr<Database> db;
    std::shared_ptr<RedisClient> redis;
    std::uint64_t ttl = 0;
};

// One command whose failure, error reply included, becomes `context`
// wrapping the cause.
asio::awaitable<Result<RedisReply>> send(std::shared_ptr<RedisClient> redis, RedisCommand command,
                                         const char* context) {
    auto reply = co_await redis->command(std::move(command));
    if (!reply) co_return std::move(reply.error()).context(context);
    co_return reply;
}

constexpr const char* record_write_context = "Redis set server prefix key";

// Each lost race means that another writer finished a write of the same
// record between our read and our write. More in a row than this means the
// record is being rewritten in a loop; the caller is told rather than kept
// spinning.
constexpr int record_write_attempts = 5;

Error lost_every_race() {
    return Error("the record changed between each read and write").context(record_write_context);
}

// Writes a peer's record and the address key naming it, and queues the id
// for the status updater when ARGV[4] is not empty, all only while the
// record key still holds what the writer read: ARGV[1] is "=" and that value,
// or "!" for no record (no key, or the empty marker of an unknown id).
// KEYS: the record key, the address key, the queue; ARGV[2] is the record's
// JSON, ARGV[3] its id, ARGV[4] the queue score. Answers 1 when it wrote and
// 0 when another writer came first.
constexpr const char* write_if_unchanged_script = R"lua(
local now = redis.call('GET', KEYS[1])
local same
if now and now ~= '' then same = (ARGV[1] == '=' .. now) else same = (ARGV[1] == '!') end
if not same then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('SET', KEYS[2], ARGV[3])
if ARGV[4] ~= '' then redis.call('ZADD', KEYS[3], 'NX', ARGV[4], ARGV[3]) end
return 1
)lua";

// A record as read from the cache, with the exact text its key held (none:
// no key or the empty marker), which a write compares against.
struct Snapshot {
    std::optional<ServerState> record;
    std::optional<std::string> value;
};

// `server` written over `seen` (queued when `queue`); the JSON written, or
// none when the key no longer held `seen`.
asio::awaitable<Result<std::optional<std::string>>> write_if_unchanged(std::shared_ptr<RedisClient> redis,
                                                                       std::optional<std::string> seen,
                                                                       ServerState server, bool queue) {
    if (log()->should_log(spdlog::level::trace)) {
        log()->trace("{}: Save cache: {}", server.id, server.fmt_debug());
    }
    auto json = serialize_server_state(server);
    if (!json) co_return json.error();
    RedisCommand eval{"EVAL",
                      write_if_unchanged_script,
                      "3",
                      server_key(server.id),
                      addr_key(server.addr),
                      server_updates_key,
                      seen ? "=" + *seen : "!",
                      *json,
                      server.id,
                      queue ? std::to_string(epoch_millis_now()) : std::string()};
    auto reply = co_await send(std::move(redis), std::move(eval), record_write_context);
    if (!reply) co_return reply.error();
    auto written = reply->as_integer();
    if (!written) co_return std::move(written.error()).context(record_write_context);
    if (*written != 1) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(*json));
}

asio::awaitable<Result<void>> cache_server_op(std::shared_ptr<RedisClient> redis, ServerState server) {
    if (log()->should_log(spdlog::level::trace)) {
        log()->trace("{}: Save cache: {}", server.id, server.fmt_debug());
    }
    auto json = serialize_server_state(server);
    if (!json) co_return json.error();
    RedisCommand set_record{"SET", server_key(server.id), std::move(*json)};
    auto record = co_await send(redis, std::move(set_record), record_write_context);
    if (!record) co_return record.error();
    RedisCommand set_addr{"SET", addr_key(server.addr), server.id};
    auto addr = co_await send(redis, std::move(set_addr), record_write_context);
    if (!addr) co_return addr.error();
    co_return Result<void>();
}

asio::awaitable<Result<void>> queue_update_op(std::shared_ptr<RedisClient> redis, std::string server_id) {
    RedisCommand zadd{"ZADD", server_updates_key, "NX", std::to_string(epoch_millis_now()), std::move(server_id)};
    auto reply = co_await send(std::move(redis), std::move(zadd), "Redis notify");
    if (!reply) co_return reply.error();
    co_return Result<void>();
}

// The record of `server_id`: from its key, or from the backing store on a
// miss, after which the key holds it. The fill is written only while the key
// holds no record, so that a stale row never replaces what a registration
// wrote meanwhile; after such a lost race the key is read again. An id
// nobody knows is remembered with the empty marker for the time to live
// (none with a time to live of 0).
asio::awaitable<Result<Snapshot>> read_record(Handles h, std::string server_id) {
    const bool trace = log()->should_log(spdlog::level::trace);
    for (int attempt = 0; attempt < record_write_attempts; ++attempt) {
        RedisCommand get{"GET", server_key(server_id)};
        auto reply = co_await send(h.redis, std::move(get), "Redis get key");
        if (!reply) co_return reply.error();
        auto value = reply->as_optional_string();
        if (!value) co_return std::move(value.error()).context("Redis get key");

        if (*value) {
            if ((*value)->empty()) {
                if (trace) log()->trace("{}: Hit cache: None", server_id);
                co_return Snapshot{};
            }
            auto record = ServerState::deserialize(**value);
            if (!record) co_return record.error();
            if (trace) log()->trace("{}: Hit cache: {}", server_id, record->fmt_debug());
            co_return Snapshot{std::move(*record), std::move(*value)};
        }

        auto row = co_await h.db->get_server(server_id);
        if (!row) co_return row.error();
        if (*row) {
            if (trace) log()->trace("{}: Miss cache: {}", server_id, (*row)->fmt_debug());
            auto filled = co_await write_if_unchanged(h.redis, std::nullopt, **row, false);
            if (!filled) co_return filled.error();
            if (*filled) co_return Snapshot{std::move(*row), std::move(*filled)};
            continue;
        }
        if (trace) log()->trace("{}: Miss cache: None", server_id);
        if (h.ttl == 0) co_return Snapshot{};
        // Remembered as unknown for a while, so that repeated lookups stay
        // away from PostgreSQL without leaving a key per id ever asked for.
        RedisCommand mark{"SET", server_key(server_id), "", "EX", std::to_string(h.ttl), "NX"};
        auto marked = co_await send(h.redis, std::move(mark), "Redis set key on miss");
        if (!marked) co_return marked.error();
        co_return Snapshot{};
    }
    co_return lost_every_race();
}

// Writes `change` of the record read as `seen`, and again of a fresh read
// each time another writer came between the read and the write. `change`
// gives the record to write, or none to leave the cache as it is.
template <class Change>
asio::awaitable<Result<void>> rewrite_record(Handles h, std::string server_id, Snapshot seen, bool queue,
                                             Change change) {
    for (int attempt = 1;; ++attempt) {
        std::optional<ServerState> next = change(std::move(seen.record));
        if (!next) co_return Result<void>();
        auto written = co_await write_if_unchanged(h.redis, std::move(seen.value), std::move(*next), queue);
        if (!written) co_return written.error();
        if (*written) co_return Result<void>();
        if (attempt == record_write_attempts) co_return lost_every_race();
        auto again = co_await read_record(h, server_id);
        if (!again) co_return again.error();
        seen = std::move(*again);
    }
}

asio::awaitable<Result<std::optional<ServerState>>> get_server_op(Handles h, std::string server_id) {
    auto seen = co_await read_record(std::move(h), std::move(server_id));
    if (!seen) co_return seen.error();
    co_return std::move(seen->record);
}

asio::awaitable<Result<std::optional<std::string>>> get_server_id_by_addr_op(std::shared_ptr<RedisClient> redis,
                                                                             SocketAddr addr) {
    RedisCommand get{"GET", addr_key(addr)};
    auto reply = co_await redis->command(std::move(get));
    if (!reply) co_return reply.error();
    co_return reply->as_optional_string();
}

asio::awaitable<Result<void>> update_server_op(Handles h, ServerState server) {
    auto seen = co_await read_record(h, server.id);
    if (!seen) co_return seen.error();
    if (!seen->record) {
        // A peer new to the installation: its row (default group, first
        // location) is made now; the cache then holds the caller's record,
        // with the tier the row was given.
        auto stored = co_await h.db->update_server(server);
        if (!stored) co_return stored.error();
    }
    std::string id = server.id;
    auto merge = [server = std::move(server)](std::optional<ServerState> cached) -> std::optional<ServerState> {
        ServerState record = server;
        if (!cached) {
            record.free_tier = first_row_free_tier;
            return record;
        }
        // What registration does not report is the cache's to keep.
        record.secret = std::move(cached->secret);
        record.created = cached->created;
        record.free_tier = cached->free_tier;
        record.has_certifiate = cached->has_certifiate;
        return record;
    };
    co_return co_await rewrite_record(h, std::move(id), std::move(*seen), true, std::move(merge));
}

asio::awaitable<Result<void>> set_status_op(Handles h, SocketAddr addr, std::string status) {
    auto stored = co_await h.db->set_status(addr, status);
    if (!stored) co_return stored.error();
    auto id = co_await get_server_id_by_addr_op(h.redis, addr);
    if (!id) co_return id.error();
    if (!*id) co_return Result<void>();
    auto seen = co_await read_record(h, **id);
    if (!seen) co_return seen.error();
    auto change = [addr, status = std::move(status)](std::optional<ServerState> record) -> std::optional<ServerState> {
        if (!record) {
            log()->warn("Server not found by address: {}", format_socket_addr(addr));
            return std::nullopt;
        }
        // "addr:" keys are never removed, so an address may still name a
        // peer that has registered again from elsewhere; the end of its old
        // connection must not turn its live record offline.
        if (record->addr != addr) {
            log()->debug("{}: status {} of {} ignored, the peer is at {}", record->id, status,
                         format_socket_addr(addr), format_socket_addr(record->addr));
            return std::nullopt;
        }
        record->status = status;
        return record;
    };
    co_return co_await rewrite_record(h, std::move(**id), std::move(*seen), true, std::move(change));
}

asio::awaitable<Result<void>> set_master_key_op(Handles h, std::string server_id, std::string master_key,
                                                std::string certificate) {
    log()->debug("{}: Setting master key and cert", server_id);
    auto seen = co_await read_record(h, server_id);
    if (!seen) co_return seen.error();
    auto change = [master_key, has_certificate = !certificate.empty()](
                      std::optional<ServerState> record) -> std::optional<ServerState> {
        if (!record) return std::nullopt;
        record->secret = master_key;
        record->has_certifiate = has_certificate;
        return record;
    };
    // The id is not queued: the store gets the key from this call itself.
    auto written = co_await rewrite_record(h, server_id, std::move(*seen), false, std::move(change));
    if (!written) co_return written.error();
    co_return co_await h.db->set_master_key(std::move(server_id), std::move(master_key), std::move(certificate));
}

asio::awaitable<Result<void>> reset_statuses_op(Handles h) {
    log()->debug("Resetting statuses");
    RedisCommand flush{"FLUSHDB"};
    auto flushed = co_await send(h.redis, std::move(flush), "Redis purge");
    if (!flushed) co_return flushed.error();
    co_return co_await h.db->reset_statuses();
}

asio::awaitable<Result<void>> cache_servers_op(std::shared_ptr<RedisClient> redis, std::vector<ServerState> servers,
                                               PreloadProgress progress) {
    const std::size_t total = servers.size();
    for (std::size_t start = 0; start < total; start += preload_chunk_records) {
        const std::size_t end = std::min(total, start + preload_chunk_records);
        RedisCommand mset{"MSET"};
        mset.reserve(1 + 2 * (end - start));
        for (std::size_t i = start; i < end; ++i) {
            auto json = serialize_server_state(servers[i]);
            if (!json) co_return json.error();
            mset.push_back(server_key(servers[i].id));
            mset.push_back(std::move(*json));
        }
        auto reply = co_await send(redis, std::move(mset), "Redis load cache");
        if (!reply) co_return reply.error();
        if (progress) progress(end, total);
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> preload_servers_op(std::shared_ptr<PostgresDatabase> db,
                                                 std::shared_ptr<RedisClient> redis, PreloadProgress progress) {
    log()->info("Loading servers from database...");
    auto servers = co_await db->load_servers();
    if (!servers) co_return servers.error();
    log()->info("Saving {} servers to cache", servers->size());
    auto saved = co_await cache_servers_op(std::move(redis), std::move(*servers), std::move(progress));
    if (!saved) co_return saved.error();
    log()->info("Cache updated");
    co_return Result<void>();
}

// Runs `work`, an operation of `db`, keeping `db` alive until it ends.
template <class T>
asio::awaitable<Result<T>> holding(std::shared_ptr<Database> db, DbResult<T> work) {
    auto result = co_await std::move(work);
    db.reset();
    co_return result;
}

}  // namespace

std::string server_key(std::string_view server_id) { return cache_key("server", {server_id}); }

std::string addr_key(const SocketAddr& addr) { return cache_key("addr", {format_socket_addr(addr)}); }

std::uint64_t epoch_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

CachedDatabase::CachedDatabase(std::shared_ptr<Database> db, std::shared_ptr<RedisClient> connection,
                               std::uint64_t ttl)
    : db_(std::move(db)), connection_(std::move(connection)), ttl_(ttl) {}

DbResult<void> CachedDatabase::cache_server(ServerState server) {
    return cache_server_op(connection_, std::move(server));
}

DbResult<void> CachedDatabase::queue_server_update(std::string server_id) {
    return queue_update_op(connection_, std::move(server_id));
}

DbResult<void> CachedDatabase::update_server(ServerState server) {
    return update_server_op({db_, connection_, ttl_}, std::move(server));
}

DbResult<void> CachedDatabase::set_status(SocketAddr addr, std::string status) {
    return set_status_op({db_, connection_, ttl_}, addr, std::move(status));
}

DbResult<void> CachedDatabase::set_master_key(std::string server_id, std::string master_key,
                                              std::string certificate) {
    return set_master_key_op({db_, connection_, ttl_}, std::move(server_id), std::move(master_key),
                             std::move(certificate));
}

DbResult<void> CachedDatabase::reset_statuses() { return reset_statuses_op({db_, connection_, ttl_}); }

DbResult<std::optional<ServerState>> CachedDatabase::get_server(std::string server_id) {
    return get_server_op({db_, connection_, ttl_}, std::move(server_id));
}

DbResult<std::optional<geolocate::GeoLocation>> CachedDatabase::get_server_location(SocketAddr addr) {
    return cached_get_server_location(connection_, db_, ttl_, addr);
}

DbResult<std::optional<std::string>> CachedDatabase::get_server_id_by_addr(SocketAddr addr) {
    return get_server_id_by_addr_op(connection_, addr);
}

asio::awaitable<Result<void>> cache_servers(std::shared_ptr<RedisClient> connection, std::vector<ServerState> servers,
                                            PreloadProgress progress) {
    return cache_servers_op(std::move(connection), std::move(servers), std::move(progress));
}

asio::awaitable<Result<void>> preload_servers(std::shared_ptr<PostgresDatabase> db,
                                              std::shared_ptr<RedisClient> connection, PreloadProgress progress) {
    return preload_servers_op(std::move(db), std::move(connection), std::move(progress));
}

// Read-through caches over the PostgreSQL store, pass-throughs to it, and
// what lives in Redis alone (subscriptions, connection permissions).

DbResult<void> CachedDatabase::set_connection(std::string uuid, std::string client_id, std::string server_id,
                                              qrt::PunchType punch_type, std::string status_message,
                                              std::optional<std::string> relay,
                                              std::optional<std::int64_t> user_id) {
    return cached_set_connection(db_, std::move(uuid), std::move(client_id), std::move(server_id), punch_type,
                                 std::move(status_message), std::move(relay), user_id);
}

DbResult<void> CachedDatabase::add_old_connection(std::string uuid, std::string client_id, std::string server_id,
                                                  qrt::PunchType punch_type, std::string status_message,
                                                  std::uint64_t duration) {
    return cached_add_old_connection(db_, std::move(uuid), std::move(client_id), std::move(server_id), punch_type,
                                     std::move(status_message), duration);
}

DbResult<void> CachedDatabase::finish_connection(std::string uuid, std::string status_message,
                                                 std::string client_id, std::string server_id) {
    return cached_finish_connection(db_, std::move(uuid), std::move(status_message), std::move(client_id),
                                    std::move(server_id));
}

DbResult<void> CachedDatabase::update_connections(qrt::ConnectionsTraffic traffic) {
    return cached_update_connections(db_, std::move(traffic));
}

DbResult<void> CachedDatabase::close_connections(qrt::ConnectionsClose close) {
    return cached_close_connections(shared_from_this(), db_, std::move(close));
}

DbResult<std::string> CachedDatabase::get_option(std::string name, std::string default_value) {
    return cached_get_option(connection_, db_, ttl_, std::move(name), std::move(default_value));
}

DbResult<PermissionSet> CachedDatabase::get_permissions_for_server(std::string id) {
    return cached_get_permissions_for_server(connection_, db_, ttl_, std::move(id));
}

DbResult<PermissionSet> CachedDatabase::get_permissions_for_token(std::string token) {
    return cached_get_permissions_for_token(connection_, db_, ttl_, std::move(token));
}

DbResult<std::optional<std::int64_t>> CachedDatabase::get_user_for_token(std::string token) {
    return cached_get_user_for_token(connection_, db_, ttl_, std::move(token));
}

DbResult<PermissionSet> CachedDatabase::can_connect(std::string from_id, std::string to_id, std::string token) {
    return cached_can_connect(connection_, db_, ttl_, std::move(from_id), std::move(to_id), std::move(token));
}

DbResult<std::vector<qrt::PeerStatus>> CachedDatabase::get_statuses(std::vector<std::string> ids) {
    return cached_get_statuses(shared_from_this(), std::move(ids));
}

DbResult<std::vector<Relay>> CachedDatabase::get_relays() { return cached_get_relays(connection_, db_, ttl_); }

DbResult<void> CachedDatabase::push_event(std::string task, std::string server_id, nlohmann::json payload) {
    return cached_push_event(db_, std::move(task), std::move(server_id), std::move(payload));
}

DbResult<bool> CachedDatabase::can_connect_to_group(std::string server_id, std::optional<std::int64_t> user_id,
                                                    std::string client_id) {
    return cached_can_connect_to_group(connection_, db_, ttl_, std::move(server_id), user_id, std::move(client_id));
}

DbResult<bool> CachedDatabase::is_allow_connect(std::string uuid, SocketAddr addr, std::string username,
                                                std::string hostname) {
    return cached_is_allow_connect(connection_, db_, ttl_, std::move(uuid), addr, std::move(username),
                                   std::move(hostname));
}

DbResult<bool> CachedDatabase::is_allow_acl(std::string client_id, std::string server_id,
                                            std::optional<std::int64_t> user_id, std::string conn_type) {
    return cached_is_allow_acl(db_, std::move(client_id), std::move(server_id), user_id, std::move(conn_type));
}

DbResult<std::optional<ServerState>> CachedDatabase::get_servers_by_hostname(std::string hostname,
                                                                             std::string uuid) {
    return cached_get_servers_by_hostname(db_, std::move(hostname), std::move(uuid));
}

DbResult<void> CachedDatabase::update_servers(std::vector<ServerState> servers) {
    return cached_update_servers(std::move(servers));
}

DbResult<void> CachedDatabase::update_subscriptions(std::string id, std::vector<std::string> ids, bool subscribe) {
    return kalvero_server::update_subscriptions(connection_, std::move(id), std::move(ids), subscribe);
}

DbResult<void> CachedDatabase::notify_subscribers(std::string id, SubscriptionAction action) {
    return kalvero_server::notify_subscribers(connection_, std::move(id), action);
}

DbResult<PermissionSet> CachedDatabase::get_connection_permissions(SocketAddr addr) {
    return kalvero_server::get_connection_permissions(connection_, addr);
}

DbResult<void> CachedDatabase::set_connection_permissions(SocketAddr addr, PermissionSet permissions) {
    return kalvero_server::set_connection_permissions(connection_, addr, std::move(permissions));
}

}  // namespace kalvero_server
