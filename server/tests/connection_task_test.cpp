/*
 * Drives real WebSocket connections against a running server and checks what happens to one from
 * its registration to its cleanup. A test connects a PeerClient, waits with eventually until the
 * server knows its address, gives that address an id and then sends or closes. The results are
 * read from two records, the calls noted by the test database and the captured log. Client and
 * server run at their own pace, so a check that something did not happen first waits for an event
 * that would have come after it.
 */
#include "peer_fixture.h"

#include "base/socket_addr.h"
#include "rendezvous/delivery.h"

#include "rendezvous.pb.h"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>

namespace kalvero_test {
namespace {

namespace asio = boost::asio;
using kalvero_server::format_socket_addr;
using kalvero_server::SocketAddr;

SocketAddr addr(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

// What peers may send in one message.
constexpr std::size_t max_message_bytes = 67108864;

// The search moves on by one character after a hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

qrt::RendezvousMessage peer_discovery() {
    qrt::RendezvousMessage m;
    m.mutable_peer_discovery()->set_id("peer-d");
    return m;
}

// A skipped message whose encoding is exactly `size` bytes: its text is
// under no field limit, since it reaches no handler.
qrt::RendezvousMessage discovery_of_size(std::size_t size) {
    qrt::RendezvousMessage m;
    auto* misc = m.mutable_peer_discovery()->mutable_misc();
    // Two length prefixes of four bytes each at this size, and two tags.
    misc->assign(size - 10, 'x');
    EXPECT_EQ(m.ByteSizeLong(), size);
    return m;
}

class ConnectionTaskTest : public PeerFixture {};

TEST_F(ConnectionTaskTest, APeerThatLeavesIsTakenOfflineAndLosesItsPermissions) {
    SocketAddr peer_addr;
    {
        PeerClient peer(port_);
        peer_addr = peer.local_addr();
        // The client may be connected before the server has entered its address, and the id is to
        // be set on an existing entry.
        ASSERT_TRUE(eventually([&] { return server_->has_connection(peer_addr); }));
        server_->set_registered_id(peer_addr, "peer-1");
        peer.close();
    }
    const std::string a = format_socket_addr(peer_addr);
    // The snapshot is taken as soon as the notification shows up, so the checks below rely on it
    // being the last of the recorded steps, after the close and the clearing of the permissions.
    ASSERT_TRUE(eventually([&] { return !db_->calls().notified.empty(); }));
    const auto calls = db_->calls();
    EXPECT_EQ(calls.closed, std::vector<std::string>{a});
    ASSERT_EQ(calls.notified.size(), 1u);
    EXPECT_EQ(calls.notified[0].first, "peer-1");
    EXPECT_EQ(calls.notified[0].second, SubscriptionAction::OnDisconnect);
    ASSERT_EQ(calls.permissions.size(), 1u) << "a later peer on the same address and port starts with none";
    EXPECT_EQ(calls.permissions[0].first, peer_addr);
    EXPECT_TRUE(calls.permissions[0].second.empty());
    EXPECT_FALSE(server_->has_connection(peer_addr));

    const std::string text = logs_.text();
    const auto connected = text.find("debug kalvero_server::server Connected: " + a);
    // The loop was already waiting under the address when the peer registered.
    const auto closed_line = text.find("trace kalvero_server::server " + a + ": connection closed");
    const auto disconnected = text.find("debug kalvero_server::server Disconnected: peer-1");
    ASSERT_NE(connected, std::string::npos) << text;
    ASSERT_NE(closed_line, std::string::npos) << text;
    ASSERT_NE(disconnected, std::string::npos) << text;
    // The order of the lines follows the steps: the entry is made, the read loop ends, and only
    // then is the peer reported as gone.
    EXPECT_LT(connected, closed_line);
    EXPECT_LT(closed_line, disconnected);
}

// The end of a connection speaks for the peer it registered as, and only
// while that peer's record still names this connection's address; whatever
// id a connection merely claimed, its end speaks for nobody.
TEST_F(ConnectionTaskTest, TheEndSpeaksOnlyForTheRegisteredPeerStillAtItsAddress) {
    // A row gives the state in which the connection ends; speaks tells whether that end marks the
    // address closed and notifies about the peer.
    struct Case {
        const char* what;
        std::optional<std::string> registered;
        std::optional<std::string> record_at;  // the peer's stored address, when it has a record
        bool speaks;
    };
    const Case cases[] = {
        {"registered, its record here", "peer-1", "10.0.0.1:5000", true},
        {"registered, a store that keeps no records", "peer-2", std::nullopt, true},
        {"registered, registered again elsewhere since", "peer-3", "10.0.9.9:7000", false},
        {"never registered, an id claimed", std::nullopt, std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = "10.0.0." + std::to_string(++n) + ":5000";
        const auto at = *kalvero_server::parse_socket_addr(a);
        // The record is stored before the peer connects, so it is in place whenever the cleanup
        // looks it up. The second row skips this and leaves the peer without any record.
        if (c.registered && c.record_at) {
            auto state = ServerState::make_default();
            state.id = *c.registered;
            state.addr = *kalvero_server::parse_socket_addr(*c.record_at);
            db_->put_server(state);
        }
        {
            PeerClient peer(port_, a);
            ASSERT_TRUE(eventually([&] { return server_->has_connection(at); }));
            if (c.registered) {
                server_->set_registered_id(at, *c.registered);
            } else {
                server_->set_connection_id(at, "peer-claimed");
            }
            peer.close();
        }
        if (c.speaks) {
            ASSERT_TRUE(eventually([&] {
                for (const auto& x : db_->calls().notified) {
                    if (x.first == *c.registered) return true;
                }
                return false;
            }));
        } else if (c.registered) {
            ASSERT_TRUE(eventually([&] { return log_has(a + ": " + *c.registered + " is now at " + *c.record_at); }));
        }
        // The rows that expect silence need this wait: a count of zero read too early would only
        // mean that the cleanup had not got that far.
        ASSERT_TRUE(eventually([&] { return left(a); }));
        EXPECT_EQ(closed(a), c.speaks);
        const auto notified = db_->calls().notified;
        const std::string id = c.registered.value_or("peer-claimed");
        // The exact count also catches a second notification for the same end, which the wait
        // above would let through.
        EXPECT_EQ(std::count(notified.begin(), notified.end(), std::make_pair(id, SubscriptionAction::OnDisconnect)),
                  c.speaks ? 1 : 0);
        // An address must not stand in for a missing id in a notification.
        EXPECT_EQ(std::count_if(notified.begin(), notified.end(), [&](const auto& x) { return x.first == a; }), 0);
    }
}

TEST_F(ConnectionTaskTest, AFailedCloseIsLoggedAndNobodyIsNotified) {
    // Set before the peer connects, so that the cleanup of this connection meets the failure.
    db_->fail_close(true);
    std::string a;
    {
        PeerClient peer(port_);
        const auto at = peer.local_addr();
        a = format_socket_addr(at);
        ASSERT_TRUE(eventually([&] { return server_->has_connection(at); }));
        server_->set_registered_id(at, "peer-1");
        peer.close();
    }
    ASSERT_TRUE(eventually([&] { return log_has(a + ": Cleanup error: close refused by the test"); }));
    EXPECT_NE(logs_.text().find("error kalvero_server::http_server " + a + ": Cleanup error: "), std::string::npos);
    // The failed close ends the cleanup before the notification, so subscribers don't hear of a
    // disconnect that the store did not record.
    EXPECT_TRUE(db_->calls().notified.empty());
}

TEST_F(ConnectionTaskTest, WhatThePeerMayNotSendEndsTheConnection) {
    struct Case {
        const char* what;
        std::function<void(PeerClient&)> send;
        // The first text must directly follow the address; the others may stand anywhere after
        // that point.
        std::vector<std::string> logged;  // after "<address>: "
    };
    const Case cases[] = {
        {"a text message", [](PeerClient& p) { p.send_text("hello"); },
         {"Stream error: ", "WebSocket: unsupported message: Text(\\\"hello\\\")"}},
        {"bytes that are no message", [](PeerClient& p) { p.send_binary("\xff\xff\xff"); }, {"Rendezvous error: "}},
        {"a message over 64 MiB",
         [](PeerClient& p) { p.send(discovery_of_size(max_message_bytes + 1)); },
         {"Stream error: "}},
        {"a field over its limit",
         [](PeerClient& p) {
             qrt::RendezvousMessage m;
             // One byte over the limit of 1024, in a message that is otherwise well formed and far
             // below the total limit.
             m.mutable_punch_hole_request()->set_client_local_addr(std::string(1025, '1'));
             p.send(m);
         },
         {"Rendezvous error: message over a size limit: punch_hole_request.client_local_addr: 1025 bytes, limit 1024"}},
    };
    for (const auto& c : cases) {
        PeerClient peer(port_);
        const std::string a = format_socket_addr(peer.local_addr());
        c.send(peer);
        EXPECT_FALSE(peer.read()) << c.what << ": the server ends the connection";
        ASSERT_TRUE(eventually([&] { return left(a); })) << c.what;
        const std::string text = logs_.text();
        // The log keeps growing over the rows. The address ties the line to this row, and the
        // search for the other parts starts there, so that an earlier "Stream error" can't satisfy
        // them.
        const auto line = text.find(a + ": " + c.logged.front());
        ASSERT_NE(line, std::string::npos) << c.what << "\n" << text;
        for (const auto& part : c.logged) {
            EXPECT_NE(text.find(part, line), std::string::npos) << c.what << ": " << part << "\n" << text;
        }
    }
}

TEST_F(ConnectionTaskTest, SkippedAndEmptyMessagesAndA64MiBMessageLeaveTheConnectionOpen) {
    PeerClient peer(port_);
    const auto peer_addr = peer.local_addr();
    const std::string a = format_socket_addr(peer_addr);
    peer.send(peer_discovery());
    // Zero bytes are a valid protobuf encoding of a message with no field set, so this decodes and
    // must not count as a broken message.
    peer.send_binary("");
    peer.send(peer_discovery());
    // Exactly at the limit, where the test above goes one byte over: the limit itself is still
    // allowed.
    peer.send(discovery_of_size(max_message_bytes));
    const std::string skipped = "debug kalvero_server::server " + a + ": Message skipped: PeerDiscovery(PeerDiscovery {";
    // Two small discoveries and the large one make three. As the large one was sent last, the
    // empty message has been handled by then too.
    ASSERT_TRUE(eventually([&] { return count_of(logs_.text(), skipped) == 3; }));

    const std::string text = logs_.text();
    // Messages are handled in order: between the two skipped ones lies the
    // empty message, which writes nothing.
    const auto first = text.find(skipped);
    // The cut runs from the start of one skipped line to the start of the next, so it holds the
    // first line alone when nothing was written between them. Its single line break is the one
    // expected below.
    const auto between = text.substr(first, text.find(skipped, first + 1) - first);
    EXPECT_EQ(count_of(between, "\n"), 1u) << between;

    // Still served: a message delivered to the peer arrives.
    qrt::RendezvousMessage hello;
    hello.mutable_punch_hole()->set_client_id("hello");
    auto delivered = run(kalvero_server::send_local(*server_, peer_addr, hello));
    ASSERT_TRUE(delivered) << delivered.error().message();
    auto got = peer.read();
    ASSERT_TRUE(got);
    qrt::RendezvousMessage back;
    ASSERT_TRUE(back.ParseFromString(*got));
    EXPECT_EQ(back.punch_hole().client_id(), "hello");
    // No close was recorded, so none of the four messages made the server end the connection.
    EXPECT_TRUE(db_->calls().closed.empty());
}

TEST_F(ConnectionTaskTest, TheTraceLogsEveryReceivedMessageOnceWithoutSecrets) {
    kalvero_server::Options options;
    options.trace = 1;
    // Comes before the client is made, so that the client reaches a server running with the trace
    // on.
    start(options);
    PeerClient peer(port_);
    const std::string a = format_socket_addr(peer.local_addr());
    qrt::RendezvousMessage login;
    login.mutable_slave_server_login()->set_api_key("key-s3cret");
    qrt::RendezvousMessage registration;
    registration.mutable_register_peer()->set_id("peer-1");
    registration.mutable_register_peer()->set_access_token("token-s3cret");
    // The order fixes the counts below. The empty message, the discovery and the registration are
    // logged under the address, since the registration is traced before it gives the connection
    // its id; only the login then appears under peer-1.
    peer.send_binary("");
    peer.send(peer_discovery());
    peer.send(registration);
    // A refused login ends the connection after its trace line.
    peer.send(login);
    // The login is the last message sent, so once it is refused all four trace lines are in the
    // log.
    ASSERT_TRUE(eventually([&] { return log_has("Slave auth error"); })) << logs_.text();

    const std::string text = logs_.text();
    EXPECT_EQ(count_of(text, "debug qrt_common::debug " + a + " "), 3u) << text;
    EXPECT_EQ(count_of(text, "debug qrt_common::debug peer-1 "), 1u) << "the registered peer's login" << text;
    EXPECT_NE(text.find("debug qrt_common::debug " + a + " {}"), std::string::npos) << "the empty message too";
    EXPECT_NE(text.find("\"apiKey\": \"MASKED\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"accessToken\": \"MASKED\""), std::string::npos) << text;
    // Both secrets contain this text, so one search covers the API key and the access token.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(ConnectionTaskTest, TwoConnectionsFromOneAddressShareItsEntry) {
    const auto shared = addr("10.0.0.7", 5000);
    PeerClient first(port_, "10.0.0.7:5000");
    ASSERT_TRUE(eventually([&] { return server_->has_connection(shared); }));
    // Set before the second client connects, so that the second connection starts out under the
    // id.
    server_->set_registered_id(shared, "peer-7");
    PeerClient second(port_, "10.0.0.7:5000");
    // has_connection is already true because of the first client, so only a second "Connected"
    // line shows that the newer one has taken over the entry.
    ASSERT_TRUE(eventually([&] { return count_of(logs_.text(), "Connected: 10.0.0.7:5000") == 2; }));

    qrt::RendezvousMessage hello;
    hello.mutable_punch_hole()->set_client_id("to-the-newest");
    ASSERT_TRUE(run(kalvero_server::send_local(*server_, shared, hello)));
    auto got = second.read();
    ASSERT_TRUE(got) << "deliveries go to the newest connection";

    second.close();
    // The line carries the id, not the address as in the first test, because this loop began
    // waiting after the registration.
    ASSERT_TRUE(eventually([&] { return log_has("peer-7: connection closed"); }));
    // The entry outlives the newer connection because the older one still uses the address.
    EXPECT_TRUE(server_->has_connection(shared));
    first.close();
    ASSERT_TRUE(eventually([&] { return !db_->calls().notified.empty(); }));
    const auto calls = db_->calls();
    EXPECT_EQ(calls.closed, std::vector<std::string>{"10.0.0.7:5000"}) << "only the last one marks the peer offline";
    EXPECT_EQ(calls.notified.size(), 1u);
    EXPECT_EQ(calls.permissions.size(), 1u);
    EXPECT_FALSE(server_->has_connection(shared));
    EXPECT_EQ(count_of(logs_.text(), "Disconnected: peer-7"), 1u);
}

TEST_F(ConnectionTaskTest, APeerThatStopsReadingIsCutOffWithoutHoldingUpOthers) {
    auto settings = kalvero_server::peer_stream_settings();
    // Shortened so that the slow peer is given up within the test's waiting time, yet long enough
    // for the fast peer's round trips to finish first.
    settings.send_timeout_ms = 2000;
    start({}, settings);
    const auto slow_addr = addr("10.0.0.8", 1);
    const auto fast_addr = addr("10.0.0.9", 1);
    PeerClient slow(port_, "10.0.0.8:1", 4096);
    PeerClient fast(port_, "10.0.0.9:1");
    ASSERT_TRUE(eventually([&] { return server_->has_connection(slow_addr) && server_->has_connection(fast_addr); }));

    // Far more than the queue and the socket buffers hold together.
    constexpr int deliveries = 300;
    qrt::RendezvousMessage big;
    // 300 deliveries of 100 KiB come to about 29 MiB.
    big.mutable_punch_hole()->set_client_id(std::string(100 * 1024, 'x'));
    std::atomic<int> queued{0}, refused{0}, failed_otherwise{0}, finished{0};
    for (int i = 0; i < deliveries; ++i) {
        // The coroutines refer to this function's locals, so the wait for finished below also
        // makes sure that none of them is still running when the test returns normally.
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto r = co_await kalvero_server::send_local(*server_, slow_addr, big);
                if (r) {
                    ++queued;
                } else if (r.error().message() == "channel closed") {
                    ++refused;
                } else {
                    ++failed_otherwise;
                }
                ++finished;
            },
            asio::detached);
    }
    // Meanwhile the other peer is served as usual.
    qrt::RendezvousMessage small;
    small.mutable_punch_hole()->set_client_id("fast");
    // Each message is read before the next is sent, so one stalled delivery to the fast peer would
    // stop the loop.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(run(kalvero_server::send_local(*server_, fast_addr, small)));
        ASSERT_TRUE(fast.read());
    }
    EXPECT_FALSE(left("10.0.0.8:1")) << "the other peer was served before the slow one was given up";

    ASSERT_TRUE(eventually([&] { return finished == deliveries; }))
        << "every delivery ends; " << queued << " " << refused << " " << left("10.0.0.8:1") << logs_.text().substr(0, 3000);
    ASSERT_TRUE(eventually([&] { return left("10.0.0.8:1"); }));
    EXPECT_EQ(failed_otherwise, 0);
    // With no other failures, queued and refused add up to 300, so at least 100 refused and at
    // most 200 queued are the same bound.
    EXPECT_GE(refused, 100) << "the waiting deliveries were refused, not buffered";
    EXPECT_LE(queued, 200);
    EXPECT_TRUE(log_has("10.0.0.8:1: Timeout")) << logs_.text().substr(0, 4000);
    // Giving up the slow peer must not take the other connection with it.
    EXPECT_FALSE(left("10.0.0.9:1"));
}

}  // namespace
}  // namespace kalvero_test
