// Punch holes and relays brokered by master-mode kalvero-server processes
// between real WebSocket clients: the rights from PostgreSQL's access lists,
// the relay rows, and two instances that meet through Redis.
#include "instance_fixture.h"

#include <gmock/gmock.h>

#include <set>

namespace kalvero_test {
namespace {

using qrt::RegisterPeerResponse;
using testing::HasSubstr;
using testing::Not;


// Targets `srv` (Windows, with a master key) and `phone` (Android) may use
// the server, and so may `alice`, who may also log in with the master key;
// `bob` has no rights.
// One access list lets everybody reach everybody except for file transfer,
// tunnels, policies and terminals. `carol`'s access list allows nothing.
constexpr const char* installation = R"sql(
INSERT INTO django_content_type (id, app_label) VALUES (1, 'peers'), (2, 'account');
INSERT INTO auth_permission (id, content_type_id, codename) VALUES
    (1, 1, 'can_connect_to_server'), (3, 2, 'can_login_by_master_key'), (4, 2, 'can_connect_to_mobile');
INSERT INTO auth_group_permissions (group_id, permission_id) VALUES (1, 1), (5, 3);
INSERT INTO peers_server (id, server_id, addr, uuid, hostname, platform, secret, status, created) VALUES
    (10, 'srv', '192.0.2.10:1', 'uuid-srv', 'srv-pc', 'Windows', 'srv-secret', 'offline', NOW()),
    (11, 'phone', '192.0.2.11:1', 'uuid-phone', 'phone', 'Android', 'phone-secret', 'offline', NOW()),
    (12, 'alice', '192.0.2.12:1', 'uuid-alice', 'alice-pc', 'Windows', NULL, 'offline', NOW()),
    (13, 'bob', '192.0.2.13:1', 'uuid-bob', 'bob-pc', 'Windows', NULL, 'offline', NOW());
INSERT INTO peers_server_groups (server_id, group_id) VALUES (10, 1), (11, 1), (12, 1), (12, 5);
INSERT INTO account_user (id, username) VALUES (1, 'alice');
INSERT INTO authtoken_token (key, user_id) VALUES ('tok-alice', 1);
INSERT INTO peers_acl (id, is_from_all, is_to_all) VALUES (1, true, true);
INSERT INTO peers_aclaction (acl_id, subject, is_deny) VALUES
    (1, 'FILE_TRANSFER', true), (1, 'PORT_FORWARD', true), (1, 'RDP', true), (1, 'POLICY', true),
    (1, 'TERMINAL', true);
INSERT INTO peers_relay (host, lat, lon) VALUES ('relay-north.example', 64.0, 40.0), ('relay-south.example', -12.0, 131.0);
)sql";

class Brokering : public InstancesTest {
protected:
    void SetUp() override {
        InstancesTest::SetUp();
        if (IsSkipped()) return;
        sql(installation);
    }

    // The punch hole from `client` at `address` to `srv`, answered by the
    // target: the response the requester reads. The requester registers as
    // `client` first when `registers`.
    std::optional<qrt::RendezvousMessage> punch(const ServerProcess& from, PeerClient& target,
                                                const std::string& client, const std::string& address,
                                                bool registers, const std::string& token = "") {
        auto requester = registers ? registered(from, client, address) : connect(from, address);
        return answered(*requester, target, address, punch_request(client, "srv", qrt::NAT, qrt::DEFAULT_CONN, token));
    }
};

TEST_F(Brokering, RefusalsComeFromTheAccessListsWithTheirTexts) {
    auto& server = start_server();
    auto srv = registered(server, "srv", "10.0.0.2:2000");
    auto phone = registered(server, "phone", "10.0.0.3:2000", "Android");
    struct Case {
        const char* what;
        std::string target;
        int conn_type;
        std::string token;
        std::optional<std::string> refusal;  // nothing: the target is asked
    };
    const Case cases[] = {
        {"remote control is allowed", "srv", qrt::DEFAULT_CONN, "", std::nullopt},
        {"file transfer is denied", "srv", qrt::FILE_TRANSFER, "", no_file_transfer},
        {"port forwarding is denied", "srv", qrt::PORT_FORWARD, "", no_tunnel},
        {"rdp is denied", "srv", qrt::RDP, "", no_tunnel},
        {"policies are denied", "srv", qrt::POLICY, "", no_policy},
        {"terminals are denied", "srv", qrt::TERMINAL, "", no_terminal},
        {"a phone needs a login", "phone", qrt::DEFAULT_CONN, "", mobile_login_needed},
        {"a phone needs the right", "phone", qrt::DEFAULT_CONN, "tok-alice", mobile_not_allowed},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto requester = connect(server, "10.0.1." + std::to_string(++n) + ":1000");
        requester->send(punch_request("bob", c.target, qrt::NAT, c.conn_type, c.token));
        if (c.refusal) {
            const auto answer = read_rendezvous(*requester);
            ASSERT_TRUE(answer && answer->has_punch_hole_response()) << describe(answer);
            EXPECT_EQ(answer->punch_hole_response().other_failure(), *c.refusal);
            EXPECT_TRUE(still_served(*requester));
        } else {
            auto& target = c.target == "srv" ? *srv : *phone;
            const auto forwarded = read_rendezvous(target);
            EXPECT_TRUE(forwarded && forwarded->has_punch_hole()) << describe(forwarded);
        }
    }

    // Nobody of that id: the empty answer, and the requester stays.
    auto requester = connect(server, "10.0.2.1:1000");
    requester->send(punch_request("bob", "nobody"));
    const auto answer = read_rendezvous(*requester);
    ASSERT_TRUE(answer && answer->has_punch_hole_response()) << describe(answer);
    EXPECT_EQ(answer->punch_hole_response().ByteSizeLong(), 0u);
    EXPECT_TRUE(still_served(*requester));

    // An access list that allows no remote control refuses it too.
    sql("UPDATE peers_acl SET is_active = false");
    sql("INSERT INTO peers_acl (id, is_from_all, is_to_all) VALUES (2, true, true)");
    sql("INSERT INTO peers_aclaction (acl_id, subject, is_deny) VALUES (2, 'DEFAULT_CONN', true)");
    redis_cli("FLUSHDB");  // the cached rights of the peers above
    auto later = registered(server, "srv", "10.0.0.2:2001");
    auto refused = connect(server, "10.0.2.2:1000");
    refused->send(punch_request("bob", "srv"));
    const auto denied = read_rendezvous(*refused);
    ASSERT_TRUE(denied && denied->has_punch_hole_response()) << describe(denied);
    EXPECT_EQ(denied->punch_hole_response().other_failure(), no_remote_control);
}

// Only alice's own connection gets the key: a connection that merely names
// her is served with no rights at all.
TEST_F(Brokering, TheMasterKeyGoesOnlyToARequesterWithItsRight) {
    auto& server = start_server();
    auto srv = registered(server, "srv", "10.0.0.2:2000");

    const auto to_alice = punch(server, *srv, "alice", "10.0.1.1:1000", true);
    ASSERT_TRUE(to_alice && to_alice->has_punch_hole_response()) << describe(to_alice);
    const auto& a = to_alice->punch_hole_response();
    EXPECT_EQ(a.master_key(), "srv-secret");
    EXPECT_EQ(a.server_public_addr(), "203.0.113.7:21116");
    EXPECT_EQ(a.client_public_addr(), "10.0.1.1:1000");
    EXPECT_EQ(a.server_version(), "4.5.6");
    EXPECT_THAT(std::vector<std::string>(a.permissions().begin(), a.permissions().end()),
                testing::UnorderedElementsAre("account.can_login_by_master_key", "peers.can_connect_to_server"));

    const auto naming_alice = punch(server, *srv, "alice", "10.0.1.9:1000", false);
    ASSERT_TRUE(naming_alice && naming_alice->has_punch_hole_response()) << describe(naming_alice);
    EXPECT_EQ(naming_alice->punch_hole_response().master_key(), "");
    EXPECT_EQ(naming_alice->punch_hole_response().permissions_size(), 0);

    const auto to_bob = punch(server, *srv, "bob", "10.0.1.2:1000", false);
    ASSERT_TRUE(to_bob && to_bob->has_punch_hole_response()) << describe(to_bob);
    EXPECT_EQ(to_bob->punch_hole_response().master_key(), "");
    EXPECT_THAT(server.log(), Not(HasSubstr("srv-secret")));
}

// A connection that claims the registered target's id but fails its
// registration cannot answer in its place: the requester gets the real
// target's answer, and no secret through the impostor.
TEST_F(Brokering, AnImpostorCannotAnswerForTheTarget) {
    auto& server = start_server();
    auto srv = registered(server, "srv", "10.0.0.2:2000");
    auto impostor = connect(server, "10.0.9.9:2000");
    PeerIdentity forged = target_identity("srv");
    forged.uuid = "uuid-forged";
    ASSERT_EQ(register_and_read(*impostor, forged).result(), RegisterPeerResponse::UUID_MISMATCH);

    auto alice = registered(server, "alice", "10.0.1.1:1000");
    alice->send(punch_request("alice", "srv"));
    ASSERT_TRUE(read_rendezvous(*srv));
    impostor->send(punch_sent("10.0.1.1:1000", "forged"));
    ASSERT_TRUE(still_served(*impostor));
    srv->send(punch_sent("10.0.1.1:1000", "real"));
    const auto answer = read_rendezvous(*alice);
    ASSERT_TRUE(answer && answer->has_punch_hole_response()) << describe(answer);
    EXPECT_EQ(answer->punch_hole_response().server_version(), "real");
    EXPECT_EQ(answer->punch_hole_response().master_key(), "srv-secret");
}

// Relayed bytes through the server: what the controlled side sends before the
// controlling side is there comes first, in order, then live data both ways.
void relay_bytes(PeerClient& server_side, PeerClient& client_side, const std::string& uuid) {
    server_side.send(attach_relay(uuid, false));
    for (const auto* chunk : {"s-1", "s-22", "s-333"}) server_side.send_binary(chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client_side.send(attach_relay(uuid, true));
    server_side.send_binary("s-live");
    for (const auto* expected : {"s-1", "s-22", "s-333", "s-live"}) {
        const auto got = client_side.read();
        ASSERT_TRUE(got) << expected;
        EXPECT_EQ(*got, expected);
    }
    for (const auto* chunk : {"c-1", "c-22"}) client_side.send_binary(chunk);
    for (const auto* expected : {"c-1", "c-22"}) {
        const auto got = server_side.read();
        ASSERT_TRUE(got) << expected;
        EXPECT_EQ(*got, expected);
    }
}

// The relay request reaches the target with a relay from the stored rows,
// its answer reaches the requester, and both then meet on the relay.
void broker_relay(PeerClient& srv, const std::function<std::unique_ptr<PeerClient>(const std::string&)>& connect) {
    auto alice = connect("10.0.1.1:1000");
    ASSERT_EQ(register_and_read(*alice, target_identity("alice")).result(), RegisterPeerResponse::OK);
    alice->send(punch_request("alice", "srv", qrt::RELAY));
    const auto asked = read_rendezvous(srv);
    ASSERT_TRUE(asked && asked->has_request_relay()) << describe(asked);
    const auto uuid = asked->request_relay().uuid();
    EXPECT_EQ(uuid.size(), 36u) << uuid;
    srv.send(relay_sent("10.0.1.1:1000", uuid, asked->request_relay().relay_server()));
    const auto answer = read_rendezvous(*alice);
    ASSERT_TRUE(answer && answer->has_relay_response()) << describe(answer);
    EXPECT_EQ(answer->relay_response().uuid(), uuid);
    EXPECT_EQ(answer->relay_response().relay_server(), asked->request_relay().relay_server());
    EXPECT_EQ(answer->relay_response().master_key(), "srv-secret");

    auto server_side = connect("10.0.3.1:1");
    auto client_side = connect("10.0.3.2:1");
    relay_bytes(*server_side, *client_side, uuid);
}

TEST_F(Brokering, RelaysComeFromTheStoredRowsRoundRobin) {
    auto& server = start_server();
    auto srv = registered(server, "srv", "10.0.0.2:2000");
    std::set<std::string> chosen;
    for (int i = 0; i < 2; ++i) {
        auto alice = connect(server, "10.0.1." + std::to_string(10 + i) + ":1000");
        alice->send(punch_request("alice", "srv", qrt::RELAY));
        const auto asked = read_rendezvous(*srv);
        ASSERT_TRUE(asked && asked->has_request_relay()) << describe(asked);
        chosen.insert(asked->request_relay().relay_server());
    }
    EXPECT_EQ(chosen, (std::set<std::string>{"relay-north.example", "relay-south.example"}));

    auto c = [&](const std::string& address) { return connect(server, address); };
    broker_relay(*srv, c);
}

TEST_F(Brokering, GeoRelayChoiceTakesTheRelayNearestTheTarget) {
    // The target's network lies in the south; the requester's in the north.
    sql("INSERT INTO peers_subnetgeo (cidr, lat, lon) VALUES ('10.0.0.0/24', -12.5, 131.2), "
        "('10.0.1.0/24', 64.1, 40.1)");
    auto& server = start_server({"use_geo_relay = true"});
    auto srv = registered(server, "srv", "10.0.0.2:2000");
    for (int i = 0; i < 3; ++i) {
        auto alice = connect(server, "10.0.1." + std::to_string(10 + i) + ":1000");
        alice->send(punch_request("alice", "srv", qrt::RELAY));
        const auto asked = read_rendezvous(*srv);
        ASSERT_TRUE(asked && asked->has_request_relay()) << describe(asked);
        EXPECT_EQ(asked->request_relay().relay_server(), "relay-south.example");
    }
}

// The relay watchdog (a pass at start-up, then one a minute) writes each
// relay's traffic to its session row, and drops a relay once a side has left.
TEST_F(Brokering, TheWatchdogReportsTrafficAndDropsARelayWithASideGone) {
    auto& server = start_server();
    auto srv = registered(server, "srv", "10.0.0.2:2000");
    auto alice = connect(server, "10.0.1.1:1000");
    alice->send(punch_request("alice", "srv", qrt::RELAY));
    const auto asked = read_rendezvous(*srv);
    ASSERT_TRUE(asked && asked->has_request_relay()) << describe(asked);
    const auto uuid = asked->request_relay().uuid();

    qrt::RendezvousMessage started;
    auto* stat = started.mutable_session_stat();
    stat->set_server_id("srv");
    stat->set_client_id("alice");
    stat->set_punch_type(qrt::RELAY);
    stat->set_uuid(uuid);
    stat->set_started(true);
    alice->send(started);
    ASSERT_TRUE(still_served(*alice));

    auto server_side = connect(server, "10.0.3.1:1");
    auto client_side = connect(server, "10.0.3.2:1");
    relay_bytes(*server_side, *client_side, uuid);
    client_side->close();
    const std::string row = "SELECT traffic || ' ' || (finished IS NOT NULL) || ' ' || status_message "
                            "FROM peers_connection WHERE uuid = '" + uuid + "'";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (sql(row) != "25 true OK" && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(sql(row), "25 true OK");
    EXPECT_TRUE(server.log_has("Relay " + uuid + " client closed, droppped.")) << server.log();
}

// A CONNECTION_TYPE setting of "relay" turns every request into a relay.
TEST_F(Brokering, TheConnectionTypeSettingChoosesTheRelay) {
    set_setting("CONNECTION_TYPE", "'relay'");
    auto& server = start_server();
    auto srv = registered(server, "srv", "10.0.0.2:2000");
    auto alice = connect(server, "10.0.1.1:1000");
    alice->send(punch_request("alice", "srv", qrt::NAT));
    const auto asked = read_rendezvous(*srv);
    ASSERT_TRUE(asked && asked->has_request_relay()) << describe(asked) << server.log();
}

// Two instances on one Redis and one PostgreSQL: a requester on one reaches
// a target on the other, for punch holes, relays and status changes, also
// after Redis was restarted under both.
TEST_F(Brokering, TwoInstancesBrokerThroughRedis) {
    auto& a = start_server();
    auto& b = start_server();
    auto srv = registered(b, "srv", "10.0.0.2:2000");

    const auto answer = punch(a, *srv, "alice", "10.0.1.1:1000", true);
    ASSERT_TRUE(answer && answer->has_punch_hole_response()) << describe(answer) << a.log() << b.log();
    EXPECT_EQ(answer->punch_hole_response().server_version(), "4.5.6");
    EXPECT_EQ(answer->punch_hole_response().master_key(), "srv-secret");

    auto on_a = [&](const std::string& address) { return connect(a, address); };
    broker_relay(*srv, on_a);

    // A subscriber on one instance hears of a peer that comes and goes on the other.
    auto watcher = registered(a, "watcher", "10.0.4.1:1000");
    qrt::RendezvousMessage subscribe;
    subscribe.mutable_peers_subscribe()->add_peers("phone");
    watcher->send(subscribe);
    ASSERT_TRUE(read_rendezvous(*watcher));
    {
        auto phone = registered(b, "phone", "10.0.0.3:2000", "Android");
        const auto online = read_rendezvous(*watcher);
        ASSERT_TRUE(online && online->has_peer_status_changed()) << describe(online);
        EXPECT_EQ(online->peer_status_changed().id(), "phone");
        EXPECT_TRUE(online->peer_status_changed().online());
        phone->close();
    }
    const auto offline = read_rendezvous(*watcher);
    ASSERT_TRUE(offline && offline->has_peer_status_changed()) << describe(offline);
    EXPECT_FALSE(offline->peer_status_changed().online());

    // A payload that no instance wrote is logged and skipped.
    redis_cli("PUBLISH kalvero not-a-relayed-message");
    EXPECT_TRUE(eventually([&] { return a.log_has("Invalid pubsub message") && b.log_has("Invalid pubsub message"); }))
        << a.log();

    // Redis goes away and comes back: both instances subscribe again by
    // themselves, and brokering across them works as before.
    redis_->stop();
    redis_->start();
    EXPECT_TRUE(eventually([&] {
        return redis_cli("PUBSUB NUMSUB kalvero").find("\n2") != std::string::npos;
    })) << redis_cli("PUBSUB NUMSUB kalvero");
    auto srv_again = registered(b, "srv", "10.0.0.2:2001");
    const auto again = punch(a, *srv_again, "alice", "10.0.1.2:1000", true);
    ASSERT_TRUE(again && again->has_punch_hole_response()) << describe(again) << a.log();
    EXPECT_EQ(again->punch_hole_response().server_version(), "4.5.6");
    EXPECT_TRUE(a.running() && b.running());
}

}  // namespace
}  // namespace kalvero_test
