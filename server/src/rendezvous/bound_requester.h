// Which peer a connection's message may speak for. A peer id that a message
// names is only a claim; it counts where the sending connection is bound to
// it, and grants nothing elsewhere.
#pragma once

#include "base/error.h"
#include "rendezvous/server.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace kalvero_server {

// `claimed` when the connection at `sender` is bound to it: it registered as
// that peer, or the peer's stored record is online at the sender's IP
// address (a peer that keeps its registration open and asks from a second
// connection of its host). Nothing otherwise, and for an empty claim. The
// error is a failed store read.
boost::asio::awaitable<Result<std::optional<std::string>>> bound_requester(Server& server, SocketAddr sender,
                                                                           std::string claimed);

}  // namespace kalvero_server
