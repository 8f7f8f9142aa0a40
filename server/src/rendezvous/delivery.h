// Handing a message to the peer connection registered under an address.
//
// On this instance the message is encoded once and put on the connection's
// outgoing queue, waiting while the queue is full (the connection task's
// bounded writes bound that wait); the connection task writes it. Any task
// may deliver at any time; the registry lock is held only for the lookup.
#pragma once

#include "base/error.h"
#include "rendezvous/server.h"

#include "rendezvous.pb.h"

#include <boost/asio/awaitable.hpp>

namespace kalvero_server {

// Delivers `message` to the connection under `addr` here, or, when there is
// none, to the instance that holds it (published for every instance). A
// connection whose task has ended fails with "channel closed".
boost::asio::awaitable<Result<void>> send_to_addr(Server& server, SocketAddr addr,
                                                  const qrt::RendezvousMessage& message);

// The same on this instance only: an address not registered here is not an
// error and nothing is sent. What arrives from other instances comes this way,
// so it is never published again.
boost::asio::awaitable<Result<void>> send_local(Server& server, SocketAddr addr,
                                                const qrt::RendezvousMessage& message);

// Publishes `message` for the other instances. Called by send_to_addr only
// when the server has a publishing connection. A message larger than
// max_published_message_bytes (message_limits.h) is refused with an error.
boost::asio::awaitable<Result<void>> publish_relayed(Server& server, const qrt::RelayedRendezvousMessage& message);

}  // namespace kalvero_server
