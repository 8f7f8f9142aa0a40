// Bounds on what one peer message may carry, checked by the dispatcher as
// soon as a message is decoded: before it is logged, before any store call
// and before any of its texts is copied into a message for another peer, a
// cache key or an SQL parameter.
//
// Every text field of the members the dispatcher handles has a limit in
// bytes, by the kind of value it holds, each far above what a real peer
// sends; a list also has a limit on its entries. The table of fields is in
// message_limits.cpp; the kinds and their reasons are these constants.
//
// A message over a limit is refused as a whole: the dispatcher logs a WARN
// naming the member, the field and the sizes (never the content) and ends
// the connection, except for a registration whose id is too long, which is
// answered INVALID_ID_FORMAT like any other id that cannot name a peer.
//
// The check only reads the message; it is safe from any thread.
#pragma once

#include "rendezvous.pb.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kalvero_server {

// Peer ids and host names. A DNS name has at most 253 bytes, and a host name
// may become a peer's id (the hostname-as-id policy), so both share a limit.
inline constexpr std::size_t max_peer_id_bytes = 256;
// Versions, platform names, permission names, uuids: short labels of a few
// dozen bytes at most.
inline constexpr std::size_t max_label_bytes = 256;
// Socket address texts and relay host names with their port.
inline constexpr std::size_t max_address_bytes = 1024;
// User names, including a domain or a principal name.
inline constexpr std::size_t max_user_name_bytes = 1024;
// Access tokens, master keys and API keys; free texts (status messages,
// refusal reasons, the system description); file paths (PATH_MAX is 4096).
inline constexpr std::size_t max_text_bytes = 4096;
// One line of a peer's log event.
inline constexpr std::size_t max_log_line_bytes = 4096;
// A certificate signing request, PEM or DER: a few KiB even for RSA-8192.
inline constexpr std::size_t max_csr_bytes = 8192;

// The ids one peers_subscribe may name: an address book far larger than any
// real one, and with it at most 1 MiB of ids for one status lookup.
inline constexpr std::size_t max_subscribed_peers = 4096;
// The lines of one log event: the tail of a log, not the whole file.
inline constexpr std::size_t max_log_event_lines = 1024;
// Permission names of a target's relay answer (which the server ignores).
inline constexpr std::size_t max_permission_names = 256;

// The largest message published on Redis for another instance. Redis drops a
// subscriber whose pending output passes 32 MB at once, or 8 MB for a minute
// (its default pub/sub client limits), and with it the delivery to every
// connection of that instance; the messages the handlers build stay a few
// KiB under the limits above.
inline constexpr std::size_t max_published_message_bytes = 1024 * 1024;

// One row of the table: a field by its full schema name, the limit of its
// text (or of each entry of a list) in bytes, and for a list the most
// entries it may hold.
struct FieldLimit {
    std::string_view field;  // "qrt.PunchHoleRequest.client_local_addr"
    std::size_t max_bytes;
    std::size_t max_entries = 1;
};

// The table itself, for its tests.
std::span<const FieldLimit> field_limits();

// The first field of a message found over its limit.
struct FieldOverLimit {
    std::string member;  // the one-of member: "punch_hole_request"
    std::string field;   // its field: "client_local_addr"
    std::size_t size;    // bytes of the text, or entries of the list
    std::size_t limit;
    bool counts_entries;  // size and limit count entries, not bytes

    // "punch_hole_request.client_local_addr: 41943040 bytes, limit 1024"
    std::string text() const;
};

// Nothing when every text and list of the message's member is within its
// limit, or when the member is none the dispatcher handles.
std::optional<FieldOverLimit> find_field_over_limit(const qrt::RendezvousMessage& message);

}  // namespace kalvero_server
