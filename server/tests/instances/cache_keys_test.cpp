// Answers that the shared Redis caches under keys made of what peers send:
// a peer that chooses its uuid, host name or id so that they spell another
// peer's arguments must get an answer of its own, not the one cached for the
// other peer.
#include "instance_fixture.h"

#include <gmock/gmock.h>

namespace kalvero_test {
namespace {

using qrt::RegisterPeerResponse;

// `srv` holds a master key that only `alice` (group 5) may log in with; both
// may use the server (group 1). Addresses of 10.0.0.66 are on the deny list.
constexpr const char* installation = R"sql(
INSERT INTO peers_server (id, server_id, addr, uuid, hostname, platform, secret, status, created) VALUES
    (10, 'srv', '192.0.2.10:1', 'uuid-srv', 'srv-pc', 'Windows', 'srv-secret', 'offline', NOW()),
    (12, 'alice', '192.0.2.12:1', 'uuid-alice', 'alice-pc', 'Windows', NULL, 'offline', NOW());
INSERT INTO peers_server_groups (server_id, group_id) VALUES (10, 1), (12, 1), (12, 5);
INSERT INTO peers_acl (id, is_from_all, is_to_all) VALUES (1, true, true);
INSERT INTO peers_blacklist (item_type, item) VALUES ('ip', '10.0.0.66');
)sql";

PeerIdentity peer_identity(std::string id, std::string uuid, std::string hostname) {
    PeerIdentity who;
    who.id = std::move(id);
    who.uuid = std::move(uuid);
    who.hostname = std::move(hostname);
    return who;
}

class CacheKeys : public InstancesTest {
protected:
    void SetUp() override {
        InstancesTest::SetUp();
        if (IsSkipped()) return;
        sql(server_and_master_key_rights);
        sql(installation);
    }
};

// The allowed peer's uuid-address-user-host joined by ':' is spelt by the
// denied peer's choice of uuid and host name around its own address.
TEST_F(CacheKeys, APeerOnTheDenyListIsNotLetInByAnAllowedPeersCachedAnswer) {
    auto& server = start_server();
    auto allowed = connect(server, "10.0.0.1:5000");
    const auto front = peer_identity("front", "x", "10.0.0.66:7000:alice:h");
    ASSERT_EQ(register_and_read(*allowed, front).result(), RegisterPeerResponse::OK);

    auto denied = connect(server, "10.0.0.66:7000");
    denied->send(register_peer(peer_identity("denied", "x:10.0.0.1:5000:alice", "h")));
    EXPECT_FALSE(denied->read()) << "the denied peer was answered";
    EXPECT_TRUE(eventually([&] { return server.log_has("BLOCKED: addr: 10.0.0.66:7000"); })) << server.log();
    EXPECT_EQ(sql("SELECT count(*) FROM peers_server WHERE server_id = 'denied'"), "0");
    EXPECT_NE(cached_status("denied"), "online");
}

// alice asking for "x:srv" and "alice:x" asking for "srv" joined by ':' are
// the same words; the second must not be answered alice's rights, and so
// must not receive the master key that only alice may have.
TEST_F(CacheKeys, AnIdHoldingTheSeparatorGetsItsOwnRightsNotAnotherPeersCachedOnes) {
    auto& server = start_server();
    // A target that the stores take to be online (start-up has marked every
    // row offline before).
    sql("INSERT INTO peers_server (id, server_id, addr, uuid, hostname, platform, status, created) VALUES "
        "(14, 'x:srv', '192.0.2.14:1', 'uuid-xsrv', 'xsrv-pc', 'Windows', 'online', NOW())");
    auto srv = connect(server, "10.0.0.2:2000");
    ASSERT_EQ(register_and_read(*srv, peer_identity("srv", "uuid-srv", "srv-pc")).result(), RegisterPeerResponse::OK);

    auto alice = connect(server, "10.0.1.1:1000");
    ASSERT_EQ(register_and_read(*alice, peer_identity("alice", "uuid-alice", "alice-pc")).result(),
              RegisterPeerResponse::OK);
    alice->send(punch_request("alice", "x:srv"));
    // Alice's rights toward "x:srv" are in the cache.
    ASSERT_TRUE(eventually([&] { return redis_cli("KEYS 'token-from-to-perms:*'").size() > 1; })) << server.log();

    auto other = connect(server, "10.0.1.2:1000");
    ASSERT_EQ(register_and_read(*other, peer_identity("alice:x", "uuid-ax", "ax-pc")).result(),
              RegisterPeerResponse::OK);
    other->send(punch_request("alice:x", "srv"));
    const auto forwarded = read_rendezvous(*srv);
    ASSERT_TRUE(forwarded && forwarded->has_punch_hole()) << (forwarded ? forwarded->ShortDebugString() : "nothing");
    EXPECT_EQ(forwarded->punch_hole().client_id(), "alice:x");
    srv->send(punch_sent("10.0.1.2:1000"));
    const auto answer = read_rendezvous(*other);
    ASSERT_TRUE(answer && answer->has_punch_hole_response()) << (answer ? answer->ShortDebugString() : "nothing");
    EXPECT_EQ(answer->punch_hole_response().master_key(), "");
    EXPECT_THAT(std::vector<std::string>(answer->punch_hole_response().permissions().begin(),
                                         answer->punch_hole_response().permissions().end()),
                testing::Not(testing::Contains("account.can_login_by_master_key")));
}

}  // namespace
}  // namespace kalvero_test
