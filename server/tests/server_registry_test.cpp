#include "rendezvous/connection_mode.h"
#include "fake_database.h"
#include "log_capture.h"
#include "rendezvous/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;

SocketAddr addr(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

class RegistryTest : public ::testing::Test {
protected:
    OutgoingSender queue() { return make_outgoing_queue(io_.get_executor()).first; }

    kalvero_test::LogCapture logs_;
    asio::io_context io_;
    Server server_{Options{}, "config-id", nullptr, nullptr};
};

TEST_F(RegistryTest, AnUnregisteredPeerIsKnownByItsAddress) {
    const auto a = addr("10.0.0.1", 5000);
    EXPECT_EQ(server_.connection_label(a), "not-assigned-10.0.0.1:5000");
    server_.add_connection(a, "rs.example", queue());
    EXPECT_TRUE(server_.has_connection(a));
    EXPECT_EQ(server_.connection_label(a), "10.0.0.1:5000");
    EXPECT_EQ(*server_.get_connection_host(a), "rs.example");
    server_.set_connection_id(a, "123456789");
    EXPECT_EQ(server_.connection_label(a), "123456789");
    EXPECT_NE(logs_.text().find("debug kalvero_server::server 10.0.0.1:5000: Set connection - id: 123456789"),
              std::string::npos);

    const auto v6 = addr("2001:db8::1", 443);
    server_.add_connection(v6, "h", queue());
    EXPECT_EQ(server_.connection_label(v6), "[2001:db8::1]:443");

    server_.set_registered_id(a, "peer-r");
    server_.set_connection_id(a, "claimed");
    const auto removal = server_.remove_connection(a);
    EXPECT_EQ(removal.label, "claimed");
    EXPECT_EQ(removal.registered_id, "peer-r") << "the end speaks only for the registration";
}

TEST_F(RegistryTest, MissingEntriesAreReportedNotInvented) {
    const auto a = addr("10.0.0.1", 5000);
    server_.set_connection_id(a, "x");
    EXPECT_NE(logs_.text().find(
                  "error kalvero_server::server Failed to set connection id: Connection with addr 10.0.0.1:5000 is not found"),
              std::string::npos);
    EXPECT_FALSE(server_.has_connection(a));
    EXPECT_FALSE(server_.take_notify_online(a));
    EXPECT_NE(logs_.text().find("error kalvero_server::server Connection with addr 10.0.0.1:5000 is not found"),
              std::string::npos);
    auto host = server_.get_connection_host(a);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message(), "Connection not found");
    EXPECT_FALSE(server_.get_sender(a));
    EXPECT_EQ(server_.remove_connection(a).outcome, Server::Removal::Outcome::NotRegistered);
}

TEST_F(RegistryTest, ASecondConnectionFromOneAddressJoinsTheEntry) {
    const auto a = addr("127.0.0.1", 0);
    auto [first, first_rx] = make_outgoing_queue(io_.get_executor());
    auto [second, second_rx] = make_outgoing_queue(io_.get_executor());
    server_.add_connection(a, "one", first);
    server_.set_connection_id(a, "peer");
    EXPECT_TRUE(server_.take_notify_online(a));
    server_.add_connection(a, "two", second);

    auto sender = server_.get_sender(a);
    ASSERT_TRUE(sender);
    EXPECT_TRUE(sender->sender.same_queue(second)) << "messages go to the newest connection";
    EXPECT_EQ(sender->id, "peer");
    EXPECT_EQ(*server_.get_connection_host(a), "two");
    EXPECT_EQ(server_.connection_label(a), "peer") << "the id stays";
    EXPECT_FALSE(server_.take_notify_online(a)) << "once per entry";

    EXPECT_EQ(server_.remove_connection(a).outcome, Server::Removal::Outcome::StillShared);
    EXPECT_TRUE(server_.has_connection(a));
    EXPECT_EQ(logs_.text().find("Disconnected"), std::string::npos);
    auto last = server_.remove_connection(a);
    EXPECT_EQ(last.outcome, Server::Removal::Outcome::Removed);
    EXPECT_EQ(last.label, "peer");
    EXPECT_EQ(last.registered_id, std::nullopt) << "a label is no registration";
    EXPECT_NE(logs_.text().find("debug kalvero_server::server Disconnected: peer"), std::string::npos);
    EXPECT_FALSE(server_.has_connection(a));
}

TEST_F(RegistryTest, RelaysAreSharedByTheirUuid) {
    auto state = RelayState::make("uuid-1", "relay.example", "srv", "cli");
    server_.add_relay("uuid-1", state);
    auto held = server_.get_relay("uuid-1");
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->value.relay_server, "relay.example");
    EXPECT_EQ((*held)->value.traffic, 0);
    ASSERT_TRUE((*held)->value.stash);
    EXPECT_TRUE((*held)->value.stash->empty());

    server_.add_relay("uuid-1", RelayState::make("uuid-1", "other.example", "srv", "cli"));
    EXPECT_EQ((*held)->value.relay_server, "relay.example") << "an old handle keeps the old state";
    EXPECT_EQ((*server_.get_relay("uuid-1"))->value.relay_server, "other.example");
    EXPECT_FALSE(server_.get_relay("nope"));

    // Both sides asking at once share one state, made by exactly one of them.
    std::vector<std::thread> sides;
    std::atomic<int> made{0};
    std::vector<SharedRelay> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        sides.emplace_back([&, i] {
            auto [relay, created] = server_.find_or_add_relay("uuid-2", RelayState::make("uuid-2", "r", "srv", "cli"));
            seen[i] = relay;
            if (created) ++made;
        });
    }
    for (auto& t : sides) t.join();
    EXPECT_EQ(made, 1);
    for (const auto& relay : seen) EXPECT_EQ(relay, *server_.get_relay("uuid-2"));
    auto [same, created] = server_.find_or_add_relay("uuid-1", RelayState::make("uuid-1", "third.example", "s", "c"));
    EXPECT_FALSE(created);
    EXPECT_EQ(same->value.relay_server, "other.example");

}

// A user is kept with the connection that recorded it, for the peer it was
// recorded for, and only until the connection ends.
TEST_F(RegistryTest, AUserIdLivesWithItsConnectionAndItsPeer) {
    const auto a = addr("10.0.0.1", 5000);
    const auto b = addr("10.0.0.2", 5000);
    server_.set_user_id(a, "alice", 42);
    EXPECT_EQ(server_.get_user_id(a, "alice"), std::nullopt) << "no connection, nothing kept";
    server_.add_connection(a, "h", queue());
    server_.add_connection(b, "h", queue());
    server_.set_user_id(a, "alice", 42);
    EXPECT_EQ(server_.get_user_id(a, "alice"), 42);
    EXPECT_EQ(server_.get_user_id(a, "bob"), std::nullopt);
    EXPECT_EQ(server_.get_user_id(b, "alice"), std::nullopt) << "another connection's";
    server_.set_user_id(a, "bob", std::nullopt);
    EXPECT_EQ(server_.get_user_id(a, "bob"), std::nullopt);
    EXPECT_EQ(server_.get_user_id(a, "alice"), std::nullopt) << "the later request replaces it";
    server_.set_user_id(a, "alice", 7);
    server_.remove_connection(a);
    server_.add_connection(a, "h", queue());
    EXPECT_EQ(server_.get_user_id(a, "alice"), std::nullopt) << "a new connection on the address starts afresh";
}

TEST(ConnectionModeText, NamesAndRelayUuids) {
    EXPECT_EQ(ConnectionMode::rendezvous().fmt_debug(), "Rendezvois");
    EXPECT_EQ(ConnectionMode::server_relay("abc").fmt_debug(), "ServerRelay(\"abc\")");
    EXPECT_EQ(ConnectionMode::client_relay("a\"b").fmt_debug(), "ClientRelay(\"a\\\"b\")");
    EXPECT_EQ(ConnectionMode::slave_server().fmt_debug(), "SlaveServer");
}

TEST_F(RegistryTest, ConcurrentConnectsAndDisconnectsKeepCountsRight) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const auto a = addr("10.1.0.1", static_cast<unsigned short>(i % 16));
                server_.add_connection(a, std::to_string(t), queue());
                (void)server_.connection_label(a);
                (void)server_.get_sender(a);
                server_.remove_connection(a);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(server_.has_connection(addr("10.1.0.1", static_cast<unsigned short>(i))));
}

TEST(SetPermissions, StoresTheSetAndOnlyLogsAFailure) {
    kalvero_test::LogCapture logs;
    asio::io_context io;
    auto db = std::make_shared<kalvero_test::FakeDatabase>();
    Server server(Options{}, "config-id", db, nullptr);
    const auto a = addr("10.0.0.1", 5000);
    auto run = [&](PermissionSet set) {
        auto done = asio::co_spawn(io, server.set_permissions(a, std::move(set)), asio::use_future);
        io.restart();
        io.run();
        done.get();
    };
    run({"b", "a\"q"});
    ASSERT_EQ(db->calls().permissions.size(), 1u);
    EXPECT_EQ(db->calls().permissions[0].first, a);
    EXPECT_EQ(db->calls().permissions[0].second, (PermissionSet{"a\"q", "b"}));
    EXPECT_NE(logs.text().find("trace kalvero_server::server 10.0.0.1:5000: Set connection permissions: {\"a\\\"q\", \"b\"}"),
              std::string::npos)
        << logs.text();

    db->fail_permissions(true);
    run({"c"});
    EXPECT_NE(logs.text().find("error kalvero_server::server Failed to set permissions for 10.0.0.1:5000: "
                               "permissions refused by the test"),
              std::string::npos)
        << logs.text();
}

}  // namespace
}  // namespace kalvero_server
