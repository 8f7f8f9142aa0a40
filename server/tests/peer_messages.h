// Test helper: the messages a registering peer sends and reads, for the
// peers of peer_client.h.
#pragma once

#include "peer_client.h"

#include "facade.pb.h"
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

// A registered peer's request for a certificate: `csr` is the signing
// request, in PEM or DER.
inline qrt::RendezvousMessage certificate_request(const std::string& id, const std::string& uuid,
                                                  const std::string& csr, const std::string& master_key = "mk-1") {
    qrt::RendezvousMessage m;
    auto* r = m.mutable_certificate_request();
    r->set_id(id);
    r->set_uuid(uuid);
    r->set_csr(csr);
    r->set_master_key(master_key);
    return m;
}

// Whether the server still serves the connection: a status request is answered.
inline bool still_served(PeerClient& peer) {
    qrt::RendezvousMessage m;
    m.mutable_peers_subscribe()->add_peers("probe");
    peer.send(m);
    auto answer = read_rendezvous(peer);
    return answer && answer->has_peers_status();
}

// A stored peer's identity: "uuid-" and "-pc" around its id ("phone" keeps
// its bare name as host name).
inline PeerIdentity target_identity(const std::string& id, const std::string& platform = "Windows") {
    PeerIdentity who;
    who.id = id;
    who.uuid = "uuid-" + id;
    who.hostname = id == "phone" ? "phone" : id + "-pc";
    who.platform = platform;
    return who;
}

// A punch-hole request from `client` to `target`.
inline qrt::RendezvousMessage punch_request(const std::string& client, const std::string& target,
                                            qrt::PunchType punch = qrt::NAT, int conn_type = qrt::DEFAULT_CONN,
                                            const std::string& token = "") {
    qrt::RendezvousMessage m;
    auto* p = m.mutable_punch_hole_request();
    p->set_client_id(client);
    p->set_server_id(target);
    p->set_punch_type(punch);
    p->set_conn_type(static_cast<qrt::ConnType>(conn_type));
    p->set_access_token(token);
    p->set_client_local_addr("192.168.1.20:21118");
    return m;
}

// A message as a test failure shows it.
inline std::string describe(const std::optional<qrt::RendezvousMessage>& m) {
    return m ? m->ShortDebugString() : std::string("nothing (the connection ended or was silent)");
}

// The refusals a requester is answered with, as peers show them.
inline const std::string mobile_login_needed = " Для подключения к мобильным устройствам вам необходимо авторизоваться в приложении";
inline const std::string mobile_not_allowed = " У вас нет прав для подключения к мобильным устройствам";
inline const std::string no_remote_control = " У вас недостаточно прав для использования функции \"Удаленного управления\"";
inline const std::string no_file_transfer = " У вас недостаточно прав для использования функции \"Передача файлов\"";
inline const std::string no_tunnel = " У вас недостаточно прав для использования функции \"TCP/RDP туннелирование\"";
inline const std::string no_policy = " Недостаточно прав для подключения к устройству";
inline const std::string no_terminal = " У вас недостаточно прав для использования терминала";

// A target's answer to a punch hole it was asked for, for the requester at
// `requester`.
inline qrt::RendezvousMessage punch_sent(const std::string& requester, const std::string& version = "1.2.3") {
    qrt::RendezvousMessage m;
    auto* s = m.mutable_punch_hole_sent();
    s->set_client_public_addr(requester);
    s->set_server_public_addr("203.0.113.7:21116");
    s->set_server_local_addr("192.168.7.7:21116");
    s->set_server_version(version);
    return m;
}

// A target's answer to a relay request it was asked for, for the requester
// at `requester`.
inline qrt::RendezvousMessage relay_sent(const std::string& requester, const std::string& uuid,
                                         const std::string& relay) {
    qrt::RendezvousMessage m;
    auto* r = m.mutable_relay_response();
    r->set_socket_addr(requester);
    r->set_uuid(uuid);
    r->set_relay_server(relay);
    r->set_server_version("1.2.3");
    return m;
}

// The relay connection of one side of alice's session with srv: the
// controlling side names the target, the controlled one does not. Joining a
// relay needs no registration.
inline qrt::RendezvousMessage attach_relay(const std::string& uuid, bool client_side) {
    qrt::RendezvousMessage m;
    auto* r = m.mutable_request_relay();
    r->set_uuid(uuid);
    r->set_client_id("alice");
    if (client_side) r->set_server_id("srv");
    return m;
}

// A slave instance's login, and the answer to it (nothing when the server
// ended the connection or sent something else).
inline qrt::RendezvousMessage slave_login(const std::string& key) {
    qrt::RendezvousMessage m;
    m.mutable_slave_server_login()->set_api_key(key);
    return m;
}

inline std::optional<qrt::AuthResult> read_auth(PeerClient& peer) {
    auto bytes = peer.read();
    if (!bytes) return std::nullopt;
    qrt::ServerMessage message;
    if (!message.ParseFromString(*bytes) || !message.has_auth_result()) return std::nullopt;
    return message.auth_result();
}

}  // namespace kalvero_test
