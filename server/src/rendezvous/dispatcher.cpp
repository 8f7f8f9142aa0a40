#include "rendezvous/dispatcher.h"

#include "debug.h"
#include "log_target.h"
#include "rendezvous/answer_path.h"
#include "rendezvous/certificates.h"
#include "rendezvous/message_context.h"
#include "rendezvous/message_limits.h"
#include "rendezvous/punch_hole.h"
#include "rendezvous/registration.h"
#include "rendezvous/relay_request.h"
#include "rendezvous/session_events.h"
#include "rendezvous/slave_login.h"
#include "wire/readable_text.h"
#include "wire/wire_codec.h"

#include <span>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

// The handler of each member a peer may send; the rest are answers and
// notices that only servers send, and are skipped.
HandlerResult dispatch(MessageContext& ctx, const qrt::RendezvousMessage& message) {
    using M = qrt::RendezvousMessage;
    switch (message.union_case()) {
        case M::kRegisterPeer: co_return co_await handle_register_peer(ctx, message.register_peer());
        case M::kPunchHoleRequest: co_return co_await handle_punch_hole_request(ctx, message.punch_hole_request());
        case M::kPunchHoleSent: co_return co_await handle_punch_hole_sent(ctx, message.punch_hole_sent());
        case M::kCertificateRequest: co_return co_await handle_certificate_request(ctx, message.certificate_request());
        case M::kRequestRelay: co_return co_await handle_request_relay(ctx, message.request_relay());
        case M::kRelayResponse: co_return co_await handle_relay_answer(ctx, message.relay_response());
        case M::kSessionStat: co_return co_await handle_session_stat(ctx, message.session_stat());
        case M::kPeersSubscribe: co_return co_await handle_peers_subscribe(ctx, message.peers_subscribe());
        case M::kSlaveServerLogin: co_return co_await handle_slave_server_login(ctx, message.slave_server_login());
        case M::kClientEvent: co_return co_await handle_client_event(ctx, message.client_event());
        case M::kLogEvent: co_return co_await handle_log_event(ctx, message.log_event());
        default: break;
    }
    // The readable text shows credentials only as MASKED or EMPTY.
    qrt_common::logger("kalvero_server::server")
        ->debug("{}: Message skipped: {}", ctx.label, qrt_common::readable_union_text(message));
    co_return ConnectionMode::rendezvous();
}

// A message over a limit goes no further: no handler, store or log line sees
// its texts. A peer that sends one is broken or hostile, and most members
// have no refusal to answer with, so the connection ends; only an id too long
// to name a peer is answered, as registration answers every such id.
HandlerResult refuse(MessageContext& ctx, const qrt::RendezvousMessage& message, const FieldOverLimit& over) {
    qrt_common::logger("kalvero_server::server")->warn("{}: Message refused: {}", ctx.label, over.text());
    if (message.has_register_peer() && over.field == "id") co_return co_await refuse_peer_id(ctx);
    co_return Error("message over a size limit: " + over.text());
}

}  // namespace

asio::awaitable<Result<ConnectionMode>> handle_message(std::shared_ptr<Server> server, std::string label,
                                                       OutgoingSender sender, SocketAddr peer_addr,
                                                       qrt_common::FramedStream& stream, Chunk frame) {
    auto message = qrt_common::decode<qrt::RendezvousMessage>(std::span<const std::uint8_t>(frame));
    if (!message) co_return Error(message.error().message());
    MessageContext ctx{std::move(server), std::move(label), std::move(sender), peer_addr, stream};
    if (auto over = find_field_over_limit(*message)) co_return co_await refuse(ctx, *message, *over);
    // Master keys, access tokens and slave keys show as MASKED in this text.
    if (ctx.server->options().trace >= 1) qrt_common::debug::log_message(ctx.label, *message);
    if (message->union_case() == qrt::RendezvousMessage::UNION_NOT_SET) co_return ConnectionMode::rendezvous();
    co_return co_await dispatch(ctx, *message);
}

}  // namespace kalvero_server
