// Hostile sizes and characters in peer messages, against kalvero-server
// processes in master mode on PostgreSQL and Redis: ids that cannot name a
// peer are refused before anything is stored, a field too large for its kind
// never reaches Redis, and a line feed in a peer's text forges no log line.
#include "instance_fixture.h"

#include <gmock/gmock.h>

#include <set>
#include <sstream>

namespace kalvero_test {
namespace {

using qrt::RegisterPeerResponse;
using testing::HasSubstr;
using testing::Not;

// A line of the server's log as a peer would forge it after a line feed.
const std::string forged_event = "2025-03-01 08:15:02 ERROR kalvero_server: forged";

PeerIdentity peer_named(std::string id, std::string hostname = "office-pc") {
    PeerIdentity who;
    who.id = std::move(id);
    who.uuid = "uuid-" + std::to_string(who.id.size());
    who.hostname = std::move(hostname);
    return who;
}

// Whether a line of `log` begins with the event a peer tried to forge.
bool has_forged_line(const std::string& log) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(forged_event)) return true;
    }
    return false;
}

using Bounds = InstancesTest;

TEST_F(Bounds, IdsThatCannotNameAPeerAreAnsweredInvalidIdFormatAndNotStored) {
    auto& server = start_server();
    const std::string ids[] = {"", std::string(300, '7'), "peer\n" + forged_event, std::string(1 << 20, '7')};
    auto peer = connect(server, "10.0.0.1:5000");
    for (const auto& id : ids) {
        SCOPED_TRACE(id.size());
        EXPECT_EQ(register_and_read(*peer, peer_named(id)).result(), RegisterPeerResponse::INVALID_ID_FORMAT);
        EXPECT_TRUE(still_served(*peer)) << "the peer may register again under another id";
    }
    EXPECT_EQ(sql("SELECT count(*) FROM peers_server"), "0");
    // Only the probe of still_served, a peer that does not exist, has a cached record.
    EXPECT_EQ(redis_cli("--scan --pattern 'server:*'"), "server:probe\n");
    EXPECT_EQ(cached_id_at("10.0.0.1:5000"), "");

    // The same connection, under an id of 256 bytes with a space: stored.
    const std::string fine = "office pc " + std::string(246, '7');
    EXPECT_EQ(register_and_read(*peer, peer_named(fine)).result(), RegisterPeerResponse::OK);
    EXPECT_EQ(sql("SELECT length(server_id) FROM peers_server"), "256");
    EXPECT_THAT(server.log(), HasSubstr("Message refused: register_peer.id: 1048576 bytes, limit 256"));
    EXPECT_FALSE(has_forged_line(server.log()));
}

// Anyone may reach everybody; `srv` registers as a new peer.
constexpr const char* open_access = "INSERT INTO peers_acl (id, is_from_all, is_to_all) VALUES (1, true, true);";

qrt::RendezvousMessage punch_to_srv(const std::string& client_local_addr) {
    qrt::RendezvousMessage m;
    auto* p = m.mutable_punch_hole_request();
    p->set_client_id("alice");
    p->set_server_id("srv");
    p->set_punch_type(qrt::NAT);
    p->set_client_local_addr(client_local_addr);
    return m;
}

// The ids Redis gave its subscribed clients: a subscriber it dropped comes
// back under a new one.
std::set<std::string> subscriber_ids(const std::string& client_list) {
    std::set<std::string> ids;
    std::istringstream lines(client_list);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("id=") || line.find(" sub=0 ") != std::string::npos) continue;
        ids.insert(line.substr(3, line.find(' ') - 3));
    }
    return ids;
}

// The punch hole goes from instance `a` to a target on instance `b`, through
// Redis. With an address of 40 MiB (the stream takes up to 64 MiB) it would
// pass Redis's output limit for subscribers, which would then drop both
// instances' subscriptions.
TEST_F(Bounds, AFortyMebibyteAddressIsRefusedBeforeItIsPublished) {
    sql(open_access);
    auto& a = start_server();
    auto& b = start_server();
    auto srv = connect(b, "10.0.0.2:2000");
    ASSERT_EQ(register_and_read(*srv, peer_named("srv", "srv-pc")).result(), RegisterPeerResponse::OK);
    const auto subscribers = subscriber_ids(redis_cli("CLIENT LIST"));
    ASSERT_EQ(subscribers.size(), 2u) << redis_cli("CLIENT LIST");

    {
        auto requester = connect(a, "10.0.1.1:1000");
        requester->send(punch_to_srv(std::string(40 << 20, '1')));
        EXPECT_FALSE(requester->read()) << "the connection ends";
    }
    EXPECT_TRUE(eventually([&] {
        return a.log_has("Message refused: punch_hole_request.client_local_addr: 41943040 bytes, limit 1024");
    })) << a.log();

    // Both subscribers stayed: the next punch hole crosses at once.
    auto requester = connect(a, "10.0.1.2:1000");
    requester->send(punch_to_srv("192.168.1.20:21118"));
    const auto forwarded = read_rendezvous(*srv);
    ASSERT_TRUE(forwarded && forwarded->has_punch_hole()) << a.log() << b.log();
    EXPECT_EQ(forwarded->punch_hole().client_local_addr(), "192.168.1.20:21118");
    EXPECT_EQ(subscriber_ids(redis_cli("CLIENT LIST")), subscribers);
    EXPECT_THAT(a.log() + b.log(), Not(HasSubstr("Redis error")));
}

// The host name reaches the INFO line of a uuid conflict as the peer sent it.
TEST_F(Bounds, ALineFeedInAHostNameForgesNoLogLine) {
    sql(R"sql(
INSERT INTO django_content_type (id, app_label) VALUES (1, 'peers');
INSERT INTO auth_permission (id, content_type_id, codename) VALUES (1, 1, 'can_connect_to_server');
INSERT INTO auth_group_permissions (group_id, permission_id) VALUES (1, 1);
INSERT INTO peers_server (id, server_id, addr, uuid, hostname, platform, status, created) VALUES
    (10, 'known', '192.0.2.10:1', 'uuid-known', 'known-pc', 'Windows', 'offline', NOW());
INSERT INTO peers_server_groups (server_id, group_id) VALUES (10, 1);
)sql");
    auto& server = start_server();
    auto peer = connect(server, "10.0.0.1:5000");
    PeerIdentity who = peer_named("known", "known-pc\n" + forged_event + "\x1b[2J");
    who.uuid = "uuid-other";
    ASSERT_EQ(register_and_read(*peer, who).result(), RegisterPeerResponse::UUID_MISMATCH);

    const std::string log = server.log();
    EXPECT_THAT(log, HasSubstr("UUID conflict for: known: UUID uuid-known->uuid-other HOSTNAME known-pc->known-pc\\n" +
                               forged_event + "\\x1b[2J"));
    EXPECT_FALSE(has_forged_line(log)) << log;
    EXPECT_THAT(log, Not(HasSubstr("\x1b[2J")));
}

}  // namespace
}  // namespace kalvero_test
