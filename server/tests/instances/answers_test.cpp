// Answers to punch holes and relay requests come only from the connection
// that was asked, for the requester that asked it: registered peers that
// forge them for somebody else, on the target's instance or on another one,
// get nothing through.
#include "instance_fixture.h"

#include <gmock/gmock.h>

namespace kalvero_test {
namespace {

using qrt::RegisterPeerResponse;
using testing::HasSubstr;

// `srv`, `mallory` and `eve` may use the server and have secrets; so may `alice`,
// who may also log in with the master key. Everybody may reach everybody; one relay is listed.
constexpr const char* installation = R"sql(
INSERT INTO peers_server (id, server_id, addr, uuid, hostname, platform, secret, status, created) VALUES
    (10, 'srv', '192.0.2.10:1', 'uuid-srv', 'srv-pc', 'Windows', 'srv-secret', 'offline', NOW()),
    (12, 'alice', '192.0.2.12:1', 'uuid-alice', 'alice-pc', 'Windows', NULL, 'offline', NOW()),
    (14, 'mallory', '192.0.2.14:1', 'uuid-mallory', 'mallory-pc', 'Windows', 'mallory-secret', 'offline', NOW()),
    (15, 'eve', '192.0.2.15:1', 'uuid-eve', 'eve-pc', 'Windows', 'eve-secret', 'offline', NOW());
INSERT INTO peers_server_groups (server_id, group_id) VALUES (10, 1), (12, 1), (12, 5), (14, 1), (15, 1);
INSERT INTO peers_acl (id, is_from_all, is_to_all) VALUES (1, true, true);
INSERT INTO peers_relay (host, lat, lon) VALUES ('relay-north.example', 64.0, 40.0);
)sql";

class Answers : public InstancesTest {
protected:
    void SetUp() override {
        InstancesTest::SetUp();
        if (IsSkipped()) return;
        sql(server_and_master_key_rights);
        sql(installation);
    }

    std::unique_ptr<PeerClient> peer_registered_as(const ServerProcess& server, const std::string& id,
                                                   const std::string& address) {
        PeerIdentity who;
        who.id = id;
        who.uuid = "uuid-" + id;
        who.hostname = id + "-pc";
        auto peer = connect(server, address);
        EXPECT_EQ(register_and_read(*peer, who).result(), RegisterPeerResponse::OK) << id;
        return peer;
    }
};

// What a target was asked, as it reads it: the relay's uuid and host for a
// relay request, empty texts for a punch hole.
struct Asked {
    bool ok = false;
    std::string uuid;
    std::string relay;
};

Asked read_request(PeerClient& target, bool relay) {
    const auto got = read_rendezvous(target);
    if (relay) {
        if (!got || !got->has_request_relay()) return {};
        return {true, got->request_relay().uuid(), got->request_relay().relay_server()};
    }
    return {got && got->has_punch_hole(), "", ""};
}

// The answer `from` gives for the requester at `requester`, of the kind
// asked; its version (or relay) names who sent it.
qrt::RendezvousMessage answer(const std::string& requester, const Asked& asked, bool relay, const std::string& who) {
    return relay ? relay_sent(requester, asked.uuid, who + ".example") : punch_sent(requester, who);
}

// The answer the requester reads must be the target's, with the target's key.
void expect_from(const std::optional<qrt::RendezvousMessage>& got, bool relay, const std::string& who,
                 const std::string& key) {
    if (relay) {
        ASSERT_TRUE(got && got->has_relay_response()) << describe(got);
        EXPECT_EQ(got->relay_response().relay_server(), who + ".example");
        EXPECT_EQ(got->relay_response().master_key(), key);
    } else {
        ASSERT_TRUE(got && got->has_punch_hole_response()) << describe(got);
        EXPECT_EQ(got->punch_hole_response().server_version(), who);
        EXPECT_EQ(got->punch_hole_response().master_key(), key);
    }
}

// On one instance: srv was asked by alice and mallory by carol. Each may
// answer its own requester only; the forgeries are dropped, the forger stays
// connected, and each requester's next message is its own target's answer.
TEST_F(Answers, AnswersForARequesterThatDidNotAskTheSenderAreDropped) {
    auto& server = start_server();
    auto srv = peer_registered_as(server, "srv", "10.0.0.2:2000");
    auto mallory = peer_registered_as(server, "mallory", "10.0.0.9:2000");
    int n = 0;
    for (const bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay" : "punch hole");
        const std::string alice_at = "10.0.1." + std::to_string(++n) + ":1000";
        const std::string carol_at = "10.0.2." + std::to_string(n) + ":1000";
        // Registered, so that she asks as herself.
        auto alice = peer_registered_as(server, "alice", alice_at);
        auto carol = connect(server, carol_at);
        const auto punch = relay ? qrt::RELAY : qrt::NAT;
        alice->send(punch_request("alice", "srv", punch));
        const Asked srv_asked = read_request(*srv, relay);
        carol->send(punch_request("carol", "mallory", punch));
        const Asked mallory_asked = read_request(*mallory, relay);
        ASSERT_TRUE(srv_asked.ok && mallory_asked.ok);

        mallory->send(answer(alice_at, srv_asked, relay, "mallory"));
        srv->send(answer(carol_at, mallory_asked, relay, "srv"));
        EXPECT_TRUE(still_served(*mallory));
        EXPECT_TRUE(still_served(*srv));
        EXPECT_TRUE(server.log_has("mallory: Answer dropped: " + alice_at + " asked this connection nothing"))
            << server.log();
        EXPECT_TRUE(server.log_has("srv: Answer dropped: " + carol_at + " asked this connection nothing"));

        srv->send(answer(alice_at, srv_asked, relay, "srv"));
        expect_from(read_rendezvous(*alice), relay, "srv", "srv-secret");
        mallory->send(answer(carol_at, mallory_asked, relay, "mallory"));
        expect_from(read_rendezvous(*carol), relay, "mallory", "");

        if (!relay) {
            // A target whose punch hole failed falls back to a relay: its
            // relay answer for the requester that asked still counts.
            srv->send(relay_sent(alice_at, "fallback-uuid", "relay-north.example"));
            const auto fallback = read_rendezvous(*alice);
            ASSERT_TRUE(fallback && fallback->has_relay_response()) << describe(fallback);
            EXPECT_EQ(fallback->relay_response().uuid(), "fallback-uuid");
        }
    }
}

// Across two instances: alice on one asks srv on the other. Registered
// forgers on either instance, answering punch holes and relays for alice, get
// nothing to her; srv's own answers arrive, first of all.
TEST_F(Answers, ForgedAnswersReachNoRequesterAcrossInstances) {
    auto& a = start_server();
    auto& b = start_server();
    auto srv = peer_registered_as(b, "srv", "10.0.0.2:2000");
    auto forger_with_target = peer_registered_as(b, "mallory", "10.0.0.9:2000");
    auto forger_with_requester = peer_registered_as(a, "eve", "10.0.0.10:2000");
    int n = 0;
    for (const bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay" : "punch hole");
        const std::string alice_at = "10.0.1." + std::to_string(++n) + ":1000";
        auto alice = peer_registered_as(a, "alice", alice_at);
        alice->send(punch_request("alice", "srv", relay ? qrt::RELAY : qrt::NAT));
        const Asked asked = read_request(*srv, relay);
        ASSERT_TRUE(asked.ok) << a.log() << b.log();

        for (auto* forger : {forger_with_target.get(), forger_with_requester.get()}) {
            forger->send(answer(alice_at, asked, relay, "forger"));
            EXPECT_TRUE(still_served(*forger));
        }
        EXPECT_THAT(b.log(), HasSubstr("mallory: Answer dropped: " + alice_at + " asked this connection nothing"));
        EXPECT_THAT(a.log(), HasSubstr("eve: Answer dropped: " + alice_at + " asked this connection nothing"));

        srv->send(answer(alice_at, asked, relay, "srv"));
        expect_from(read_rendezvous(*alice), relay, "srv", "srv-secret");
    }
}

}  // namespace
}  // namespace kalvero_test
