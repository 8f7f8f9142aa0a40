// The permissions worked out for a live connection, kept in Redis under its
// socket address ("addr_perms:<address>", made with cache_key) so that
// whichever instance answers that connection's peer can add them. The key has
// no time to live: it stays until the next write for the same address, until
// the permissions are cleared (an empty set deletes it) or until Redis is
// emptied at start-up.
//
// Arguments are taken by value, so a call owns them before it first
// suspends; no lock is held; of two writes for one address the later wins.
#pragma once

#include "store/database.h"
#include "store/redis_client.h"

#include <memory>

namespace kalvero_server {

// SET of the set as a JSON array, or DEL of the key for the empty set; fails
// with "Redis set connection permissions" over Redis's error.
DbResult<void> set_connection_permissions(std::shared_ptr<RedisClient> redis, SocketAddr addr,
                                          PermissionSet permissions);

// An address without a key has the empty set, and so has a stored value
// that is not a JSON array of strings; a failed GET is an error ("Redis get
// connection permission").
DbResult<PermissionSet> get_connection_permissions(std::shared_ptr<RedisClient> redis, SocketAddr addr);

}  // namespace kalvero_server
