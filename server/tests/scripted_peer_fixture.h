// Test helper: the peer fixture over a ScriptedDatabase.
#pragma once

#include "peer_fixture.h"
#include "peer_messages.h"
#include "scripted_database.h"

#include "rendezvous.pb.h"

#include <optional>
#include <string>

namespace kalvero_test {

class ScriptedPeerFixture : public PeerFixture {
protected:
    ScriptedPeerFixture() { db_ = store_; }

    std::shared_ptr<ScriptedDatabase> store_ = std::make_shared<ScriptedDatabase>();
};

inline ServerState stored_peer(const std::string& id, const std::string& uuid, const std::string& hostname,
                               bool has_certificate = false) {
    ServerState s = ServerState::make_default();
    s.id = id;
    s.uuid = uuid;
    s.hostname = hostname;
    s.status = "online";
    s.has_certifiate = has_certificate;
    return s;
}

}  // namespace kalvero_test
