// A peer's registration: identity checks, the ID policy, the stored record and the answer with its
// permissions.
#pragma once

#include "rendezvous/message_context.h"

#include "rendezvous.pb.h"

namespace kalvero_server {

HandlerResult handle_register_peer(MessageContext& ctx, const qrt::RegisterPeer& message);

}  // namespace kalvero_server
