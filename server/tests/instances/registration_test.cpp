// Registration, certificates, sessions, subscriptions and the slave login of
// a kalvero-server in master mode, over real WebSockets, on PostgreSQL and
// Redis.
#include "instance_fixture.h"

#include "facade.pb.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace kalvero_test {
namespace {

using qrt::RegisterPeerResponse;
using testing::HasSubstr;
using testing::Not;

// Peers of the web application: `known` in group 1 (it may use the server),
// `viewer` in group 2 (it may only view), `elsewhere` under another id on the
// host named "shared-pc", and the user "alice" whose token brings the right.
constexpr const char* installation = R"sql(
INSERT INTO django_content_type (id, app_label) VALUES (1, 'peers');
INSERT INTO auth_permission (id, content_type_id, codename) VALUES (1, 1, 'can_connect_to_server'), (2, 1, 'view');
INSERT INTO auth_group_permissions (group_id, permission_id) VALUES (1, 1), (1, 2), (2, 2);
INSERT INTO peers_server (id, server_id, addr, uuid, hostname, platform, status, created) VALUES
    (10, 'known', '192.0.2.10:1', 'uuid-known', 'known-pc', 'Windows', 'offline', NOW()),
    (11, 'viewer', '192.0.2.11:1', 'uuid-viewer', 'viewer-pc', 'Windows', 'offline', NOW()),
    (12, 'elsewhere', '192.0.2.12:1', 'uuid-shared', 'shared-pc', 'Windows', 'offline', NOW()),
    (13, 'tokened', '192.0.2.13:1', 'uuid-tokened', 'tokened-pc', 'Windows', 'offline', NOW());
INSERT INTO peers_server_groups (server_id, group_id) VALUES (10, 1), (11, 2);
INSERT INTO account_user (id, username) VALUES (1, 'alice');
INSERT INTO account_user_user_permissions (user_id, permission_id) VALUES (1, 1);
INSERT INTO authtoken_token (key, user_id) VALUES ('tok-alice', 1);
INSERT INTO peers_blacklist (item_type, item) VALUES ('hostname', 'banned-pc');
)sql";

// Fills just the five fields a registration case varies; whatever else PeerIdentity holds keeps
// its defaults. The default version lies above the 2.6.1217 boundary that the table probes, so a
// caller that leaves it out gets the rules for newer clients, under which an id equal to the
// hostname is refused.
PeerIdentity identity(std::string id, std::string uuid, std::string hostname, std::string version = "2.8.1705",
                      std::string token = "") {
    PeerIdentity who;
    who.id = std::move(id);
    who.uuid = std::move(uuid);
    who.hostname = std::move(hostname);
    who.version = std::move(version);
    who.access_token = std::move(token);
    return who;
}

// Which id, if any, a refusal tells the peer to take instead. `none` demands that the field is
// absent, not merely empty; `random` is checked by its shape since its value cannot be foretold;
// `elsewhere` is the id of the row in `installation` that already holds the hostname "shared-pc".
enum class RequiredId { none, random, hostname, elsewhere };

// One registration and what must come back. `options` are added ahead of the listener table, so
// they act as top-level settings. `permissions` has to be listed in sorted order, because the test
// sorts the received list before comparing the two.
struct Case {
    const char* name;
    std::vector<std::string> options;  // lines of the configuration file
    PeerIdentity who;
    RegisterPeerResponse::Result result;
    RequiredId required;
    bool request_csr;
    std::vector<std::string> permissions;
};

// Two rows pin the version boundary: with id and hostname equal, 2.6.1216 is accepted as it is,
// while 2.6.1217 gets a mismatch and a new id. The uuid decides in others: "known" with
// "uuid-other" is refused although its group has the right. In the last row, "fresh" sends the
// uuid and hostname stored for "elsewhere", so with `conflict` on it is pointed to that id.
// Accepted rows expect a request for a CSR, refused ones do not.
const Case cases[] = {
    {"NewPeerIsStoredAndAskedForACertificate", {}, identity("fresh", "uuid-fresh", "fresh-pc"),
     RegisterPeerResponse::OK, RequiredId::none, true, {}},
    {"KnownPeerGetsItsGroupsPermissions", {}, identity("known", "uuid-known", "known-pc"), RegisterPeerResponse::OK,
     RequiredId::none, true, {"peers.can_connect_to_server", "peers.view"}},
    {"KnownPeerWithoutTheRightIsDenied", {}, identity("viewer", "uuid-viewer", "viewer-pc"),
     RegisterPeerResponse::ACCESS_DENIED, RequiredId::none, false, {}},
    {"TokenBringsTheRight", {}, identity("tokened", "uuid-tokened", "tokened-pc", "2.8.1705", "tok-alice"),
     RegisterPeerResponse::OK, RequiredId::none, true, {"peers.can_connect_to_server"}},
    {"ChangedUuidIsAMismatch", {}, identity("known", "uuid-other", "known-pc"), RegisterPeerResponse::UUID_MISMATCH,
     RequiredId::none, false, {}},
    {"OldClientKeepsItsHostnameAsId", {}, identity("old-pc", "uuid-old", "old-pc", "2.6.1216"),
     RegisterPeerResponse::OK, RequiredId::none, true, {}},
    {"NewClientNamedAfterItsHostGetsARandomId", {}, identity("new-pc", "uuid-new", "new-pc", "2.6.1217"),
     RegisterPeerResponse::UUID_MISMATCH, RequiredId::random, false, {}},
    {"HostnameAsIdAsksForTheHostname", {"hostname_as_id = true"}, identity("fresh", "uuid-fresh", "fresh-pc"),
     RegisterPeerResponse::UUID_MISMATCH, RequiredId::hostname, false, {}},
    {"ConflictFindsTheHostUnderAnotherId", {"conflict = true"}, identity("fresh", "uuid-shared", "shared-pc"),
     RegisterPeerResponse::UUID_MISMATCH, RequiredId::elsewhere, false, {}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The fixture is built anew for each row, with its own database and Redis, so several rows can use
// the id "fresh" without seeing what another one stored.
class RegistrationTable : public InstancesTest, public testing::WithParamInterface<Case> {};

// Each row runs the same path: seed the tables, start a server with the row's options, register
// over one connection, then compare the answer with the row and the stores with the result.
TEST_P(RegistrationTable, AnswersFromTheStoresAndKeepsTheConnection) {
    const auto& c = GetParam();
    // The rows go in before the server starts, so anything it reads from the database at start-up
    // already includes them.
    sql(installation);
    auto& server = start_server(c.options);
    auto peer = connect(server, "10.0.0.1:5000");
    const auto answer = register_and_read(*peer, c.who);
    EXPECT_EQ(answer.result(), c.result) << answer.ShortDebugString();
    EXPECT_EQ(answer.request_csr(), c.request_csr);
    auto permissions = std::vector<std::string>(answer.permissions().begin(), answer.permissions().end());
    // The order in which permissions arrive is not part of what is tested; sorting makes the
    // comparison with the row's sorted list exact in content, duplicates included.
    std::sort(permissions.begin(), permissions.end());
    EXPECT_EQ(permissions, c.permissions);
    switch (c.required) {
        case RequiredId::none: EXPECT_FALSE(answer.has_required_id()); break;
        case RequiredId::hostname: EXPECT_EQ(answer.required_id(), c.who.hostname); break;
        case RequiredId::elsewhere: EXPECT_EQ(answer.required_id(), "elsewhere"); break;
        case RequiredId::random: {
            const std::string id = answer.required_id();
            // Nine decimal digits is the whole contract checked here. The size is compared
            // separately because all_of is also true for an empty string.
            EXPECT_EQ(id.size(), 9u) << id;
            EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << id;
            break;
        }
    }
    // Holds for refusals too: a peer told UUID_MISMATCH or ACCESS_DENIED can go on using the same
    // connection, unlike a blacklisted one, which is cut off.
    EXPECT_TRUE(still_served(*peer)) << "an answered registration keeps the connection";

    // An accepted peer is online under its address; a refused one leaves
    // the stores as they were.
    const bool ok = c.result == RegisterPeerResponse::OK;
    // From here on the stores are checked directly, since a correct answer alone would not show
    // that an accepted peer was recorded or a refused one left out.
    if (ok) {
        EXPECT_EQ(cached_status(c.who.id), "online");
        EXPECT_EQ(cached_id_at("10.0.0.1:5000"), c.who.id);
    } else {
        // Compared with "online" rather than with a fixed status, because refused ids differ:
        // "known" has a stored row that is offline, while "new-pc" has no row and may have no
        // cached record either.
        EXPECT_NE(cached_status(c.who.id), "online");
        EXPECT_EQ(cached_id_at("10.0.0.1:5000"), "");
        EXPECT_NE(sql("SELECT status FROM peers_server WHERE server_id = '" + c.who.id + "'"), "online");
    }
    // Three rows use the id "fresh", but the two run with `hostname_as_id` and `conflict` are
    // refused, so this block runs just for the plain new peer, whose row the server had to create.
    if (c.who.id == "fresh" && ok) {
        // PostgreSQL turns a boolean joined to text into "true", whereas one selected alone is
        // printed as "t"; the expected string depends on that.
        EXPECT_EQ(sql("SELECT status || ' ' || addr || ' ' || uuid || ' ' || free_tier FROM peers_server "
                      "WHERE server_id = 'fresh'"),
                  "online 10.0.0.1:5000 uuid-fresh true");
        // The cached record carries the tier the new row got.
        const auto record = nlohmann::json::parse(redis_cli("GET server:fresh"), nullptr, false);
        // The default of false makes a record without the field fail, just as one with the wrong
        // tier does.
        EXPECT_EQ(record.value("free_tier", false), true) << record.dump();
    }
    // The servers run at log level debug, so this covers the detailed output as well. It bites in
    // the row that registers with the token.
    EXPECT_THAT(server.log(), Not(HasSubstr("tok-alice")));
}

// The case name becomes the last part of the test's name, so names in the table must be unique and
// made of letters, digits and underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationTable, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

using MasterInstance = InstancesTest;

// The peer brings alice's token, which would give it the right to connect, so the cut-off can be
// put down to its blacklisted hostname and not to a lack of permission.
TEST_F(MasterInstance, ABlockedPeerIsCutOffWithoutAnswer) {
    sql(installation);
    auto& server = start_server();
    auto peer = connect(server, "10.0.0.1:5000");
    peer->send(register_peer(identity("banned", "uuid-banned", "banned-pc", "2.8.1705", "tok-alice")));
    EXPECT_FALSE(peer->read());
    // Polled, because the log is written by another process and the line may land after the
    // connection has ended.
    EXPECT_TRUE(eventually([&] { return server.log_has("BLOCKED: addr: 10.0.0.1:5000"); })) << server.log();
    EXPECT_THAT(server.log(), Not(HasSubstr("tok-alice")));
    EXPECT_EQ(sql("SELECT count(*) FROM peers_server WHERE server_id = 'banned'"), "0");
}

// A connection that claims a registered peer's id but fails the uuid check
// never speaks as that peer: when it leaves, the real peer stays online and
// keeps its subscriptions.
TEST_F(MasterInstance, AnImpostorThatLeavesTakesNothingOfTheRealPeer) {
    sql(installation);
    auto& server = start_server();
    auto real = connect(server, "10.0.0.1:5000");
    ASSERT_EQ(register_and_read(*real, identity("known", "uuid-known", "known-pc")).result(), RegisterPeerResponse::OK);
    qrt::RendezvousMessage subscribe;
    subscribe.mutable_peers_subscribe()->add_peers("viewer");
    real->send(subscribe);
    // Takes the answer to the subscription off the connection before the set is recorded as the
    // reference for the later comparison.
    ASSERT_TRUE(read_rendezvous(*real));
    ASSERT_EQ(cached_status("known"), "online");
    const auto subscriptions = redis_cli("SMEMBERS sub_by:known");

    {
        // The mismatch leaves this connection open, so closing it is a separate event: the server
        // has to clean up after a connection that named "known" without having become it.
        auto impostor = connect(server, "10.0.0.2:6000");
        EXPECT_EQ(register_and_read(*impostor, identity("known", "uuid-forged", "known-pc")).result(),
                  RegisterPeerResponse::UUID_MISMATCH);
        impostor->close();
    }
    ASSERT_TRUE(eventually([&] { return server.log_has("10.0.0.2:6000"); }));
    // The expected outcome is that nothing changes, which cannot be polled for: a check would pass
    // at once, before a wrong clean-up had run. The log line shows that the server saw the
    // address, and the fixed wait gives the departure time to take effect.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(cached_status("known"), "online");
    EXPECT_EQ(cached_id_at("10.0.0.1:5000"), "known");
    // The forged connection's address must not lead to "known" either, or a lookup by address
    // would reach the wrong connection.
    EXPECT_EQ(cached_id_at("10.0.0.2:6000"), "");
    EXPECT_EQ(redis_cli("SMEMBERS sub_by:known"), subscriptions);
    EXPECT_TRUE(still_served(*real));
}

// The statuses asked for come back at once, and a change of one reaches the
// subscriber as it happens.
TEST_F(MasterInstance, SubscribersHearOfStatusChanges) {
    sql(installation);
    auto& server = start_server();
    auto watcher = connect(server, "10.0.0.1:5000");
    ASSERT_EQ(register_and_read(*watcher, identity("known", "uuid-known", "known-pc")).result(),
              RegisterPeerResponse::OK);
    qrt::RendezvousMessage subscribe;
    // "fresh" has no row in `installation`, so this also shows that a peer can be subscribed to
    // before it first registers.
    subscribe.mutable_peers_subscribe()->add_peers("fresh");
    watcher->send(subscribe);
    // This first answer must be read here; otherwise the read after fresh registers would return
    // it in place of the status change.
    const auto statuses = read_rendezvous(*watcher);
    ASSERT_TRUE(statuses && statuses->has_peers_status()) << (statuses ? statuses->ShortDebugString() : "nothing");

    auto fresh = connect(server, "10.0.0.2:6000");
    ASSERT_EQ(register_and_read(*fresh, identity("fresh", "uuid-fresh", "fresh-pc")).result(), RegisterPeerResponse::OK);
    auto online = read_rendezvous(*watcher);
    ASSERT_TRUE(online && online->has_peer_status_changed()) << (online ? online->ShortDebugString() : "nothing");
    EXPECT_EQ(online->peer_status_changed().id(), "fresh");
    EXPECT_TRUE(online->peer_status_changed().online());

    fresh->close();
    auto offline = read_rendezvous(*watcher);
    ASSERT_TRUE(offline && offline->has_peer_status_changed()) << (offline ? offline->ShortDebugString() : "nothing");
    EXPECT_EQ(offline->peer_status_changed().id(), "fresh");
    EXPECT_FALSE(offline->peer_status_changed().online());
    // The message to the watcher does not prove that the cache has been updated, so the cached
    // status is polled.
    EXPECT_TRUE(eventually([&] { return cached_status("fresh") == "offline"; }));
}

// A start and an end differ in `started` and the status text; the uuid is what ties the two to one
// row, so a test must pass the same one twice. The duration of 42 goes out with both.
qrt::RendezvousMessage session_stat(const std::string& uuid, bool started, const std::string& status) {
    qrt::RendezvousMessage m;
    auto* s = m.mutable_session_stat();
    s->set_server_id("known");
    s->set_client_id("fresh");
    s->set_duration(42);
    s->set_punch_type(qrt::NAT);
    s->set_status_message(status);
    s->set_uuid(uuid);
    s->set_started(started);
    return m;
}

TEST_F(MasterInstance, SessionsAreWrittenWithTheirJobs) {
    sql(installation);
    // The inner quotes are part of the Python literal: what gets pickled is the string True, not
    // the boolean.
    set_setting("WRITE_SESSIONS_TO_SYSLOG", "'True'");
    auto& server = start_server();
    auto peer = connect(server, "10.0.0.1:5000");
    ASSERT_EQ(register_and_read(*peer, identity("fresh", "uuid-fresh", "fresh-pc", "2.8.1705", "tok-alice")).result(),
              RegisterPeerResponse::OK);
    peer->send(session_stat("5b0c7e3e-0000-4000-8000-000000000001", true, ""));
    // Serves as a barrier as well: the queries that follow are not polled, so they rely on this
    // round trip finishing after the preceding session message has been written.
    ASSERT_TRUE(still_served(*peer));
    // Joining NULL to text gives NULL for the whole string, hence the coalesce on user_id. The
    // expected "-" shows that the session has no user although the peer registered with alice's
    // token.
    EXPECT_EQ(sql("SELECT client_id || ' ' || server_id || ' ' || punch_type || ' ' || coalesce(user_id::text, '-') "
                  "|| ' ' || (finished IS NULL) FROM peers_connection WHERE uuid = "
                  "'5b0c7e3e-0000-4000-8000-000000000001'"),
              "fresh known NAT - true");
    // Same uuid with `started` false: the existing row must be finished, giving it the status text
    // and an end time.
    peer->send(session_stat("5b0c7e3e-0000-4000-8000-000000000001", false, "Closed"));
    ASSERT_TRUE(still_served(*peer));
    EXPECT_EQ(sql("SELECT status_message || ' ' || (finished IS NOT NULL) FROM peers_connection WHERE uuid = "
                  "'5b0c7e3e-0000-4000-8000-000000000001'"),
              "Closed true");
    // One job for the start and one for the end. The count is exact, so a job queued by the
    // registration, or a second one for either message, would fail here.
    EXPECT_EQ(sql("SELECT count(*) FROM pgq_job"), "2");
}

// Certificates come from the CA of the configuration for a CSR of the
// registered peer, and never for another peer's id.
TEST_F(MasterInstance, CertificatesAreIssuedOnlyToTheRegisteredId) {
    sql(installation);
    auto& server = start_server();
    // `-nodes` leaves the key unencrypted, so openssl does not stop to ask for a passphrase. The
    // files land beside ca.pem, which the later verify needs.
    const auto made = run_command("cd '" + dir_.str() + "' && openssl req -newkey rsa:2048 -nodes -keyout peer.key "
                                  "-out peer.csr -subj '/CN=fresh' 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string csr = read_file(dir_.path() / "peer.csr");
    // The CSR stays the same in each request; just the claimed id and uuid vary. The master key is
    // a recognisable text that can be searched for in the log afterwards.
    auto request = [&](const std::string& id, const std::string& uuid) {
        qrt::RendezvousMessage m;
        auto* r = m.mutable_certificate_request();
        r->set_id(id);
        r->set_uuid(uuid);
        r->set_csr(csr);
        r->set_master_key("a master key");
        return m;
    };

    auto peer = connect(server, "10.0.0.1:5000");
    ASSERT_EQ(register_and_read(*peer, identity("fresh", "uuid-fresh", "fresh-pc")).result(), RegisterPeerResponse::OK);
    peer->send(request("fresh", "uuid-fresh"));
    const auto answer = read_rendezvous(*peer);
    ASSERT_TRUE(answer && answer->has_certificate_response()) << (answer ? answer->ShortDebugString() : "nothing");
    write_file(dir_.path() / "peer.pem", answer->certificate_response().certificate());
    // Checking the chain against ca.pem proves that the configured CA signed the answer, which a
    // non-empty certificate field would not.
    const auto verified = run_command("cd '" + dir_.str() + "' && openssl verify -CAfile ca.pem peer.pem 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.out;
    // The row may be written after the answer has gone out, so it is polled.
    EXPECT_TRUE(eventually([&] {
        return sql("SELECT (certificate IS NOT NULL) FROM peers_server WHERE server_id = 'fresh'") == "t";
    }));
    EXPECT_THAT(server.log(), Not(HasSubstr("a master key")));

    auto other = connect(server, "10.0.0.2:6000");
    ASSERT_EQ(register_and_read(*other, identity("tokened", "uuid-tokened", "tokened-pc", "2.8.1705", "tok-alice"))
                  .result(),
              RegisterPeerResponse::OK);
    // The request carries the real uuid of "fresh", and "tokened" is itself properly registered,
    // so what is left to refuse is the difference between the requested id and the one of this
    // connection.
    other->send(request("fresh", "uuid-fresh"));
    EXPECT_FALSE(other->read()) << "a CSR for another peer's id ends the connection";
    EXPECT_TRUE(server.log_has("is not the id this connection registered under")) << server.log();
}

TEST_F(MasterInstance, SlavesLogInWithTheKeyAndCloseTheirPeersConnections) {
    sql(installation);
    // `api_key` is passed as an extra line, ahead of the listener table, so it is a setting of the
    // server as a whole.
    auto& server = start_server({"api_key = \"slave-key-1\""});
    {
        auto wrong = connect(server, "10.0.0.9:7000");
        wrong->send(slave_login("not-the-key"));
        const auto refused = read_auth(*wrong);
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->success());
        EXPECT_EQ(refused->error_message(), "Invalid API key");
        // A wrong key gets an explicit answer first and then loses the connection, whereas a
        // blacklisted peer is dropped without one.
        EXPECT_FALSE(wrong->read());
    }

    auto peer = connect(server, "192.0.2.5:4000");
    ASSERT_EQ(register_and_read(*peer, identity("known", "uuid-known", "known-pc")).result(), RegisterPeerResponse::OK);
    ASSERT_EQ(cached_status("known"), "online");
    auto slave = connect(server, "10.0.0.8:7000");
    slave->send(slave_login("slave-key-1"));
    const auto accepted = read_auth(*slave);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->success());
    qrt::ServerMessage close;
    // The slave names a connection by address, not by peer id; the server has to work out that
    // "known" is behind it.
    close.mutable_connections_close()->set_addr("192.0.2.5:4000");
    slave->send(close);
    // The status is the evidence used that the close took effect: it was "online" before the slave
    // logged in, and the peer itself does nothing to leave.
    EXPECT_TRUE(eventually([&] { return cached_status("known") == "offline"; })) << server.log();
    EXPECT_THAT(server.log(), Not(HasSubstr("slave-key-1")));
}

}  // namespace
}  // namespace kalvero_test
