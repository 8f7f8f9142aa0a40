// A peer's registration: identity checks, the ID policy, the stored record and the answer with its
// permissions.
//
// The connection takes the announced id (its label, and the id certificates are issued for) only
// when the registration is answered OK: a refused, blocked or conflicting registration never speaks
// as that peer, so it cannot take the peer's subscriptions or announce it offline when it leaves.
#pragma once

#include "rendezvous/message_context.h"

#include "rendezvous.pb.h"

#include <cstdint>
#include <string_view>

namespace kalvero_server {

HandlerResult handle_register_peer(MessageContext& ctx, const qrt::RegisterPeer& message);

// A peer id for a peer that must not keep the one it announced: uniform in
// [100000000, 900000000), nine digits never starting with 9, from OpenSSL's
// cryptographically strong generator. Fails only when that generator does.
Result<std::uint32_t> random_peer_id();

// Host names as the installation's users see them: equal when their Unicode
// lower-case forms are (ICU, no locale-specific rules). Texts that are not
// valid UTF-8 are equal only byte for byte.
bool same_hostname(std::string_view a, std::string_view b);

}  // namespace kalvero_server
