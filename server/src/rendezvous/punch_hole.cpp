#include "rendezvous/punch_hole.h"

#include "base/socket_addr.h"
#include "log_target.h"
#include "rendezvous/answer_path.h"
#include "rendezvous/bound_requester.h"
#include "rendezvous/delivery.h"
#include "rendezvous/direct_answers.h"
#include "rendezvous/relay_choice.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }

const char* const mobile_login_needed = " Для подключения к мобильным устройствам вам необходимо авторизоваться в приложении";
const char* const mobile_not_allowed = " У вас нет прав для подключения к мобильным устройствам";

std::string new_relay_uuid() {
    // The generator is seeded from the system's entropy once per thread.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

// The rights of the requester toward the target. A refusal is answered on
// the requester's stream; the result then says the request is done with.
struct RightsOutcome {
    bool refused = false;
    PermissionSet permissions;
    std::optional<std::int64_t> user_id;
};

// `requester` is the peer the request speaks for; without one the store is
// asked with the empty id, which names no peer: the token's rights alone,
// and only the access rules that hold from everybody or from its user.
asio::awaitable<Result<RightsOutcome>> check_rights(MessageContext& ctx, const qrt::PunchHoleRequest& request,
                                                    const ServerState& target, const std::string& requester) {
    auto& db = ctx.server->database();
    auto permissions = co_await db.can_connect(requester, request.server_id(), request.access_token());
    if (!permissions) co_return permissions.error();
    server_log()->debug("Permissions: {}", permission_set_text(*permissions));
    auto user_id = co_await db.get_user_for_token(request.access_token());
    if (!user_id) co_return user_id.error();

    RightsOutcome outcome{false, std::move(*permissions), *user_id};
    std::optional<std::string> refusal;
    if (target.platform == "Android" && !has_mobile_permission(outcome.permissions)) {
        refusal = outcome.user_id ? mobile_not_allowed : mobile_login_needed;
    } else if (auto text = access_refusal_text(request.conn_type())) {
        auto allowed = co_await db.is_allow_acl(requester, request.server_id(), outcome.user_id,
                                                qrt::ConnType_Name(request.conn_type()));
        if (!allowed) co_return allowed.error();
        if (!*allowed) refusal = std::move(text);
    }
    if (refusal) {
        outcome.refused = true;
        auto sent = co_await send_connection_error(ctx.stream, ctx.label, std::move(*refusal));
        if (!sent) co_return sent.error();
    }
    co_return outcome;
}

asio::awaitable<Result<qrt::PunchType>> decide_punch_type(Server& server, int requested) {
    const auto forced = server.options().punch_type();
    std::string connection_type;
    if (!forced) {
        auto option = co_await server.database().get_option("CONNECTION_TYPE", "Auto");
        if (!option) co_return option.error();
        connection_type = std::move(*option);
    }
    co_return effective_punch_type(forced, connection_type, requested);
}

HandlerResult send_punch_hole(MessageContext& ctx, const qrt::PunchHoleRequest& request, const ServerState& target) {
    server_log()->debug("{}: NAT hole to server ID {}", ctx.label, request.server_id());
    qrt::RendezvousMessage message;
    auto* hole = message.mutable_punch_hole();
    hole->set_client_public_addr(format_socket_addr(ctx.peer_addr));
    hole->set_client_local_addr(request.client_local_addr());
    hole->set_server_public_addr(format_socket_addr(target.addr));
    hole->set_client_id(request.client_id());
    auto sent = co_await send_to_addr(*ctx.server, target.addr, message);
    if (!sent) co_return sent.error();
    co_return ConnectionMode::rendezvous();
}

HandlerResult send_relay_request(MessageContext& ctx, const qrt::PunchHoleRequest& request,
                                 const ServerState& target) {
    auto choice = co_await choose_relay(*ctx.server, target.addr);
    if (!choice) co_return choice.error();
    if (!*choice) {
        // The target is connected to another instance, and only that one
        // knows the host name it is to meet the requester under. Its
        // connection is none of ours to end, nor is the requester's.
        server_log()->warn("{}: No relay for server ID {} ({}): Connection not found", ctx.label,
                           request.server_id(), format_socket_addr(target.addr));
        auto sent = co_await send_connection_error(ctx.stream, ctx.label, "Connection not found");
        if (!sent) co_return sent.error();
        co_return ConnectionMode::rendezvous();
    }
    server_log()->debug("{}: RELAY send: {} public: {}", ctx.label, (*choice)->host, (*choice)->is_public);
    qrt::RendezvousMessage message;
    auto* relay = message.mutable_request_relay();
    relay->set_server_id(request.server_id());
    relay->set_uuid(new_relay_uuid());
    relay->set_socket_addr(format_socket_addr(ctx.peer_addr));
    relay->set_relay_server((*choice)->host);
    // The requester's own connection type never reaches the target.
    relay->set_conn_type(qrt::DEFAULT_CONN);
    relay->set_client_id(request.client_id());
    auto sent = co_await send_to_addr(*ctx.server, target.addr, message);
    if (!sent) co_return sent.error();
    co_return ConnectionMode::rendezvous();
}

}  // namespace

bool has_mobile_permission(const PermissionSet& permissions) { return permissions.contains(mobile_permission); }

std::optional<std::string> access_refusal_text(int conn_type) {
    switch (conn_type) {
        case qrt::DEFAULT_CONN: return " У вас недостаточно прав для использования функции \"Удаленного управления\"";
        case qrt::FILE_TRANSFER: return " У вас недостаточно прав для использования функции \"Передача файлов\"";
        case qrt::PORT_FORWARD:
        case qrt::RDP: return " У вас недостаточно прав для использования функции \"TCP/RDP туннелирование\"";
        case qrt::POLICY: return " Недостаточно прав для подключения к устройству";
        case qrt::TERMINAL: return " У вас недостаточно прав для использования терминала";
        default: return std::nullopt;
    }
}

qrt::PunchType effective_punch_type(std::optional<qrt::PunchType> forced, const std::string& connection_type,
                                    int requested) {
    if (forced && *forced != qrt::AUTO) return *forced;
    if (!forced) {
        if (connection_type == "nat") return qrt::NAT;
        if (connection_type == "relay") return qrt::RELAY;
    }
    if (requested < qrt::AUTO || requested > qrt::LOCAL) return qrt::RELAY;
    return static_cast<qrt::PunchType>(requested);
}

HandlerResult handle_punch_hole_request(MessageContext& ctx, const qrt::PunchHoleRequest& message) {
    server_log()->debug("PunchHole: {} -> {}", message.client_id(), message.server_id());
    Server& server = *ctx.server;
    auto target = co_await server.database().get_server(message.server_id());
    if (!target) co_return target.error();
    if (!*target) {
        auto sent = co_await send_punch_failure(ctx.stream, qrt::PunchHoleResponse::ID_NOT_EXIST);
        if (!sent) co_return sent.error();
        co_return ConnectionMode::rendezvous();
    }
    const ServerState& state = **target;
    if (!server.has_connection(state.addr) && state.status != "online") {
        server_log()->debug("Server {} ({}) is offline", message.server_id(), format_socket_addr(state.addr));
        auto sent = co_await send_punch_failure(ctx.stream, qrt::PunchHoleResponse::OFFLINE);
        if (!sent) co_return sent.error();
        co_return ConnectionMode::rendezvous();
    }

    // Only a connection that registered as the installation itself skips the
    // rights checks: naming that id in a request proves nothing.
    const bool installation = !server.config_id().empty() && server.registered_id(ctx.peer_addr) == server.config_id();
    if (!installation) {
        auto requester = co_await bound_requester(server, ctx.peer_addr, message.client_id());
        if (!requester) co_return requester.error();
        auto rights = co_await check_rights(ctx, message, state, requester->value_or(std::string()));
        if (!rights) co_return rights.error();
        if (rights->refused) co_return ConnectionMode::rendezvous();
        // A request that speaks for no peer leaves the label and the
        // recorded user alone; its permissions (the token's) still stand for
        // the answer.
        if (*requester) {
            server.set_connection_id(ctx.peer_addr, **requester);
            server.set_user_id(ctx.peer_addr, **requester, rights->user_id);
        }
        co_await server.set_permissions(ctx.peer_addr, std::move(rights->permissions));
    }

    auto punch_type = co_await decide_punch_type(server, message.punch_type());
    if (!punch_type) co_return punch_type.error();
    switch (*punch_type) {
        case qrt::NAT:
        case qrt::LOCAL: co_return co_await send_punch_hole(ctx, message, state);
        case qrt::RELAY: co_return co_await send_relay_request(ctx, message, state);
        default: break;
    }
    co_return Error("PunchType::AUTO should not sent by client");
}

HandlerResult handle_punch_hole_sent(MessageContext& ctx, const qrt::PunchHoleSent& message) {
    TargetAnswer answer{AnswerKind::PunchHole, message.server_public_addr(), message.server_local_addr(),
                        message.server_version()};
    co_return co_await handle_target_answer(ctx, std::move(answer), message.client_public_addr());
}

}  // namespace kalvero_server
