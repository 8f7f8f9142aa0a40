// What every message handler of the dispatcher is given: the connection the
// message came on, borrowed for the time of one call.
#pragma once

#include "base/error.h"
#include "rendezvous/connection_mode.h"
#include "rendezvous/server.h"
#include "stream/tcp.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace kalvero_server {

struct MessageContext {
    std::shared_ptr<Server> server;
    // The connection's label when the message arrived: its id, or its address
    // text before the peer said who it is. Prefix of the handlers' log lines.
    std::string label;
    // A sending end of this connection's outgoing queue, for a relay state to keep.
    OutgoingSender sender;
    SocketAddr peer_addr;
    // Answers to this peer are written here directly, ahead of queued chunks.
    qrt_common::FramedStream& stream;
};

// A handler's result: the connection's next mode (`Rendezvois` to stay), or
// an error that ends the connection. Refusals the protocol knows are answered
// on the stream and are not errors.
using HandlerResult = boost::asio::awaitable<Result<ConnectionMode>>;

}  // namespace kalvero_server
