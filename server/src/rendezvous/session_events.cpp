#include "rendezvous/session_events.h"

#include "base/socket_addr.h"
#include "common_error.h"
#include "log_target.h"
#include "rendezvous/code_location.h"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <vector>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }

// Peers may send any number; only the four known kinds are stored.
qrt::PunchType session_punch_type(int value) {
    return value >= qrt::AUTO && value <= qrt::LOCAL ? static_cast<qrt::PunchType>(value) : qrt::AUTO;
}

std::string new_session_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

std::string user_text(const std::optional<std::int64_t>& user) {
    return user ? fmt::format("Some({})", *user) : std::string("None");
}

// The name of the event's kind, or its number when it is none of them.
std::string event_type_name(int value) {
    if (!qrt::ClientEvent::EventType_IsValid(value)) return std::to_string(value);
    return qrt::ClientEvent::EventType_Name(static_cast<qrt::ClientEvent::EventType>(value));
}

std::string lower_ascii(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ("file", ["line 1", "line 2"])
std::string log_event_text(const qrt::LogEvent& message) {
    std::string lines;
    for (const auto& line : message.buffer()) {
        if (!lines.empty()) lines += ", ";
        lines += qrt_common::quoted_literal(line);
    }
    return fmt::format("({}, [{}])", qrt_common::quoted_literal(message.log_file_name()), lines);
}

// The start or update of a reported session, or its end.
asio::awaitable<Result<void>> write_session(MessageContext& ctx, const qrt::SessionStat& message,
                                            qrt::PunchType punch_type) {
    Database& db = ctx.server->database();
    if (message.started() || message.status_message() == "Wrong Password") {
        // The user only where this connection's own request spoke for the
        // reported client.
        const auto user = ctx.server->get_user_id(ctx.peer_addr, message.client_id());
        server_log()->debug("Stat {} user_id: {}", format_socket_addr(ctx.peer_addr), user_text(user));
        co_return co_await db.set_connection(message.uuid(), message.client_id(), message.server_id(), punch_type,
                                             message.status_message(), std::nullopt, user);
    }
    co_return co_await db.finish_connection(message.uuid(), message.status_message(), message.client_id(),
                                            message.server_id());
}

// A job for the web application about the peer the connection registered
// as; a connection without a registration has no peer to file it under, and
// its job is dropped.
asio::awaitable<Result<void>> queue_peer_job(MessageContext& ctx, std::string task, nlohmann::json value) {
    auto peer = ctx.server->registered_id(ctx.peer_addr);
    if (!peer) {
        server_log()->debug("{}: No {} job: the connection is not registered under an id", ctx.label, task);
        co_return Result<void>();
    }
    co_return co_await ctx.server->database().push_event(std::move(task), std::move(*peer), std::move(value));
}

}  // namespace

HandlerResult handle_session_stat(MessageContext& ctx, const qrt::SessionStat& message) {
    // The installation's own sessions are not recorded.
    if (message.client_id() == ctx.server->config_id()) co_return ConnectionMode::rendezvous();
    Database& db = ctx.server->database();
    const qrt::PunchType punch_type = session_punch_type(message.punch_type());
    Result<void> written;
    if (message.uuid().empty()) {
        // Reported after the fact: stored as one closed session of its own,
        // started `duration` seconds ago. A start before the earliest time
        // the database can hold (4713 BC) would only be refused there.
        constexpr std::uint64_t max_duration_seconds = 200'000'000'000;  // about 6,300 years
        if (message.duration() > max_duration_seconds) {
            server_log()->warn("{}: session_stat duration {} s is out of range, not recorded", ctx.label,
                               message.duration());
            co_return ConnectionMode::rendezvous();
        }
        auto added = co_await db.add_old_connection(new_session_uuid(), message.client_id(), message.server_id(),
                                                    punch_type, message.status_message(), message.duration());
        if (!added) co_return added.error();
        written = co_await db.finish_connection(message.uuid(), message.status_message(), message.client_id(),
                                                message.server_id());
    } else {
        written = co_await write_session(ctx, message, punch_type);
    }
    if (!written) {
        server_log()->debug("{}: Failed to register connection: {}", ctx.label, written.error().text_with_causes());
    }
    co_return ConnectionMode::rendezvous();
}

HandlerResult handle_peers_subscribe(MessageContext& ctx, const qrt::PeersSubscribe& message) {
    Database& db = ctx.server->database();
    std::vector<std::string> peers(message.peers().begin(), message.peers().end());
    auto statuses = co_await db.get_statuses(peers);
    if (!statuses) co_return statuses.error();
    qrt::RendezvousMessage answer;
    auto* list = answer.mutable_peers_status();
    for (auto& status : *statuses) *list->add_statuses() = std::move(status);
    // The statuses go out first: a subscription the store refuses still
    // leaves the peer with what it asked for.
    auto sent = co_await ctx.stream.send(answer);
    if (!sent) co_return from_common(sent.error());
    // Changes are told to a subscriber at its registered address, and its
    // subscriptions end with its registration: a connection without one
    // only gets the statuses.
    auto subscriber = ctx.server->registered_id(ctx.peer_addr);
    if (!subscriber) {
        server_log()->debug("{}: Not subscribed: the connection is not registered under an id", ctx.label);
        co_return ConnectionMode::rendezvous();
    }
    auto subscribed = co_await db.update_subscriptions(std::move(*subscriber), std::move(peers), true);
    if (!subscribed) server_log()->error("{}", with_code_location(subscribed.error().text_with_causes()));
    co_return ConnectionMode::rendezvous();
}

HandlerResult handle_client_event(MessageContext& ctx, const qrt::ClientEvent& message) {
    const std::string name = event_type_name(message.event_type());
    server_log()->info("{}: Receive {} event", ctx.label, name);
    auto queued = co_await queue_peer_job(ctx, lower_ascii(name), nullptr);
    if (!queued) co_return queued.error();
    co_return ConnectionMode::rendezvous();
}

HandlerResult handle_log_event(MessageContext& ctx, const qrt::LogEvent& message) {
    server_log()->info("Log event received: {}", log_event_text(message));
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& line : message.buffer()) lines.push_back(line);
    nlohmann::json value = {{"path", message.log_file_name()}, {"lines", std::move(lines)}};
    auto queued = co_await queue_peer_job(ctx, "logevent", std::move(value));
    if (!queued) co_return queued.error();
    co_return ConnectionMode::rendezvous();
}

}  // namespace kalvero_server
