// Relayed session data: each binary message of a connection in a relay mode
// is a chunk for the other side's outgoing queue.
#pragma once

#include "base/error.h"
#include "rendezvous/server.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kalvero_server {

enum class RelayDirection { to_client, to_server };

// Passes `chunk` of the relay `uuid` on toward `direction`; an error ends the
// sending connection.
boost::asio::awaitable<Result<void>> forward_relay_data(Server& server, std::string uuid, std::string label,
                                                        Chunk chunk, RelayDirection direction);

}  // namespace kalvero_server
