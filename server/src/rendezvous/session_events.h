// Session statistics, status subscriptions, and the events peers report.
#pragma once

#include "rendezvous/message_context.h"

#include "rendezvous.pb.h"

namespace kalvero_server {

HandlerResult handle_session_stat(MessageContext& ctx, const qrt::SessionStat& message);
HandlerResult handle_peers_subscribe(MessageContext& ctx, const qrt::PeersSubscribe& message);
HandlerResult handle_client_event(MessageContext& ctx, const qrt::ClientEvent& message);
HandlerResult handle_log_event(MessageContext& ctx, const qrt::LogEvent& message);

}  // namespace kalvero_server
