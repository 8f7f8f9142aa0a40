// The operations of the master instance's store that are answered through a
// Redis key shared by every instance of the installation, or handed straight
// to the PostgreSQL store.
//
// Read-through: GET the key; a value there is the answer (decoded from its
// JSON, the key's time to live untouched); no key asks `db`, writes its answer
// with SETEX `ttl` seconds and gives it back. A Redis failure is never
// bypassed: the operation fails with "Redis get cached call <call>" or "Redis
// set cached call <call>" over Redis's error, and nothing is retried. A value
// that does not decode fails with the JSON reader's text until it expires. An
// error of `db` comes back unchanged and is never cached. Keys are never
// invalidated: a change in the web application shows once its key expires.
// Keys are made with cache_key: the arguments below are escaped parts.
//
// Every function takes its arguments by value, so a call owns what it needs
// before it first suspends; the handles are shared, and each call keeps its
// copies until it ends. No function holds a lock; any number may run at
// once. `db` is the PostgreSQL store; `cached` is the caching store itself,
// whose get_server and set_status these operations go through.
#pragma once

#include "store/database.h"
#include "store/redis_client.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero_server {

// A permission set as the cache stores it: a compact JSON array of strings
// in the set's own order ("[]" when empty).
std::string permission_set_json(const PermissionSet& permissions);
// Reads an array of strings in any order; duplicates collapse.
Result<PermissionSet> parse_permission_set_json(std::string_view text);

// "option:<name>"; the default is not part of the key, so the first caller's
// answer serves every default until the key expires.
DbResult<std::string> cached_get_option(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                        std::uint64_t ttl, std::string name, std::string default_value);
// "server-perms:<id>"
DbResult<PermissionSet> cached_get_permissions_for_server(std::shared_ptr<RedisClient> redis,
                                                          std::shared_ptr<Database> db, std::uint64_t ttl,
                                                          std::string id);
// "token-perms:<token>"
DbResult<PermissionSet> cached_get_permissions_for_token(std::shared_ptr<RedisClient> redis,
                                                         std::shared_ptr<Database> db, std::uint64_t ttl,
                                                         std::string token);
// "user-token:<token>"; a token without a user is cached as null.
DbResult<std::optional<std::int64_t>> cached_get_user_for_token(std::shared_ptr<RedisClient> redis,
                                                                std::shared_ptr<Database> db, std::uint64_t ttl,
                                                                std::string token);
// "token-from-to-perms:<from_id>:<to_id>:<token>"
DbResult<PermissionSet> cached_can_connect(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                           std::uint64_t ttl, std::string from_id, std::string to_id,
                                           std::string token);
// "relays": one key for the whole installation.
DbResult<std::vector<Relay>> cached_get_relays(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                               std::uint64_t ttl);
// "can-connect-to-group:<server_id>:<user id, 0 when none>:<client_id>"
DbResult<bool> cached_can_connect_to_group(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                           std::uint64_t ttl, std::string server_id,
                                           std::optional<std::int64_t> user_id, std::string client_id);
// "allow-connect:<uuid>:<socket address>:<username>:<hostname>"; the port is
// part of the key.
DbResult<bool> cached_is_allow_connect(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                       std::uint64_t ttl, std::string uuid, SocketAddr addr, std::string username,
                                       std::string hostname);
// "location:<socket address>"; an address without a location is cached as null.
DbResult<std::optional<geolocate::GeoLocation>> cached_get_server_location(std::shared_ptr<RedisClient> redis,
                                                                           std::shared_ptr<Database> db,
                                                                           std::uint64_t ttl, SocketAddr addr);

// The status of each peer of `ids` that `cached` has a record of, in the
// order of `ids`, one lookup after another. A failed lookup leaves its ID out;
// the operation itself never fails.
DbResult<std::vector<qrt::PeerStatus>> cached_get_statuses(std::shared_ptr<Database> cached,
                                                           std::vector<std::string> ids);

// Marks the peer of `close.addr()` offline through `cached`, then finishes
// its sessions in `db`. Stops at the first failure: an address that does not
// parse changes nothing, and a failed status change leaves the sessions open,
// so a peer never has closed sessions but an online status.
DbResult<void> cached_close_connections(std::shared_ptr<Database> cached, std::shared_ptr<Database> db,
                                        qrt::ConnectionsClose close);

// Handed to `db` as they are; nothing touches Redis.
DbResult<void> cached_set_connection(std::shared_ptr<Database> db, std::string uuid, std::string client_id,
                                     std::string server_id, qrt::PunchType punch_type, std::string status_message,
                                     std::optional<std::string> relay, std::optional<std::int64_t> user_id);
DbResult<void> cached_add_old_connection(std::shared_ptr<Database> db, std::string uuid, std::string client_id,
                                         std::string server_id, qrt::PunchType punch_type,
                                         std::string status_message, std::uint64_t duration);
DbResult<void> cached_finish_connection(std::shared_ptr<Database> db, std::string uuid, std::string status_message,
                                        std::string client_id, std::string server_id);
DbResult<void> cached_update_connections(std::shared_ptr<Database> db, qrt::ConnectionsTraffic traffic);
DbResult<bool> cached_is_allow_acl(std::shared_ptr<Database> db, std::string client_id, std::string server_id,
                                   std::optional<std::int64_t> user_id, std::string conn_type);
DbResult<std::optional<ServerState>> cached_get_servers_by_hostname(std::shared_ptr<Database> db,
                                                                    std::string hostname, std::string uuid);
DbResult<void> cached_push_event(std::shared_ptr<Database> db, std::string task, std::string server_id,
                                 nlohmann::json payload);

// Nothing in the server writes peer batches through the caching store: the
// list is released and the call fails with "not implemented".
DbResult<void> cached_update_servers(std::vector<ServerState> servers);

}  // namespace kalvero_server
