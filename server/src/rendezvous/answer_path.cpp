#include "rendezvous/answer_path.h"

#include "base/socket_addr.h"
#include "log_target.h"
#include "rendezvous/delivery.h"
#include "rendezvous/expected_answers.h"
#include "rendezvous/relay_choice.h"
#include "store/database.h"

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }

void add_permissions(google::protobuf::RepeatedPtrField<std::string>& field, const PermissionSet& permissions) {
    for (const auto& name : permissions) field.Add(std::string(name));
}

// The secret of the peer registered as `answering_id`, when the requester
// may log in with it; empty otherwise, and when that peer has no record.
asio::awaitable<std::string> master_key_for(Server& server, const PermissionSet& permissions,
                                            std::string answering_id) {
    if (!permissions.contains(master_key_permission)) co_return std::string();
    auto state = co_await server.database().get_server(std::move(answering_id));
    if (!state || !*state) co_return std::string();
    server_log()->debug("Send secret: ");
    co_return (*state)->secret;
}

qrt::RendezvousMessage punch_hole_answer(const TargetAnswer& answer, const SocketAddr& requester,
                                         std::string master_key, const PermissionSet& permissions) {
    qrt::RendezvousMessage message;
    auto* response = message.mutable_punch_hole_response();
    response->set_server_public_addr(answer.first);
    response->set_server_local_addr(answer.second);
    response->set_client_public_addr(format_socket_addr(requester));
    response->set_master_key(std::move(master_key));
    add_permissions(*response->mutable_permissions(), permissions);
    response->set_server_version(answer.server_version);
    return message;
}

qrt::RendezvousMessage relay_answer(const TargetAnswer& answer, std::string relay_server, std::string master_key,
                                    const PermissionSet& permissions) {
    qrt::RendezvousMessage message;
    auto* response = message.mutable_relay_response();
    response->set_uuid(answer.second);
    response->set_relay_server(std::move(relay_server));
    response->set_master_key(std::move(master_key));
    add_permissions(*response->mutable_permissions(), permissions);
    response->set_server_version(answer.server_version);
    return message;
}

qrt::RendezvousMessage relay_refusal(const TargetAnswer& answer, std::string reason) {
    qrt::RendezvousMessage message;
    auto* response = message.mutable_relay_response();
    response->set_uuid(answer.second);
    response->set_refuse_reason(std::move(reason));
    return message;
}

}  // namespace

asio::awaitable<Result<void>> forward_response(Server& server, TargetAnswer answer, SocketAddr requester,
                                               std::string answering_id) {
    // An unreadable set is no set: the requester then gets neither
    // permissions nor a master key.
    auto stored = co_await server.database().get_connection_permissions(requester);
    const PermissionSet permissions = stored ? std::move(*stored) : PermissionSet{};
    server_log()->debug("Send handshake response permissions: {}", permission_set_text(permissions));
    std::string master_key = co_await master_key_for(server, permissions, answering_id);

    if (answer.kind == AnswerKind::PunchHole) {
        co_return co_await send_to_addr(server, requester,
                                        punch_hole_answer(answer, requester, std::move(master_key), permissions));
    }
    auto choice = co_await choose_relay(server, requester);
    if (!choice) co_return choice.error();
    if (!*choice) {
        // This server is to be the relay but the requester is connected to
        // another instance, which alone knows the host it used. The target's
        // connection did nothing wrong and stays; the requester is told.
        server_log()->warn("{}: No relay for {}: Connection not found", answering_id, format_socket_addr(requester));
        co_return co_await send_to_addr(server, requester, relay_refusal(answer, "Connection not found"));
    }
    // Only this server itself is named as seen by the requester; any other
    // relay is the one the target confirmed, and this choice only advanced
    // the round-robin order.
    std::string relay_server = (*choice)->is_public ? std::move((*choice)->host) : answer.first;
    server_log()->debug("{}: RELAY forward back: {} public: {}", answering_id, relay_server, (*choice)->is_public);
    co_return co_await send_to_addr(server, requester,
                                    relay_answer(answer, std::move(relay_server), std::move(master_key), permissions));
}

HandlerResult handle_target_answer(MessageContext& ctx, TargetAnswer answer, const std::string& requester_addr) {
    auto answering_id = ctx.server->registered_id(ctx.peer_addr);
    if (!answering_id) {
        server_log()->warn("{}: Answer dropped: the connection is not registered under an id", ctx.label);
        co_return ConnectionMode::rendezvous();
    }
    std::string why;
    auto requester = parse_socket_addr(requester_addr, &why);
    if (!requester) co_return Error(why.empty() ? "invalid socket address syntax" : why);
    if (!ctx.server->expected_answers().expected(ctx.peer_addr, *requester, ExpectedAnswers::Clock::now())) {
        server_log()->warn("{}: Answer dropped: {} asked this connection nothing", ctx.label,
                           format_socket_addr(*requester));
        co_return ConnectionMode::rendezvous();
    }
    auto forwarded = co_await forward_response(*ctx.server, std::move(answer), *requester, std::move(*answering_id));
    if (!forwarded) co_return forwarded.error();
    co_return ConnectionMode::rendezvous();
}

HandlerResult handle_relay_answer(MessageContext& ctx, const qrt::RelayResponse& message) {
    TargetAnswer answer{AnswerKind::Relay, message.relay_server(), message.uuid(), message.server_version()};
    co_return co_await handle_target_answer(ctx, std::move(answer), message.socket_addr());
}

}  // namespace kalvero_server
