// Punch-hole requests toward a target peer, and the target's answer to one.
#pragma once

#include "rendezvous/message_context.h"
#include "store/database.h"

#include "rendezvous.pb.h"

#include <optional>
#include <string>

namespace kalvero_server {

inline constexpr const char* mobile_permission = "account.can_connect_to_mobile";

// Whether `permissions` allow reaching an Android peer.
bool has_mobile_permission(const PermissionSet& permissions);

// What the requester is told when the access list refuses `conn_type`;
// nothing for a value outside the enumeration (such a request skips the
// access list).
std::optional<std::string> access_refusal_text(int conn_type);

// The punch type a request is served with: the one the options force, else
// the installation's "CONNECTION_TYPE" setting ("nat" or "relay", exactly),
// else the request's own, where a value outside the enumeration is RELAY.
qrt::PunchType effective_punch_type(std::optional<qrt::PunchType> forced, const std::string& connection_type,
                                    int requested);

HandlerResult handle_punch_hole_request(MessageContext& ctx, const qrt::PunchHoleRequest& message);
HandlerResult handle_punch_hole_sent(MessageContext& ctx, const qrt::PunchHoleSent& message);

}  // namespace kalvero_server
