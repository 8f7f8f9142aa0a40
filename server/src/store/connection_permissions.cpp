#include "store/connection_permissions.h"

#include "base/socket_addr.h"
#include "store/cache_keys.h"
#include "store/cached_reads.h"
#include "store/redis_command.h"

#include <string>
#include <utility>

namespace kalvero_server {

namespace {

std::string permissions_key(const SocketAddr& addr) { return cache_key("addr_perms", {format_socket_addr(addr)}); }

}  // namespace

DbResult<void> set_connection_permissions(std::shared_ptr<RedisClient> redis, SocketAddr addr,
                                          PermissionSet permissions) {
    // No key reads as the empty set, so an empty set leaves none behind:
    // every connection that ever ended would otherwise keep a key for good.
    RedisCommand write = permissions.empty()
                             ? RedisCommand{"DEL", permissions_key(addr)}
                             : RedisCommand{"SET", permissions_key(addr), permission_set_json(permissions)};
    auto reply = co_await redis->command(std::move(write));
    if (!reply) co_return std::move(reply).error().context("Redis set connection permissions");
    co_return Result<void>();
}

DbResult<PermissionSet> get_connection_permissions(std::shared_ptr<RedisClient> redis, SocketAddr addr) {
    RedisCommand get{"GET", permissions_key(addr)};
    auto reply = co_await redis->command(std::move(get));
    if (!reply) co_return std::move(reply).error().context("Redis get connection permission");
    auto text = reply->as_optional_string();
    if (!text) co_return std::move(text).error().context("Redis get connection permission");
    if (!*text) co_return PermissionSet{};
    auto permissions = parse_permission_set_json(**text);
    if (!permissions) co_return PermissionSet{};
    co_return std::move(*permissions);
}

}  // namespace kalvero_server
