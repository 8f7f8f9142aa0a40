// Punch-hole requests toward a target peer, and the target's answer to one.
#pragma once

#include "rendezvous/message_context.h"

#include "rendezvous.pb.h"

namespace kalvero_server {

HandlerResult handle_punch_hole_request(MessageContext& ctx, const qrt::PunchHoleRequest& message);
HandlerResult handle_punch_hole_sent(MessageContext& ctx, const qrt::PunchHoleSent& message);

}  // namespace kalvero_server
