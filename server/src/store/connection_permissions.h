// The permissions worked out for a live connection, kept in Redis under its
// socket address ("addr_perms:<address>") so that whichever instance answers
// that connection's peer can add them. The key has no time to live: it stays
// until the next write for the same address or until Redis is emptied at
// start-up.
//
// Arguments are taken by value, so a call owns them before it first
// suspends; no lock is held; of two writes for one address the later wins.
#pragma once

#include "store/database.h"
#include "store/redis_client.h"

#include <memory>

namespace kalvero_server {

// SET of the set as a JSON array; fails with "Redis set connection
// permissions" over Redis's error.
DbResult<void> set_connection_permissions(std::shared_ptr<RedisClient> redis, SocketAddr addr,
                                          PermissionSet permissions);

// An address that never had permissions stored is an error, like a failed
// GET ("Redis get connection permission"); a stored value that is not a JSON
// array of strings reads as the empty set.
DbResult<PermissionSet> get_connection_permissions(std::shared_ptr<RedisClient> redis, SocketAddr addr);

}  // namespace kalvero_server
