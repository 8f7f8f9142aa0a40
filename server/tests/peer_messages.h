// Test helper: the messages a registering peer sends and reads, for the
// peers of peer_client.h.
#pragma once

#include "peer_client.h"

#include "rendezvous.pb.h"

#include <optional>
#include <string>

namespace kalvero_test {

// The next message as a RendezvousMessage; nothing once the server has
// closed the connection.
inline std::optional<qrt::RendezvousMessage> read_rendezvous(PeerClient& peer) {
    auto bytes = peer.read();
    if (!bytes) return std::nullopt;
    qrt::RendezvousMessage message;
    if (!message.ParseFromString(*bytes)) return std::nullopt;
    return message;
}

struct PeerIdentity {
    std::string id = "peer-1";
    std::string uuid = "uuid-1";
    std::string version = "2.8.1705";
    std::string hostname = "office-pc";
    std::string platform = "Windows";
    std::string access_token;
};

inline qrt::RendezvousMessage register_peer(const PeerIdentity& who) {
    qrt::RendezvousMessage m;
    auto* r = m.mutable_register_peer();
    r->set_id(who.id);
    r->set_uuid(who.uuid);
    r->set_version(who.version);
    r->set_hostname(who.hostname);
    r->set_platform(who.platform);
    r->set_username("alice");
    r->set_uname("Linux 6.1");
    r->set_fqdn(who.hostname + ".corp.example");
    r->set_access_token(who.access_token);
    return m;
}

// Registers `who` and returns the answer (a default message when none came).
inline qrt::RegisterPeerResponse register_and_read(PeerClient& peer, const PeerIdentity& who) {
    peer.send(register_peer(who));
    auto answer = read_rendezvous(peer);
    if (!answer || !answer->has_register_peer_response()) return {};
    return answer->register_peer_response();
}

// Whether the server still serves the connection: a status request is answered.
inline bool still_served(PeerClient& peer) {
    qrt::RendezvousMessage m;
    m.mutable_peers_subscribe()->add_peers("probe");
    peer.send(m);
    auto answer = read_rendezvous(peer);
    return answer && answer->has_peers_status();
}

}  // namespace kalvero_test
