#include "rendezvous/registration.h"

#include "base/log_line.h"
#include "base/socket_addr.h"
#include "base/spawn.h"
#include "config/version.h"
#include "debug.h"
#include "log_target.h"
#include "rendezvous/direct_answers.h"
#include "rendezvous/message_limits.h"
#include "unicode_text.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }

// Clients newer than this one follow the installation's ID policy; older ones
// cannot take a new id and keep the one they announce.
constexpr std::string_view newest_old_client = "2.6.1216";
// Without it a known peer may not act as a server at all.
constexpr std::string_view serve_permission = "peers.can_connect_to_server";
// Its host names are not stable enough to tell two machines apart.
constexpr std::string_view mac_platform = "Mac OS";

constexpr std::uint32_t random_id_base = 100000000;
constexpr std::uint32_t random_id_span = 800000000;

struct PolicyFlags {
    bool conflict = false;
    bool hostname_as_id = false;
};

// An option set in the server's settings wins over the installation's.
asio::awaitable<Result<bool>> policy_flag(Database& db, std::optional<bool> option, std::string name) {
    if (option) co_return *option;
    auto value = co_await db.get_option(std::move(name), "False");
    if (!value) co_return value.error();
    co_return *value == "True";
}

asio::awaitable<Result<PolicyFlags>> policy_flags(Server& server) {
    auto conflict = co_await policy_flag(server.database(), server.options().conflict, "CONFLICT");
    if (!conflict) co_return conflict.error();
    auto hostname_as_id = co_await policy_flag(server.database(), server.options().hostname_as_id, "HOSTNAME_AS_ID");
    if (!hostname_as_id) co_return hostname_as_id.error();
    co_return PolicyFlags{*conflict, *hostname_as_id};
}

// What the lookup of the stored state decided: either the peer is to be told
// another id (and nothing is stored), or the state to check it against.
struct Lookup {
    bool send_required_id = false;
    std::optional<std::string> required_id;
    std::optional<ServerState> existing;
};

Lookup required(std::string id) { return Lookup{true, std::move(id), std::nullopt}; }

asio::awaitable<Result<Lookup>> stored_state(Database& db, const qrt::RegisterPeer& message, bool conflict) {
    if (conflict) {
        auto by_hostname = co_await db.get_servers_by_hostname(message.hostname(), message.uuid());
        if (!by_hostname) co_return by_hostname.error();
        if (*by_hostname) {
            if ((*by_hostname)->id == message.id()) co_return Lookup{false, std::nullopt, std::move(*by_hostname)};
            server_log()->debug("ID mismatch, send required ID {}", (*by_hostname)->id);
            co_return required((*by_hostname)->id);
        }
    }
    auto state = co_await db.get_server(message.id());
    if (!state) co_return state.error();
    co_return Lookup{false, std::nullopt, std::move(*state)};
}

asio::awaitable<Result<Lookup>> apply_id_policy(Database& db, const qrt::RegisterPeer& message,
                                                const PolicyFlags& flags) {
    const bool new_client =
        qrt_common::version_number(message.version()) > qrt_common::version_number(newest_old_client);
    if (!new_client) {
        auto state = co_await db.get_server(message.id());
        if (!state) co_return state.error();
        co_return Lookup{false, std::nullopt, std::move(*state)};
    }
    if (message.platform() != "Android") {
        const bool id_is_hostname = message.id() == message.hostname();
        if (flags.hostname_as_id && !id_is_hostname) {
            server_log()->debug("ID not equal to hostname, send required ID {}", message.hostname());
            co_return required(message.hostname());
        }
        if (!flags.hostname_as_id && id_is_hostname) {
            auto drawn = random_peer_id();
            if (!drawn) co_return drawn.error();
            std::string id = std::to_string(*drawn);
            server_log()->debug("ID to hostname, send required random ID {}", id);
            co_return required(std::move(id));
        }
    }
    co_return co_await stored_state(db, message, flags.conflict);
}

// The registration as it appears in the BLOCKED error: the access token is
// never shown.
std::string blocked_text(const SocketAddr& addr, const qrt::RegisterPeer& message) {
    qrt::RendezvousMessage copy;
    *copy.mutable_register_peer() = message;
    if (!message.access_token().empty()) copy.mutable_register_peer()->set_access_token("MASKED");
    return fmt::format("BLOCKED: addr: {}, {}", format_socket_addr(addr), qrt_common::debug::message_to_masked_json(copy));
}

ServerState peer_state(const qrt::RegisterPeer& message, const SocketAddr& addr) {
    ServerState state = ServerState::make_default();
    state.id = message.id();
    state.uuid = message.uuid();
    state.platform = message.platform();
    state.username = message.username();
    state.hostname = message.hostname();
    state.version = message.version();
    state.uname = message.uname();
    state.status = "online";
    state.addr = addr;
    state.domain = domain_of_fqdn(message.fqdn());
    state.created = TimePoint::now();
    state.updated = TimePoint::now();
    if (message.has_utc_offset()) state.utc_offset = message.utc_offset();
    return state;
}

asio::awaitable<void> notify_subscribers_task(std::shared_ptr<Server> server, std::string id) {
    (void)co_await server->database().notify_subscribers(std::move(id), SubscriptionAction::OnConnect);
}

asio::awaitable<Result<void>> send(qrt_common::FramedStream& stream, const qrt::RendezvousMessage& message) {
    auto sent = co_await stream.send(message);
    if (!sent) co_return from_common(sent.error());
    co_return Result<void>();
}

qrt::RendezvousMessage answer_of(qrt::RegisterPeerResponse::Result result) {
    qrt::RendezvousMessage message;
    message.mutable_register_peer_response()->set_result(result);
    return message;
}

// Checks a known peer; fills `answer` with the OK answer and gives true when
// the registration may go on, else has answered the refusal itself.
asio::awaitable<Result<bool>> check_known_peer(MessageContext& ctx, const qrt::RegisterPeer& message,
                                               const ServerState& existing, bool conflict_flag,
                                               qrt::RendezvousMessage& answer) {
    Database& db = ctx.server->database();
    auto permissions = co_await db.get_permissions_for_server(message.id());
    if (!permissions) co_return permissions.error();
    if (!message.access_token().empty()) {
        auto token_permissions = co_await db.get_permissions_for_token(message.access_token());
        if (!token_permissions) co_return token_permissions.error();
        permissions->insert(token_permissions->begin(), token_permissions->end());
    }

    const bool hostname_conflict = conflict_flag && !message.hostname().empty() &&
                                   message.platform() != mac_platform &&
                                   !same_hostname(existing.hostname, message.hostname());
    const bool identity_conflict = existing.uuid != message.uuid() || hostname_conflict;
    // A connection that fails the identity check is not that peer: the answer
    // path must never attach the peer's permissions to it.
    if (!identity_conflict) co_await ctx.server->set_permissions(ctx.peer_addr, *permissions);

    if (!permissions->contains(std::string(serve_permission))) {
        if (auto sent = co_await send(ctx.stream, answer_of(qrt::RegisterPeerResponse::ACCESS_DENIED)); !sent) {
            co_return sent.error();
        }
        co_return false;
    }
    if (identity_conflict) {
        server_log()->info("UUID conflict for: {}: UUID {}->{} HOSTNAME {}->{}", message.id(), existing.uuid,
                           message.uuid(), existing.hostname, message.hostname());
        if (auto sent = co_await send_required_id(ctx.stream, std::nullopt); !sent) co_return sent.error();
        co_return false;
    }
    auto* response = answer.mutable_register_peer_response();
    response->set_request_csr(!existing.has_certifiate);
    for (const auto& name : *permissions) response->add_permissions(name);
    co_return true;
}

}  // namespace

Result<std::uint32_t> random_peer_id() {
    // The largest multiple of the span that 32 bits hold: draws at or above it
    // are thrown away, so that every id is equally likely.
    constexpr std::uint64_t limit = (std::uint64_t{1} << 32) / random_id_span * random_id_span;
    for (;;) {
        unsigned char bytes[4];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return fail<std::uint32_t>("random generator failed");
        const std::uint32_t draw = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                   (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
        if (draw < limit) return random_id_base + draw % random_id_span;
    }
}

bool same_hostname(std::string_view a, std::string_view b) {
    if (!qrt_common::is_valid_utf8(a) || !qrt_common::is_valid_utf8(b)) return a == b;
    auto lower = [](std::string_view text) {
        auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
        u.toLower(icu::Locale::getRoot());
        return u;
    };
    return lower(a) == lower(b);
}

std::optional<std::string> peer_id_problem(std::string_view id) {
    if (id.empty()) return "is empty";
    if (id.size() > max_peer_id_bytes) return fmt::format("is longer than {} bytes", max_peer_id_bytes);
    const bool control =
        std::any_of(id.begin(), id.end(), [](char c) { return is_control_byte(static_cast<unsigned char>(c)); });
    if (control) return "holds a control character";
    return std::nullopt;
}

HandlerResult refuse_peer_id(MessageContext& ctx) {
    if (auto sent = co_await send(ctx.stream, answer_of(qrt::RegisterPeerResponse::INVALID_ID_FORMAT)); !sent) {
        co_return sent.error();
    }
    co_return ConnectionMode::rendezvous();
}

HandlerResult handle_register_peer(MessageContext& ctx, const qrt::RegisterPeer& message) {
    // Before anything is looked up: such an id must not reach a cache key,
    // an SQL parameter or a log line.
    if (auto problem = peer_id_problem(message.id())) {
        server_log()->warn("{}: Registration refused: the id {} ({} bytes)", ctx.label, *problem, message.id().size());
        co_return co_await refuse_peer_id(ctx);
    }
    Server& server = *ctx.server;
    Database& db = server.database();

    auto allowed = co_await db.is_allow_connect(message.uuid(), ctx.peer_addr, message.username(), message.hostname());
    if (!allowed) co_return allowed.error();
    if (!*allowed) co_return Error(blocked_text(ctx.peer_addr, message));

    auto host = server.get_connection_host(ctx.peer_addr);
    if (!host) co_return host.error();
    const std::string update_url = "https://" + *host + "/package/kalvero-" + server.options().version;

    auto flags = co_await policy_flags(server);
    if (!flags) co_return flags.error();

    auto lookup = co_await apply_id_policy(db, message, *flags);
    if (!lookup) co_return lookup.error();
    if (lookup->send_required_id) {
        if (auto sent = co_await send_required_id(ctx.stream, std::move(lookup->required_id)); !sent) {
            co_return sent.error();
        }
        co_return ConnectionMode::rendezvous();
    }

    qrt::RendezvousMessage answer = answer_of(qrt::RegisterPeerResponse::OK);
    if (lookup->existing) {
        auto go_on = co_await check_known_peer(ctx, message, *lookup->existing, flags->conflict, answer);
        if (!go_on) co_return go_on.error();
        if (!*go_on) co_return ConnectionMode::rendezvous();
    } else {
        answer.mutable_register_peer_response()->set_request_csr(true);
    }
    answer.mutable_register_peer_response()->set_update_url(update_url);

    // From here on the connection is this peer.
    server.set_registered_id(ctx.peer_addr, message.id());
    server_log()->debug("Register peer: {}", message.id());
    if (auto stored = co_await db.update_server(peer_state(message, ctx.peer_addr)); !stored) {
        co_return stored.error();
    }
    if (server.take_notify_online(ctx.peer_addr)) {
        spawn(co_await asio::this_coro::executor, notify_subscribers_task(ctx.server, message.id()));
    }
    if (auto sent = co_await send(ctx.stream, answer); !sent) co_return sent.error();
    co_return ConnectionMode::rendezvous();
}

}  // namespace kalvero_server
