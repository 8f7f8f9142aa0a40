#include "rendezvous/punch_hole.h"

namespace kalvero_server {

HandlerResult handle_punch_hole_request(MessageContext& ctx, const qrt::PunchHoleRequest& /*message*/) {
    co_return co_await no_handler_yet(ctx, "punch_hole_request");
}

HandlerResult handle_punch_hole_sent(MessageContext& ctx, const qrt::PunchHoleSent& /*message*/) {
    co_return co_await no_handler_yet(ctx, "punch_hole_sent");
}

}  // namespace kalvero_server
