// The answer path: a target peer's answer to a punch-hole or relay request,
// turned into what the requester expects and delivered to the requester's
// address, here or on another instance.
//
// An answer counts only from a connection registered under an id, and the
// master key it may carry is that registered peer's own: what a message
// names, and the id a request merely claimed, are never trusted for it.
#pragma once

#include "base/error.h"
#include "rendezvous/message_context.h"
#include "rendezvous/server.h"

#include "rendezvous.pb.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kalvero_server {

inline constexpr const char* master_key_permission = "account.can_login_by_master_key";

enum class AnswerKind { PunchHole, Relay };

struct TargetAnswer {
    AnswerKind kind = AnswerKind::PunchHole;
    // PunchHole: the target's public and local addresses.
    // Relay: the relay the target confirmed, and the session's uuid.
    std::string first;
    std::string second;
    std::string server_version;
};

// Builds the requester's PunchHoleResponse or RelayResponse with the
// permissions stored for `requester` and, when they allow it, the master key
// of the peer registered as `answering_id`, and delivers it to `requester`.
// A relay answer for a requester whose relay host cannot be told here (it
// is connected to another instance) is delivered as a refusal instead, and
// is no error. The error is a store or delivery failure.
boost::asio::awaitable<Result<void>> forward_response(Server& server, TargetAnswer answer, SocketAddr requester,
                                                      std::string answering_id);

// The handlers of an answer arriving on the target's connection.
// `requester_addr` is the requester's address as the answer names it; an
// unparsable one ends the connection. An answer from a connection that has
// not registered, or for a requester whose request was never handed to this
// connection (expected_answers.h), is dropped (logged) and the connection
// stays.
HandlerResult handle_target_answer(MessageContext& ctx, TargetAnswer answer, const std::string& requester_addr);
HandlerResult handle_relay_answer(MessageContext& ctx, const qrt::RelayResponse& message);

}  // namespace kalvero_server
