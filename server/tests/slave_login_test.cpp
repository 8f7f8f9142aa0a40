#include "scripted_peer_fixture.h"

#include "facade.pb.h"

#include <gmock/gmock.h>

namespace kalvero_test {
namespace {

using testing::HasSubstr;
using testing::Not;

class SlaveLoginTest : public ScriptedPeerFixture {
protected:
    void start_with_key(const std::string& key) {
        kalvero_server::Options options;
        options.api_key = key;
        start(options);
    }
};

TEST_F(SlaveLoginTest, RefusedKeysAreAnsweredThenTheConnectionEnds) {
    struct Case {
        const char* name;
        std::string expected;
        std::string sent;
        std::string logged;
    };
    const Case cases[] = {
        {"wrong key", "master-key-1", "master-key-2", "MASKED"},
        {"letter case differs", "master-key-1", "MASTER-KEY-1", "MASKED"},
        {"prefix of the key", "master-key-1", "master-key", "MASKED"},
        {"empty key", "master-key-1", "", "EMPTY"},
        {"no key configured, empty key sent", "", "", "EMPTY"},
        {"no key configured", "", "anything", "MASKED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_with_key(c.expected);
        logs_.clear();
        PeerClient slave(port_);
        slave.send(slave_login(c.sent));
        const auto auth = read_auth(slave);
        ASSERT_TRUE(auth) << "the slave learns why before the connection closes";
        EXPECT_FALSE(auth->success());
        EXPECT_EQ(auth->error_message(), "Invalid API key");
        EXPECT_FALSE(slave.read());
        ASSERT_TRUE(eventually([&] { return logs_.text().find("Slave auth error") != std::string::npos; }));
        const std::string text = logs_.text();
        EXPECT_THAT(text, HasSubstr("error kalvero_server::server Invalid slave server api key: " + c.logged));
        if (!c.sent.empty()) {
            EXPECT_THAT(text, Not(HasSubstr(c.sent)));
        }
        if (!c.expected.empty()) {
            EXPECT_THAT(text, Not(HasSubstr(c.expected)));
        }
    }
}

TEST_F(SlaveLoginTest, AnAcceptedSlaveReportsClosedConnectionsOfItsPeers) {
    start_with_key("master-key-1");
    store_->script([](ScriptedDatabase::Script& s) {
        auto state = stored_peer("peer-1", "uuid-1", "office-pc");
        state.addr = {boost::asio::ip::make_address("192.0.2.5"), 4000};
        s.servers["peer-1"] = state;
    });
    PeerClient slave(port_);
    slave.send(slave_login("master-key-1"));
    const auto auth = read_auth(slave);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->success());
    EXPECT_EQ(auth->error_message(), "");
    EXPECT_TRUE(eventually([&] { return logs_.text().find("Connection mode now SlaveServer") != std::string::npos; }));
    EXPECT_THAT(logs_.text(), HasSubstr("debug kalvero_server::server Connection from slave server accepted"));
    EXPECT_THAT(logs_.text(), Not(HasSubstr("master-key-1")));

    qrt::ServerMessage close;
    close.mutable_connections_close()->set_addr("192.0.2.5:4000");
    slave.send(close);
    ASSERT_TRUE(eventually([&] { return closed("192.0.2.5:4000"); }));
    EXPECT_EQ(store_->server("peer-1")->status, "offline");

    // From now on the link carries facade messages only: a second login is
    // not one and ends the link.
    slave.send(slave_login("master-key-1"));
    EXPECT_FALSE(slave.read());
}

}  // namespace
}  // namespace kalvero_test
