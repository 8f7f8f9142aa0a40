/*
 * Checks how a message for an address is handed over: to the queue of a local connection, or, in
 * the send_to_addr form, towards Redis when no local connection has the address. The tests hold
 * the receiving end of the queue themselves and so play the part of the connection task. The
 * server has no Redis publisher, so a "pub_conn" warning in the log is the sign that a delivery
 * tried to publish. Nothing runs between polls of the loop, which lets a test look at a delivery
 * while it is still waiting.
 */
#include "rendezvous/delivery.h"

#include "fake_database.h"
#include "log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;

SocketAddr addr(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

qrt::RendezvousMessage punch_hole(const std::string& client_id) {
    qrt::RendezvousMessage m;
    m.mutable_punch_hole()->set_client_id(client_id);
    return m;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Deliveries on a single-threaded loop that the test steps by hand.
class DeliveryTest : public ::testing::Test {
protected:
    void make_server(std::uint8_t trace) {
        Options options;
        options.trace = trace;
        server_ = std::make_shared<Server>(options, "config-id", std::make_shared<kalvero_test::FakeDatabase>(), nullptr);
    }

    // Starts a delivery; its outcome lands in the returned slot once done.
    std::shared_ptr<std::optional<Result<void>>> deliver(bool local_only, SocketAddr to, qrt::RendezvousMessage m) {
        // The slot is shared because a delivery that waits for room outlives this call and fills
        // it later. The outer optional is empty while the delivery is pending; the Result inside
        // tells how it ended. Hence *slot asks "done?" and **slot "delivered?".
        auto slot = std::make_shared<std::optional<Result<void>>>();
        asio::co_spawn(
            io_,
            [server = server_, local_only, to, m = std::move(m), slot]() -> asio::awaitable<void> {
                if (local_only) {
                    *slot = co_await send_local(*server, to, m);
                } else {
                    *slot = co_await send_to_addr(*server, to, m);
                }
            },
            asio::detached);
        // A loop that has run out of work is stopped, and poll would return at once without
        // running the new coroutine.
        io_.restart();
        io_.poll();
        return slot;
    }

    kalvero_test::LogCapture logs_;
    asio::io_context io_;
    std::shared_ptr<Server> server_;
};

TEST_F(DeliveryTest, ALocalPeerGetsTheEncodedMessageOnItsQueue) {
    make_server(0);
    const auto a = addr("10.0.0.1", 5000);
    // The receiver has to stay in scope even where it is not read: once it is gone, sends to the
    // queue fail.
    auto [sender, receiver] = make_outgoing_queue(io_.get_executor());
    server_->add_connection(a, "h", sender);
    // Both forms must use the local queue when the address is connected here.
    for (bool local_only : {true, false}) {
        auto done = deliver(local_only, a, punch_hole("x"));
        ASSERT_TRUE(*done);
        ASSERT_TRUE(**done) << (*done)->error().message();
        auto chunk = receiver.try_receive();
        ASSERT_TRUE(chunk);
        qrt::RendezvousMessage back;
        ASSERT_TRUE(back.ParseFromArray(chunk->data(), static_cast<int>(chunk->size())));
        EXPECT_EQ(back.punch_hole().client_id(), "x");
    }
    EXPECT_EQ(logs_.text().find("pub_conn"), std::string::npos) << "a local peer needs no Redis";
}

TEST_F(DeliveryTest, AnUnknownAddressIsNoErrorAndOnlyTheRemoteFormWarns) {
    make_server(1);
    const auto a = addr("10.0.0.2", 5000);
    auto local = deliver(true, a, punch_hole("x"));
    // A peer that is not here is a normal outcome: the delivery finishes with success and the
    // message is dropped.
    ASSERT_TRUE(*local && **local);
    EXPECT_EQ(logs_.text(), "") << "nothing is logged below trace 2";
    auto remote = deliver(false, a, punch_hole("x"));
    ASSERT_TRUE(*remote && **remote);
    EXPECT_EQ(logs_.text(), "warning kalvero_server::server Redis pub_conn is not set!\n");
}

TEST_F(DeliveryTest, TraceTwoLogsEveryDeliveryUnderTheIdOrTheAddress) {
    make_server(2);
    const auto known = addr("10.0.0.3", 5000);
    auto [sender, receiver] = make_outgoing_queue(io_.get_executor());
    server_->add_connection(known, "h", sender);
    server_->set_connection_id(known, "peer-7");
    // The outcomes are ignored, since only the log matters. The three lines cover a connection
    // with an id, an unknown IPv4 address, and an unknown IPv6 address, which is written in
    // brackets.
    deliver(true, known, punch_hole("x"));
    deliver(true, addr("10.0.0.4", 6000), punch_hole("x"));
    deliver(false, addr("2001:db8::1", 443), punch_hole("x"));
    const std::string text = logs_.text();
    EXPECT_EQ(count_of(text, "debug qrt_common::debug "), 3u) << text;
    EXPECT_EQ(count_of(text, "debug qrt_common::debug peer-7 {"), 1u) << text;
    EXPECT_EQ(count_of(text, "debug qrt_common::debug 10.0.0.4:6000 {"), 1u) << text;
    EXPECT_EQ(count_of(text, "debug qrt_common::debug [2001:db8::1]:443 {"), 1u) << text;
}

TEST_F(DeliveryTest, AFullQueueHoldsTheDeliveryAndAnEndedConnectionRefusesIt) {
    make_server(0);
    const auto a = addr("10.0.0.5", 5000);
    auto [sender, receiver] = make_outgoing_queue(io_.get_executor());
    server_->add_connection(a, "h", sender);
    // try_send returns an error code, so false means that the chunk was accepted. After this loop
    // the queue is exactly full.
    for (std::size_t i = 0; i < outgoing_queue_capacity; ++i) ASSERT_FALSE(sender.try_send(Chunk{1}));

    auto waiting = deliver(true, a, punch_hole("late"));
    EXPECT_FALSE(*waiting) << "no room yet";
    // Taking one chunk frees one place, but the waiting coroutine only goes on when the loop is
    // polled again.
    ASSERT_TRUE(receiver.try_receive());
    io_.restart();
    io_.poll();
    ASSERT_TRUE(*waiting);
    EXPECT_TRUE(**waiting);

    // The connection task has ended (its receiving end is gone) while the
    // entry still holds a sender: the delivery fails and is not published.
    { auto gone = std::move(receiver); }
    for (bool local_only : {true, false}) {
        auto refused = deliver(local_only, a, punch_hole("x"));
        ASSERT_TRUE(*refused);
        ASSERT_FALSE(**refused);
        EXPECT_EQ((*refused)->error().message(), "channel closed");
    }
    // The remote form must not fall back to publishing when the address has an entry here, even
    // though its connection has ended.
    EXPECT_EQ(logs_.text().find("pub_conn"), std::string::npos);
}

}  // namespace
}  // namespace kalvero_server
