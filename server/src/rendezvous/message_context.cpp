#include "rendezvous/message_context.h"

#include "log_target.h"

namespace kalvero_server {

HandlerResult no_handler_yet(const MessageContext& ctx, std::string_view member) {
    qrt_common::logger("kalvero_server::server")->debug("{}: No handler for {} yet", ctx.label, member);
    co_return ConnectionMode::rendezvous();
}

}  // namespace kalvero_server
