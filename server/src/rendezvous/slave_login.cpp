#include "rendezvous/slave_login.h"

namespace kalvero_server {

HandlerResult handle_slave_server_login(MessageContext& ctx, const qrt::SlaveServerLogin& /*message*/) {
    co_return co_await no_handler_yet(ctx, "slave_server_login");
}

}  // namespace kalvero_server
