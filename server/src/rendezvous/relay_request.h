// Relay requests: the relay state of a session and the two sides' attachment, and the target's answer
// to one.
#pragma once

#include "rendezvous/message_context.h"

#include "rendezvous.pb.h"

namespace kalvero_server {

HandlerResult handle_request_relay(MessageContext& ctx, const qrt::RequestRelay& message);

}  // namespace kalvero_server
