// A slave server's login on this master: its key checked, the connection turned into the slave's link.
#pragma once

#include "rendezvous/message_context.h"

#include "rendezvous.pb.h"

namespace kalvero_server {

HandlerResult handle_slave_server_login(MessageContext& ctx, const qrt::SlaveServerLogin& message);

}  // namespace kalvero_server
