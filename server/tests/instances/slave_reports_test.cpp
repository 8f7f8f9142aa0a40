// A slave and its master, both kalvero-server processes, the master on
// PostgreSQL and Redis: what the slave reports while its master is away
// reaches the master once it is back.
#include "instance_fixture.h"

#include <gmock/gmock.h>

namespace kalvero_test {
namespace {

using testing::HasSubstr;
using testing::Not;

// The peer "leaver", online at the address under which the slave will serve
// it, in a session that has not ended.
constexpr const char* installation = R"sql(
INSERT INTO peers_server (id, server_id, addr, uuid, hostname, platform, status, created) VALUES
    (20, 'leaver', '192.0.2.20:4000', 'uuid-leaver', 'leaver-pc', 'Windows', 'online', NOW());
INSERT INTO peers_connection (uuid, client_id, server_id, punch_type, status_message, created) VALUES
    ('session-1', 'viewer', 'leaver', 'RELAY', 'OK', NOW());
)sql";
constexpr const char* leaver_addr = "192.0.2.20:4000";

class SlaveReports : public InstancesTest {
protected:
    // The master: the slaves' key, statuses kept across its restarts (start-up
    // would otherwise end every session itself) and loaded into its cache,
    // and a TLS listener on `link_port_` for the slave, the same at every start.
    ServerProcess& start_master() {
        return start_server({"api_key = \"slave-key-1\"", "keep_statuses = true", "cache_preload = true", "[[server]]",
                             "listen = \"127.0.0.1:" + std::to_string(link_port_) + "\"",
                             "key = \"" + dir_.str("server.key") + "\"", "cert = \"" + dir_.str("chain.pem") + "\""});
    }

    ServerProcess& start_slave() {
        const auto port = free_loopback_port();
        const std::string config = "api_key = \"slave-key-1\"\nca_key = \"" + dir_.str("ca.key") + "\"\nca_cert = \"" +
                                   dir_.str("ca.pem") + "\"\ngeoip_db = \"" + dir_.str("city.dat") +
                                   "\"\nlog_level = \"debug\"\n[[server]]\nlisten = \"127.0.0.1:" +
                                   std::to_string(port) + "\"\n[master]\nurl = \"wss://127.0.0.1:" +
                                   std::to_string(link_port_) + "/v1/\"\n";
        write_file(dir_.path() / "slave.toml", config);
        auto& slave = servers_.emplace_back(dir_.str("slave.toml"), dir_.str("slave.log"), port);
        EXPECT_TRUE(slave.wait_ready()) << slave.log();
        return slave;
    }

    std::string leaver_status() { return sql("SELECT status FROM peers_server WHERE server_id = 'leaver'"); }
    std::string session_finished() {
        return sql("SELECT finished IS NOT NULL FROM peers_connection WHERE uuid = 'session-1'");
    }

    const std::uint16_t link_port_ = free_loopback_port();
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(SlaveReports, APeerThatLeavesWhileTheMasterIsAwayIsClosedOnceItIsBack) {
    sql(installation);
    auto* master = &start_master();
    // Where the master would have put the peer when it registered there.
    redis_cli(std::string("SET addr:") + leaver_addr + " leaver");
    ASSERT_EQ(cached_status("leaver"), "online");
    auto& slave = start_slave();
    ASSERT_TRUE(eventually([&] { return slave.log_has("Connected to master server"); })) << slave.log();

    auto peer = connect(slave, leaver_addr);
    PeerIdentity who;
    who.id = "leaver";
    who.uuid = "uuid-leaver";
    who.hostname = "leaver-pc";
    peer->send(register_peer(who));
    ASSERT_TRUE(read_rendezvous(*peer)) << slave.log();

    const std::size_t errors = count(slave.log(), "MasterServer error: ");
    master->stop();
    ASSERT_TRUE(eventually([&] { return count(slave.log(), "MasterServer error: ") > errors; }))
        << "the slave has lost its master\n"
        << slave.log();
    peer->close();
    peer.reset();
    // The slave's end of the peer's connection, which queues the report.
    ASSERT_TRUE(eventually([&] { return slave.log_has("Disconnected: leaver"); })) << slave.log();
    EXPECT_THAT(slave.log(), Not(HasSubstr("Cleanup error"))) << "the report was queued";
    EXPECT_EQ(leaver_status(), "online");
    EXPECT_EQ(session_finished(), "f");

    const std::size_t logins = count(slave.log(), "Connected to master server");
    master = &start_master();
    EXPECT_TRUE(eventually([&] { return count(slave.log(), "Connected to master server") > logins; })) << slave.log();
    ASSERT_TRUE(eventually([&] { return leaver_status() == "offline"; })) << master->log();
    EXPECT_TRUE(eventually([&] { return session_finished() == "t"; })) << master->log();
    EXPECT_TRUE(eventually([&] { return cached_status("leaver") == "offline"; })) << master->log();
    EXPECT_THAT(slave.log(), Not(HasSubstr("no available capacity")));
}

}  // namespace
}  // namespace kalvero_test
