// The store of a master instance: a Redis database shared by every instance
// of the installation, in front of the PostgreSQL store.
//
// Peer records live in Redis without expiry: "server:<id>" holds a record's
// JSON (or, for the `ttl` of the read-through caches, the empty string for a
// peer that neither Redis nor PostgreSQL knows), "addr:<socket address>" the
// id last written with that address (both keys made with cache_key), and
// the sorted set "server-updates" the ids whose record PostgreSQL has not yet
// received (score: milliseconds of the first change since the last flush).
// The status updater (store/status_updater.h) carries queued records into
// PostgreSQL in batches.
//
// Concurrency: any number of calls at once from any thread. The object keeps
// no lock and no copy of any record; every call takes its own handles to the
// Redis client and the backing store for as long as it runs, so the object
// may be dropped while calls are still under way. A record is read, changed
// and written back only while its key still holds what was read (a script
// compares and writes in one step); a writer that lost that race reads the
// newer record and applies its change again, so no writer undoes another's.
//
// Failures: every Redis error ends the call with an error whose text names
// the step ("Redis get key" ...); Redis is never bypassed and nothing is
// retried. Errors of the backing store are passed on unchanged.
#pragma once

#include "store/database.h"
#include "store/postgres_database.h"
#include "store/redis_client.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kalvero_server {

inline constexpr const char* cached_db_log_target = "kalvero_server::cached_database";

// Redis keys of the peer-state cache.
std::string server_key(std::string_view server_id);
std::string addr_key(const SocketAddr& addr);
inline constexpr const char* server_updates_key = "server-updates";

// The system clock in whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t epoch_millis_now();

// Held through a shared_ptr (operations that call the store back take it).
class CachedDatabase final : public Database, public std::enable_shared_from_this<CachedDatabase> {
public:
    // `db` is the PostgreSQL store of the pool that serves requests (any
    // store will do: tests put a double there); `ttl` is the life in seconds
    // of the read-through entries (the `cache_ttl` option).
    CachedDatabase(std::shared_ptr<Database> db, std::shared_ptr<RedisClient> connection, std::uint64_t ttl);

    // Writes `server` to "server:<id>" and its id to "addr:<addr>", whatever
    // the keys held.
    DbResult<void> cache_server(ServerState server);
    // Queues `server_id` for the status updater; an id already queued keeps
    // the time of its first change.
    DbResult<void> queue_server_update(std::string server_id);

    DbResult<void> update_server(ServerState server) override;
    DbResult<void> set_status(SocketAddr addr, std::string status) override;
    DbResult<void> set_master_key(std::string server_id, std::string master_key,
                                  std::string certificate) override;
    // Empties the Redis database of REDIS_URL (FLUSHDB: what other
    // databases of the same Redis server hold stays), then marks every peer
    // offline in PostgreSQL.
    DbResult<void> reset_statuses() override;
    DbResult<std::optional<ServerState>> get_server(std::string server_id) override;
    DbResult<std::optional<geolocate::GeoLocation>> get_server_location(SocketAddr addr) override;
    DbResult<std::optional<std::string>> get_server_id_by_addr(SocketAddr addr) override;

    DbResult<void> set_connection(std::string uuid, std::string client_id,
                                  std::string server_id, qrt::PunchType punch_type,
                                  std::string status_message, std::optional<std::string> relay,
                                  std::optional<std::int64_t> user_id) override;
    DbResult<void> add_old_connection(std::string uuid, std::string client_id,
                                      std::string server_id, qrt::PunchType punch_type,
                                      std::string status_message, std::uint64_t duration) override;
    DbResult<void> finish_connection(std::string uuid, std::string status_message,
                                     std::string client_id, std::string server_id) override;
    DbResult<void> update_connections(qrt::ConnectionsTraffic traffic) override;
    DbResult<void> close_connections(qrt::ConnectionsClose close) override;
    DbResult<std::string> get_option(std::string name, std::string default_value) override;
    DbResult<PermissionSet> get_permissions_for_server(std::string id) override;
    DbResult<PermissionSet> get_permissions_for_token(std::string token) override;
    DbResult<std::optional<std::int64_t>> get_user_for_token(std::string token) override;
    DbResult<PermissionSet> can_connect(std::string from_id, std::string to_id,
                                        std::string token) override;
    DbResult<std::vector<qrt::PeerStatus>> get_statuses(std::vector<std::string> ids) override;
    DbResult<std::vector<Relay>> get_relays() override;
    DbResult<void> push_event(std::string task, std::string server_id,
                              nlohmann::json payload) override;
    DbResult<bool> can_connect_to_group(std::string server_id, std::optional<std::int64_t> user_id,
                                        std::string client_id) override;
    DbResult<bool> is_allow_connect(std::string uuid, SocketAddr addr, std::string username,
                                    std::string hostname) override;
    DbResult<bool> is_allow_acl(std::string client_id, std::string server_id,
                                std::optional<std::int64_t> user_id, std::string conn_type) override;
    DbResult<std::optional<ServerState>> get_servers_by_hostname(std::string hostname,
                                                                 std::string uuid) override;
    DbResult<void> update_servers(std::vector<ServerState> servers) override;
    DbResult<void> update_subscriptions(std::string id, std::vector<std::string> ids,
                                        bool subscribe) override;
    DbResult<void> notify_subscribers(std::string id, SubscriptionAction action) override;
    DbResult<PermissionSet> get_connection_permissions(SocketAddr addr) override;
    DbResult<void> set_connection_permissions(SocketAddr addr, PermissionSet permissions) override;

    const std::shared_ptr<Database>& backing_store() const { return db_; }
    const std::shared_ptr<RedisClient>& connection() const { return connection_; }
    std::uint64_t ttl() const { return ttl_; }

private:
    // Constant after construction.
    const std::shared_ptr<Database> db_;
    const std::shared_ptr<RedisClient> connection_;
    const std::uint64_t ttl_;
};

// Called after each chunk of the preload with the records written so far and
// the total.
using PreloadProgress = std::function<void(std::size_t done, std::size_t total)>;

// Records per MSET of the preload.
inline constexpr std::size_t preload_chunk_records = 10000;

// Writes `servers` to their "server:" keys, preload_chunk_records per MSET
// (no "addr:" keys), reporting after each chunk. Fails with "Redis load
// cache" at the first MSET Redis refuses, or with a record's encoding error.
boost::asio::awaitable<Result<void>> cache_servers(std::shared_ptr<RedisClient> connection,
                                                   std::vector<ServerState> servers, PreloadProgress progress);

// The start-up preload: every peer row of `db` into the cache, with the
// "Loading servers from database...", "Saving N servers to cache" and
// "Cache updated" lines. The progress bar is the caller's.
boost::asio::awaitable<Result<void>> preload_servers(std::shared_ptr<PostgresDatabase> db,
                                                     std::shared_ptr<RedisClient> connection,
                                                     PreloadProgress progress);

}  // namespace kalvero_server
