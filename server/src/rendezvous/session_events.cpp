#include "rendezvous/session_events.h"

namespace kalvero_server {

HandlerResult handle_session_stat(MessageContext& ctx, const qrt::SessionStat& /*message*/) {
    co_return co_await no_handler_yet(ctx, "session_stat");
}

HandlerResult handle_peers_subscribe(MessageContext& ctx, const qrt::PeersSubscribe& /*message*/) {
    co_return co_await no_handler_yet(ctx, "peers_subscribe");
}

HandlerResult handle_client_event(MessageContext& ctx, const qrt::ClientEvent& /*message*/) {
    co_return co_await no_handler_yet(ctx, "client_event");
}

HandlerResult handle_log_event(MessageContext& ctx, const qrt::LogEvent& /*message*/) {
    co_return co_await no_handler_yet(ctx, "log_event");
}

}  // namespace kalvero_server
