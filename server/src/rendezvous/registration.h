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
#include <optional>
#include <string>
#include <string_view>

namespace kalvero_server {

HandlerResult handle_register_peer(MessageContext& ctx, const qrt::RegisterPeer& message);

// Why `id` cannot name a peer, as "the id " + this: "is empty", "is longer
// than 256 bytes" (max_peer_id_bytes), "holds a control character" (a byte
// below 0x20, or 0x7f); nothing when it can. Spaces and every other
// character stay allowed, as ids stored before this check hold them.
std::optional<std::string> peer_id_problem(std::string_view id);

// The answer to a registration whose id cannot name a peer: INVALID_ID_FORMAT.
// Nothing is looked up or stored, and the connection stays, so that the peer
// can register again under another id.
HandlerResult refuse_peer_id(MessageContext& ctx);

// A peer id for a peer that must not keep the one it announced: uniform in
// [100000000, 900000000), nine digits never starting with 9, from OpenSSL's
// cryptographically strong generator. Fails only when that generator does.
Result<std::uint32_t> random_peer_id();

// Host names as the installation's users see them: equal when their Unicode
// lower-case forms are (ICU, no locale-specific rules). Texts that are not
// valid UTF-8 are equal only byte for byte.
bool same_hostname(std::string_view a, std::string_view b);

}  // namespace kalvero_server
