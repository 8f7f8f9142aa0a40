#include "rendezvous/relay_request.h"

namespace kalvero_server {

HandlerResult handle_request_relay(MessageContext& ctx, const qrt::RequestRelay& /*message*/) {
    co_return co_await no_handler_yet(ctx, "request_relay");
}

HandlerResult handle_relay_response(MessageContext& ctx, const qrt::RelayResponse& /*message*/) {
    co_return co_await no_handler_yet(ctx, "relay_response");
}

}  // namespace kalvero_server
