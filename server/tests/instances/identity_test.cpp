// Connections that name a peer they are not: a master-mode kalvero-server on
// PostgreSQL and Redis must give them nothing of that peer's (its rights,
// access rules, master key or user) and let nothing they do or leave behind
// speak for it; nor may the old connection of a peer that registered again.
#include "instance_fixture.h"

#include <gmock/gmock.h>

#include <set>
#include <utility>

namespace kalvero_test {
namespace {

using testing::HasSubstr;

// `alice` may use the server and log in with a master key; `srv` is the
// target, with its secret; `watcher` and `peer-x` are ordinary peers. The
// account behind "tok-key" may log in with a master key, the one behind
// "tok-plain" (account 2) may do nothing. Remote control is open to
// everybody; file transfer only to the peer alice and to account 2.
// Alice's row names her usual address, as the web application's table does
// between two flushes.
constexpr const char* installation = R"sql(
INSERT INTO peers_server (id, server_id, addr, uuid, hostname, platform, secret, status, created) VALUES
    (10, 'srv', '192.0.2.10:1', 'uuid-srv', 'srv-pc', 'Windows', 'srv-secret', 'offline', NOW()),
    (12, 'alice', '10.0.1.1:1000', 'uuid-alice', 'alice-pc', 'Windows', NULL, 'offline', NOW()),
    (14, 'watcher', '192.0.2.14:1', 'uuid-watcher', 'watcher-pc', 'Windows', NULL, 'offline', NOW()),
    (15, 'peer-x', '192.0.2.15:1', 'uuid-peer-x', 'peer-x-pc', 'Windows', NULL, 'offline', NOW());
INSERT INTO peers_server_groups (server_id, group_id) VALUES (10, 1), (12, 1), (12, 5), (14, 1), (15, 1);
INSERT INTO account_user (id, username) VALUES (1, 'keyholder'), (2, 'plain');
INSERT INTO account_user_user_permissions (user_id, permission_id) VALUES (1, 3);
INSERT INTO authtoken_token (key, user_id) VALUES ('tok-key', 1), ('tok-plain', 2);
INSERT INTO peers_acl (id, is_from_all, is_to_all) VALUES (1, true, true), (2, false, true), (3, false, true);
INSERT INTO peers_aclaction (acl_id, subject, is_deny) VALUES (1, 'FILE_TRANSFER', true);
INSERT INTO peers_acl_from_peers (acl_id, server_id) VALUES (2, 12);
INSERT INTO peers_acl_from_users (acl_id, user_id) VALUES (3, 2);
)sql";

// Alice's registration, and a second connection of her host.
constexpr const char* alice_at = "10.0.1.1:1000";
constexpr const char* alice_host_too = "10.0.1.1:2000";
// A host that is nobody's.
constexpr const char* elsewhere = "10.0.66.6:1000";

qrt::RendezvousMessage subscribe_to(const std::string& peer) {
    qrt::RendezvousMessage m;
    m.mutable_peers_subscribe()->add_peers(peer);
    return m;
}

qrt::RendezvousMessage session_started(const std::string& uuid, const std::string& client) {
    qrt::RendezvousMessage m;
    auto* s = m.mutable_session_stat();
    s->set_server_id("srv");
    s->set_client_id(client);
    s->set_punch_type(qrt::NAT);
    s->set_uuid(uuid);
    s->set_started(true);
    return m;
}

std::set<std::string> members(const std::string& redis_cli_output) {
    std::set<std::string> out;
    std::string line;
    for (char ch : redis_cli_output) {
        if (ch != '\n') {
            line += ch;
        } else if (!line.empty()) {
            out.insert(std::exchange(line, std::string()));
        }
    }
    if (!line.empty()) out.insert(line);
    return out;
}

class Identity : public InstancesTest {
protected:
    void SetUp() override {
        InstancesTest::SetUp();
        if (IsSkipped()) return;
        sql(server_and_master_key_rights);
        sql(installation);
        server_ = &start_server();
        srv_ = registered(*server_, "srv", "10.0.0.2:2000");
    }

    // Waits until the connection labelled `label` (or, where a claim still
    // became the label, `claimed`) has left, and a little longer for what
    // its end does in the stores.
    void wait_for_end(const std::string& label, const std::string& claimed) {
        ASSERT_TRUE(eventually([&] {
            return server_->log_has("Disconnected: " + label) || server_->log_has("Disconnected: " + claimed);
        })) << server_->log();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    ServerProcess* server_ = nullptr;
    std::unique_ptr<PeerClient> srv_;
};

// Alice's master key right is hers, on her own connections; a connection that
// only names her, with no token, is served with no rights at all, and a
// token's rights count on their own.
TEST_F(Identity, TheMasterKeyGoesToTheBoundRequesterOrWithTheTokensRight) {
    auto alice = registered(*server_, "alice", alice_at);
    auto peer_x = registered(*server_, "peer-x", "10.0.2.1:1000");
    const std::set<std::string> alices = {"account.can_login_by_master_key", "peers.can_connect_to_server"};
    struct Case {
        const char* what;
        std::string address;
        std::string token;
        bool key;
        std::set<std::string> permissions;
    };
    const Case cases[] = {
        {"alice's own connection", alice_at, "", true, alices},
        {"a second connection of alice's host", alice_host_too, "", true, alices},
        {"another host naming alice", elsewhere, "", false, {}},
        {"a connection registered as another peer, naming alice", "10.0.2.1:1000", "", false, {}},
        {"another host naming alice, with a token that has the right", "10.0.66.7:1000", "tok-key", true,
         {"account.can_login_by_master_key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<PeerClient> fresh;
        PeerClient* requester = alice.get();
        if (c.address == "10.0.2.1:1000") {
            requester = peer_x.get();
        } else if (c.address != alice_at) {
            fresh = connect(*server_, c.address);
            requester = fresh.get();
        }
        const auto answer =
            answered(*requester, *srv_, c.address, punch_request("alice", "srv", qrt::NAT, qrt::DEFAULT_CONN, c.token));
        ASSERT_TRUE(answer && answer->has_punch_hole_response()) << describe(answer);
        const auto& r = answer->punch_hole_response();
        EXPECT_EQ(r.master_key(), c.key ? "srv-secret" : "");
        EXPECT_EQ(std::set<std::string>(r.permissions().begin(), r.permissions().end()), c.permissions);
    }
    EXPECT_THAT(server_->log(), testing::Not(HasSubstr("srv-secret")));
}

// A rule from the peer alice is hers: a connection naming her meets only the
// rules from everybody and from its token's account.
TEST_F(Identity, AClaimedIdBringsNoAccessRuleOfThatPeer) {
    auto alice = registered(*server_, "alice", alice_at);
    struct Case {
        const char* what;
        std::string address;
        int conn_type;
        std::string token;
        bool allowed;
    };
    const Case cases[] = {
        {"file transfer from alice's host", alice_host_too, qrt::FILE_TRANSFER, "", true},
        {"file transfer from a host naming alice", elsewhere, qrt::FILE_TRANSFER, "", false},
        {"remote control from a host naming alice: open to everybody", "10.0.66.7:1000", qrt::DEFAULT_CONN, "", true},
        {"file transfer with the token of the account it is open to", "10.0.66.8:1000", qrt::FILE_TRANSFER,
         "tok-plain", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto requester = connect(*server_, c.address);
        requester->send(punch_request("alice", "srv", qrt::NAT, c.conn_type, c.token));
        if (c.allowed) {
            const auto asked = read_rendezvous(*srv_);
            ASSERT_TRUE(asked && asked->has_punch_hole()) << describe(asked);
            EXPECT_EQ(asked->punch_hole().client_public_addr(), c.address);
        } else {
            const auto refused = read_rendezvous(*requester);
            ASSERT_TRUE(refused && refused->has_punch_hole_response()) << describe(refused);
            EXPECT_EQ(refused->punch_hole_response().other_failure(), no_file_transfer);
        }
    }
}

// The account of a request's token is recorded for the sessions of the peer
// the request spoke for, never for one it only named.
TEST_F(Identity, AClaimedIdGetsNoUserRecordedForItsSessions) {
    auto alice = registered(*server_, "alice", alice_at);
    const std::string claimed_uuid = "5b0c7e3e-0000-4000-8000-000000000001";
    const std::string bound_uuid = "5b0c7e3e-0000-4000-8000-000000000002";
    auto impostor = connect(*server_, elsewhere);
    impostor->send(punch_request("alice", "srv", qrt::NAT, qrt::DEFAULT_CONN, "tok-plain"));
    ASSERT_TRUE(read_rendezvous(*srv_));
    impostor->send(session_started(claimed_uuid, "alice"));
    ASSERT_TRUE(still_served(*impostor));

    auto second = connect(*server_, alice_host_too);
    second->send(punch_request("alice", "srv", qrt::NAT, qrt::DEFAULT_CONN, "tok-plain"));
    ASSERT_TRUE(read_rendezvous(*srv_));
    second->send(session_started(bound_uuid, "alice"));
    ASSERT_TRUE(still_served(*second));

    const auto user_of = [&](const std::string& uuid) {
        return sql("SELECT coalesce(user_id::text, '-') FROM peers_connection WHERE uuid = '" + uuid + "'");
    };
    EXPECT_EQ(user_of(claimed_uuid), "-");
    EXPECT_EQ(user_of(bound_uuid), "2");
}

// A connection that named alice, filed events and left: alice stays online,
// keeps her subscriptions and subscribers, and nobody hears she went away.
TEST_F(Identity, AConnectionThatOnlyNamedAPeerNeverSpeaksForIt) {
    auto watcher = registered(*server_, "watcher", "10.0.4.1:1000");
    watcher->send(subscribe_to("alice"));
    ASSERT_TRUE(read_rendezvous(*watcher));
    auto alice = registered(*server_, "alice", alice_at);
    const auto online = read_rendezvous(*watcher);
    ASSERT_TRUE(online && online->has_peer_status_changed()) << describe(online);
    alice->send(subscribe_to("srv"));
    ASSERT_TRUE(read_rendezvous(*alice));

    {
        auto impostor = connect(*server_, elsewhere);
        impostor->send(punch_request("alice", "srv"));
        ASSERT_TRUE(read_rendezvous(*srv_));
        qrt::RendezvousMessage event;
        event.mutable_client_event()->set_event_type(qrt::ClientEvent::STARTED);
        impostor->send(event);
        qrt::RendezvousMessage log;
        log.mutable_log_event()->set_log_file_name("forged.log");
        impostor->send(log);
        impostor->send(subscribe_to("peer-x"));
        ASSERT_TRUE(read_rendezvous(*impostor));
        impostor->close();
    }
    wait_for_end(elsewhere, "alice");

    EXPECT_EQ(cached_status("alice"), "online");
    EXPECT_EQ(members(redis_cli("SMEMBERS sub_for:alice")), std::set<std::string>{"srv"});
    EXPECT_EQ(members(redis_cli("SMEMBERS sub_by:alice")), std::set<std::string>{"watcher"});
    EXPECT_EQ(sql("SELECT count(*) FROM pgq_job WHERE args->>'server_id' = 'alice'"), "0");
    EXPECT_TRUE(still_served(*watcher)) << "no status change came before the probe's answer";
    EXPECT_TRUE(still_served(*alice));
}

// Alice registered again from a new connection: when her old one ends, she
// stays online with the subscriptions and the open session of the new one.
TEST_F(Identity, TheEndOfAnOldConnectionLeavesTheNewRegistrationAlone) {
    auto watcher = registered(*server_, "watcher", "10.0.4.1:1000");
    watcher->send(subscribe_to("alice"));
    ASSERT_TRUE(read_rendezvous(*watcher));
    auto old = registered(*server_, "alice", alice_at);
    old->send(subscribe_to("srv"));
    ASSERT_TRUE(read_rendezvous(*old));
    auto fresh = registered(*server_, "alice", alice_host_too);
    fresh->send(subscribe_to("watcher"));
    ASSERT_TRUE(read_rendezvous(*fresh));
    for (int i = 0; i < 2; ++i) {
        const auto online = read_rendezvous(*watcher);
        ASSERT_TRUE(online && online->has_peer_status_changed() && online->peer_status_changed().online())
            << describe(online);
    }
    const std::string uuid = "5b0c7e3e-0000-4000-8000-000000000003";
    fresh->send(session_started(uuid, "alice"));
    ASSERT_TRUE(still_served(*fresh));
    ASSERT_EQ(sql("SELECT (finished IS NULL) FROM peers_connection WHERE uuid = '" + uuid + "'"), "t");

    old->close();
    wait_for_end("alice", "alice");

    EXPECT_EQ(cached_status("alice"), "online");
    EXPECT_EQ(cached_id_at(alice_host_too), "alice");
    // "probe" is what the new connection's liveness check subscribed to.
    EXPECT_EQ(members(redis_cli("SMEMBERS sub_for:alice")), (std::set<std::string>{"srv", "watcher", "probe"}));
    EXPECT_EQ(sql("SELECT (finished IS NULL) FROM peers_connection WHERE uuid = '" + uuid + "'"), "t");
    EXPECT_TRUE(still_served(*watcher)) << "no status change came before the probe's answer";
    EXPECT_TRUE(still_served(*fresh));
}

}  // namespace
}  // namespace kalvero_test
