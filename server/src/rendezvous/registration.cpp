#include "rendezvous/registration.h"

namespace kalvero_server {

HandlerResult handle_register_peer(MessageContext& ctx, const qrt::RegisterPeer& /*message*/) {
    co_return co_await no_handler_yet(ctx, "register_peer");
}

}  // namespace kalvero_server
