#include "store/connection_permissions.h"

#include "base/socket_addr.h"
#include "store/cached_reads.h"
#include "store/redis_command.h"

#include <string>
#include <utility>

namespace kalvero_server {

namespace {

std::string permissions_key(const SocketAddr& addr) { return "addr_perms:" + format_socket_addr(addr); }

}  // namespace

DbResult<void> set_connection_permissions(std::shared_ptr<RedisClient> redis, SocketAddr addr,
                                          PermissionSet permissions) {
    RedisCommand set{"SET", permissions_key(addr), permission_set_json(permissions)};
    auto reply = co_await redis->command(std::move(set));
    if (!reply) co_return std::move(reply).error().context("Redis set connection permissions");
    co_return Result<void>();
}

DbResult<PermissionSet> get_connection_permissions(std::shared_ptr<RedisClient> redis, SocketAddr addr) {
    RedisCommand get{"GET", permissions_key(addr)};
    auto reply = co_await redis->command(std::move(get));
    if (!reply) co_return std::move(reply).error().context("Redis get connection permission");
    // A nil reply (no key) is no text, and fails here like a lost connection.
    auto text = reply->as_string();
    if (!text) co_return std::move(text).error().context("Redis get connection permission");
    auto permissions = parse_permission_set_json(*text);
    if (!permissions) co_return PermissionSet{};
    co_return std::move(*permissions);
}

}  // namespace kalvero_server
