/*
 * Checks the store that a slave uses, which holds no data of its own: it answers some calls with
 * fixed values, refuses others with an error text, and turns traffic and close reports into
 * messages on the link queue. The tests hold both ends of that queue, so they can fill it, read
 * back what the store put there, or drop the receiver, without a master or a network. Store calls
 * go through run(), which finishes one coroutine before the next starts, so the order of the
 * messages is fixed by the order of the calls.
 */
#include "store/master_server_database.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;

// Runs one store call to its end on a private io_context.
template <class F>
auto run(F call) {
    // call() builds the awaitable and co_spawn queues it. io.run() then works on this thread until
    // nothing is left to do, so the future is ready when get() is reached. An exception thrown in
    // the coroutine is rethrown by get() and fails the test. What the lambda captures by reference
    // only has to live until run() returns.
    asio::io_context io;
    auto f = asio::co_spawn(io, call(), asio::use_future);
    io.run();
    return f.get();
}

// Turns a result into text that can be compared. A call that succeeds against expectation yields
// "<success>", so the failed comparison shows what happened.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("<success>") : r.error().text_with_causes();
}

class SlaveStoreTest : public ::testing::Test {
protected:
    asio::io_context io_;
    // Must be declared before db_, which is built from queue_.first. Holding the pair also keeps
    // the receiver alive; once it is gone, reports are refused with "channel closed".
    std::pair<LinkSender, LinkReceiver> queue_ = make_link_queue();
    MasterServerDatabase db_{queue_.first};
    const SocketAddr addr_{asio::ip::make_address("10.0.0.1"), 5000};
};

TEST_F(SlaveStoreTest, AnswersTheFixedValues) {
    EXPECT_EQ(*run([&] { return db_.get_option("HOSTNAME_AS_ID", "False"); }), "");
    EXPECT_TRUE(*run([&] { return db_.is_allow_connect("u", addr_, "user", "host"); }));
    // The star unwraps the Result and leaves an optional, so finding no server counts as a success
    // without a value, not as an error.
    EXPECT_EQ(*run([&] { return db_.get_server("123"); }), std::nullopt);
    EXPECT_EQ(*run([&] { return db_.get_servers_by_hostname("h", "u"); }), std::nullopt);
    EXPECT_EQ(*run([&] { return db_.get_server_id_by_addr(addr_); }), std::nullopt);
    EXPECT_TRUE(run([&] { return db_.update_server(ServerState::make_default()); }));
    EXPECT_TRUE(run([&] { return db_.reset_statuses(); }));
    std::vector<ServerState> many(50, ServerState::make_default());
    // The vector is moved out when the lambda runs, so this call can be made only once.
    EXPECT_TRUE(run([&] { return db_.update_servers(std::move(many)); }));
}

TEST_F(SlaveStoreTest, RefusesWhatASlaveCannotDo) {
    // Pairs the expected text with a call that is made later, in the loop below. An array allows
    // the same text to appear twice, as for the two Redis messages.
    const std::pair<std::string, std::function<std::string()>> cases[] = {
        {"set_status not implemented", [&] { return error_of(run([&] { return db_.set_status(addr_, "online"); })); }},
        {"set_master_key not implemented", [&] { return error_of(run([&] { return db_.set_master_key("a", "b", "c"); })); }},
        {"get_server_location not implemented", [&] { return error_of(run([&] { return db_.get_server_location(addr_); })); }},
        {"set_connection not implemented",
         [&] { return error_of(run([&] { return db_.set_connection("u", "c", "s", qrt::RELAY, "m", "r", 7); })); }},
        {"add_old_connection not implemented",
         [&] { return error_of(run([&] { return db_.add_old_connection("u", "c", "s", qrt::NAT, "m", 60); })); }},
        {"finish_connection not implemented",
         [&] { return error_of(run([&] { return db_.finish_connection("u", "m", "c", "s"); })); }},
        {"get_permissions_for_server not implemented",
         [&] { return error_of(run([&] { return db_.get_permissions_for_server("s"); })); }},
        {"get_permissions_for_token not implemented",
         [&] { return error_of(run([&] { return db_.get_permissions_for_token("t"); })); }},
        {"get_user_for_token not implemented", [&] { return error_of(run([&] { return db_.get_user_for_token("t"); })); }},
        {"can_connect not implemented", [&] { return error_of(run([&] { return db_.can_connect("a", "b", "t"); })); }},
        {"get_statuses not implemented",
         [&] { return error_of(run([&] { return db_.get_statuses({"a", "b"}); })); }},
        {"get_relays not implemented", [&] { return error_of(run([&] { return db_.get_relays(); })); }},
        {"push_event not implemented",
         [&] { return error_of(run([&] { return db_.push_event("t", "s", nlohmann::json{{"a", 1}}); })); }},
        {"can_connect_to_group not implemented",
         [&] { return error_of(run([&] { return db_.can_connect_to_group("s", std::nullopt, "c"); })); }},
        {"is_allow_acl not implemented",
         [&] { return error_of(run([&] { return db_.is_allow_acl("c", "s", 1, "FILE_TRANSFER"); })); }},
        {"You must setup Redis server",
         [&] { return error_of(run([&] { return db_.update_subscriptions("a", {"b", "c"}, true); })); }},
        {"You must setup Redis server",
         [&] { return error_of(run([&] { return db_.notify_subscribers("a", SubscriptionAction::OnConnect); })); }},
        {"Not implemented for master server, only for use with Redis",
         [&] { return error_of(run([&] { return db_.get_connection_permissions(addr_); })); }},
        {"Not implemented for master server, only for use with Redis",
         [&] { return error_of(run([&] { return db_.set_connection_permissions(addr_, {"a"}); })); }},
    };
    // The whole text must match. Causes would be appended after a colon, as in "close_connections:
    // no available capacity", so equality also shows that these errors carry none.
    for (const auto& [want, call] : cases) EXPECT_EQ(call(), want);
}

// Both kinds of report share one limit: 99 traffic reports and one close fill the queue, and the
// next report of either kind is refused.
TEST_F(SlaveStoreTest, ReportsQueueUpToOneHundredThenAreRefused) {
    qrt::ConnectionsTraffic traffic;
    auto* entry = traffic.add_connections();
    entry->set_uuid("u");
    entry->set_active(true);
    entry->set_traffic(42);
    // An unknown field travels with the copy.
    traffic.GetReflection()->MutableUnknownFields(&traffic)->AddVarint(99, 7);

    for (int i = 0; i < 99; ++i) ASSERT_TRUE(run([&] { return db_.update_connections(traffic); })) << i;
    qrt::ConnectionsClose close;
    close.set_addr("1.2.3.4:5");
    ASSERT_TRUE(run([&] { return db_.close_connections(close); }));

    // The store must return an error at once rather than wait for room. Nothing takes messages at
    // this point, so a waiting call would not complete.
    auto full = run([&] { return db_.update_connections(traffic); });
    ASSERT_FALSE(full);
    // The message names the store method and the cause comes from the queue, which lets a log
    // reader tell which report was lost.
    EXPECT_EQ(full.error().message(), "update_connections");
    EXPECT_EQ(full.error().causes(), std::vector<std::string>{"no available capacity"});
    auto full_close = run([&] { return db_.close_connections(close); });
    ASSERT_FALSE(full_close);
    EXPECT_EQ(full_close.error().text_with_causes(), "close_connections: no available capacity");

    // The queue hands them on in order, whole.
    auto& receiver = queue_.second;
    // Messages 0 to 98 must be the traffic reports and message 99 the close. The refused reports
    // must not show up among them.
    for (int i = 0; i < 100; ++i) {
        const qrt::ServerMessage* m = run([&] { return receiver.front(); });
        ASSERT_TRUE(m);
        if (i < 99) {
            ASSERT_TRUE(m->has_connections_traffic());
            EXPECT_EQ(m->connections_traffic().connections(0).traffic(), 42);
            // A count of 1 shows that field 99, unknown to the generated class, survived the way
            // through the queue.
            EXPECT_EQ(m->connections_traffic().GetReflection()->GetUnknownFields(m->connections_traffic()).field_count(), 1);
        } else {
            ASSERT_TRUE(m->has_connections_close());
            EXPECT_EQ(m->connections_close().addr(), "1.2.3.4:5");
        }
        // front() leaves the message in the queue, and pop() makes the next one visible and frees
        // its place.
        receiver.pop();
    }
    // Being refused once must not be final: after the pops the same call succeeds again.
    EXPECT_TRUE(run([&] { return db_.update_connections(traffic); })) << "room again once the link takes messages";
}

// The receiver is moved into a block and destroyed there, before the report is made. The cause
// must then differ from that of a full queue, since a closed one gets no room again.
TEST(SlaveStore, AClosedQueueRefusesWithChannelClosed) {
    asio::io_context io;
    auto [sender, receiver] = make_link_queue();
    MasterServerDatabase db(sender);
    { auto gone = std::move(receiver); }
    const qrt::ConnectionsClose close;  // outlives the call, which holds a reference to it
    auto r = run([&] { return db.close_connections(close); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text_with_causes(), "close_connections: channel closed");
}

}  // namespace
}  // namespace kalvero_server
