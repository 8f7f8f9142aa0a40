// Relayed session data: each binary message of a connection in a relay mode
// is a chunk for the other side's outgoing queue.
#pragma once

#include "base/error.h"
#include "rendezvous/server.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

namespace kalvero_server {

enum class RelayDirection { to_client, to_server };

// The most a relay holds for a client side that has not attached yet. Without
// a bound a controlled peer could make this process hold whatever it sends
// before (or instead of) the controlling peer showing up. A session that
// would pass it is given up: its stash is freed at once and the server side
// is told why.
inline constexpr std::size_t max_relay_stash_bytes = 4 * 1024 * 1024;

// What one stashed chunk costs against `max_relay_stash_bytes`.
inline std::size_t stash_cost(const Chunk& chunk) { return chunk.size() + sizeof(Chunk); }

// Passes `chunk` of the relay `uuid` on toward `direction`, waiting while the
// other side's queue is full: a fast side goes at the pace of the slow one.
// An error ends the sending connection.
boost::asio::awaitable<Result<void>> forward_relay_data(Server& server, std::string uuid, std::string label,
                                                        Chunk chunk, RelayDirection direction);

}  // namespace kalvero_server
