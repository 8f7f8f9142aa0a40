// The dispatcher of the rendezvous protocol: decodes one message of a
// connection in mode `Rendezvois`, refuses it when a field is over its limit
// (message_limits.h), writes it to the trace log, and runs the handler of its
// member.
//
// It runs inside its connection's task, one message at a time; it keeps no
// state between calls and holds no lock while a handler waits.
#pragma once

#include "base/error.h"
#include "rendezvous/connection_mode.h"
#include "rendezvous/server.h"
#include "stream/tcp.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace kalvero_server {

// The connection's new mode (`Rendezvois` to keep it), or an error that ends
// the connection: an undecodable frame, a message over a limit, or a
// handler's failure. A message without a member, and the members that only
// servers send, are no error.
boost::asio::awaitable<Result<ConnectionMode>> handle_message(std::shared_ptr<Server> server, std::string label,
                                                              OutgoingSender sender, SocketAddr peer_addr,
                                                              qrt_common::FramedStream& stream, Chunk frame);

}  // namespace kalvero_server
