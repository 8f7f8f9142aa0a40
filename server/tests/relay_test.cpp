#include "peer_fixture.h"

#include "rendezvous/relay_forwarding.h"
#include "rendezvous/relay_watchdog.h"

#include "rendezvous.pb.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace kalvero_test {
namespace {

namespace asio = boost::asio;
using kalvero_server::Chunk;
using kalvero_server::RelayDirection;
using kalvero_server::RelayState;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

Chunk chunk_of(const std::string& text) { return Chunk(text.begin(), text.end()); }

// A numbered chunk of `size` bytes, so that order and content can be checked.
std::string numbered(int n, std::size_t size) {
    std::string bytes = std::to_string(n) + ":";
    bytes.resize(size, static_cast<char>('a' + n % 26));
    return bytes;
}

// The controlling peer names the controlled one; the controlled peer does not.
qrt::RendezvousMessage request_relay(const std::string& uuid, bool client_side) {
    qrt::RendezvousMessage m;
    auto* r = m.mutable_request_relay();
    r->set_uuid(uuid);
    if (client_side) {
        r->set_server_id("controlled-1");
        r->set_client_id("controlling-1");
    } else {
        r->set_client_id("controlling-1");
    }
    return m;
}

class RelayTest : public PeerFixture {
protected:
    // Sends the relay request and waits until the connection is in its relay mode.
    void attach(PeerClient& peer, const std::string& label, const std::string& uuid, bool client_side) {
        const std::string mode = std::string(client_side ? "ClientRelay" : "ServerRelay") + "(\"" + uuid + "\")";
        const std::string line = label + ": Connection mode now " + mode;
        const std::size_t before = count_of(logs_.text(), line);
        peer.send(request_relay(uuid, client_side));
        ASSERT_TRUE(eventually([&] { return count_of(logs_.text(), line) > before; })) << logs_.text();
    }

    std::int64_t traffic(const std::string& uuid) {
        auto relay = server_->get_relay(uuid);
        EXPECT_TRUE(relay);
        if (!relay) return -1;
        std::shared_lock lock((*relay)->lock);
        return (*relay)->value.traffic;
    }

    bool stashed(const std::string& label, std::size_t n) {
        return count_of(logs_.text(), label + " relay peer not ready, put ") >= n;
    }

    // Runs the watchdog on a strand of its own until `stop_watchdog`.
    void start_watchdog(std::chrono::steady_clock::duration period) {
        watchdog_strand_.emplace(asio::make_strand(io_));
        watchdog_done_ = asio::co_spawn(*watchdog_strand_, kalvero_server::run_relay_watchdog(server_, period),
                                        asio::bind_cancellation_slot(watchdog_stop_.slot(), asio::use_future));
    }
    void stop_watchdog() {
        if (!watchdog_strand_) return;
        asio::post(*watchdog_strand_, [this] { watchdog_stop_.emit(asio::cancellation_type::terminal); });
        watchdog_done_.get();
        watchdog_strand_.reset();
    }
    void TearDown() override {
        stop_watchdog();
        PeerFixture::TearDown();
    }

    std::optional<asio::strand<asio::io_context::executor_type>> watchdog_strand_;
    asio::cancellation_signal watchdog_stop_;
    std::future<void> watchdog_done_;
};

TEST_F(RelayTest, WhatTheControlledSideSentFirstReachesTheClientInOrderAheadOfLaterData) {
    PeerClient server_side(port_, "10.1.0.1:1");
    attach(server_side, "10.1.0.1:1", "u1", false);
    const std::vector<std::string> early = {"s-1", "", "s-333"};
    for (const auto& c : early) server_side.send_binary(c);
    ASSERT_TRUE(eventually([&] { return stashed("10.1.0.1:1", early.size()); })) << logs_.text();

    PeerClient client_side(port_, "10.1.0.2:1");
    attach(client_side, "10.1.0.2:1", "u1", true);
    server_side.send_binary("s-after");
    for (const auto& expected : {"s-1", "", "s-333", "s-after"}) {
        auto got = client_side.read();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expected);
    }
    client_side.send_binary("c-1");
    client_side.send_binary("c-22");
    for (const auto& expected : {"c-1", "c-22"}) {
        auto got = server_side.read();
        ASSERT_TRUE(got) << "the controlled side hears the client, and nothing of its own comes back first";
        EXPECT_EQ(*got, expected);
    }
    EXPECT_EQ(traffic("u1"), 3 + 0 + 5 + 7 + 3 + 4) << "every byte, both ways, stashed ones included";

    const std::string text = logs_.text();
    EXPECT_NE(text.find("debug kalvero_server::server Creating relay state: RelayState { uuid: \"u1\", "
                        "relay_server: \"localhost:443\", server_id: \"\", client_id: \"controlling-1\", traffic: 0, "
                        "server: None, client: None, stash: Some([0 chunks]) }"),
              std::string::npos)
        << text;
    EXPECT_EQ(count_of(text, "Creating relay state: "), 1u) << "the client side joins the state the server made";
    EXPECT_NE(text.find("debug kalvero_server::server 10.1.0.1:1: Relay created by server request u1"),
              std::string::npos);
    EXPECT_NE(text.find("debug kalvero_server::server 10.1.0.2:1: Relay created by client request u1"),
              std::string::npos);
    // One line per chunk when it is stashed and when it is sent, in order.
    std::size_t at = 0;
    for (const std::string line : {"10.1.0.1:1 relay peer not ready, put 3 bytes to stash.",
                                   "10.1.0.1:1 relay peer not ready, put 0 bytes to stash.",
                                   "10.1.0.1:1 relay peer not ready, put 5 bytes to stash.",
                                   "10.1.0.2:1: Send 3 bytes from stash to client.",
                                   "10.1.0.2:1: Send 0 bytes from stash to client.",
                                   "10.1.0.2:1: Send 5 bytes from stash to client."}) {
        at = text.find("debug kalvero_server::server " + line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(count_of(text, "relay peer not ready"), 3u) << "nothing is stashed once the client is there";
}

TEST_F(RelayTest, AClientThatComesFirstGetsLiveDataAndWhatItSentAloneIsDroppedButCounted) {
    PeerClient client_side(port_, "10.1.0.2:1");
    attach(client_side, "10.1.0.2:1", "u2", true);
    EXPECT_NE(logs_.text().find("Creating relay state: RelayState { uuid: \"u2\", relay_server: \"localhost:443\", "
                                "server_id: \"controlled-1\", client_id: \"controlling-1\""),
              std::string::npos)
        << logs_.text();
    client_side.send_binary("nobody-hears-this");
    ASSERT_TRUE(eventually([&] { return traffic("u2") == 17; })) << "dropped, but counted";

    PeerClient server_side(port_, "10.1.0.1:1");
    attach(server_side, "10.1.0.1:1", "u2", false);
    server_side.send_binary("live");
    auto got = client_side.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "live");
    client_side.send_binary("back");
    got = server_side.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "back") << "what the client sent alone is gone";

    // A newer client connection takes the client's place; it is sent nothing
    // from a stash that was already taken.
    PeerClient newer_client(port_, "10.1.0.3:1");
    attach(newer_client, "10.1.0.3:1", "u2", true);
    server_side.send_binary("to-the-newer");
    got = newer_client.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "to-the-newer");
    EXPECT_EQ(traffic("u2"), 17 + 4 + 4 + 12);
    EXPECT_EQ(count_of(logs_.text(), "bytes from stash to client."), 0u);
    EXPECT_EQ(count_of(logs_.text(), "Creating relay state: "), 1u);
}

// The stash holds the controlled side's own bytes: a second connection of
// that side must not be sent them back, while the client still gets them.
TEST_F(RelayTest, AControlledSideThatAttachesAgainIsNotEchoedItsOwnStash) {
    PeerClient first(port_, "10.1.0.1:1");
    attach(first, "10.1.0.1:1", "u3", false);
    first.send_binary("own-1");
    first.send_binary("own-2");
    ASSERT_TRUE(eventually([&] { return stashed("10.1.0.1:1", 2); }));

    PeerClient again(port_, "10.1.0.4:1");
    attach(again, "10.1.0.4:1", "u3", false);
    PeerClient client_side(port_, "10.1.0.2:1");
    attach(client_side, "10.1.0.2:1", "u3", true);
    for (const auto& expected : {"own-1", "own-2"}) {
        auto got = client_side.read();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expected);
    }
    client_side.send_binary("hello");
    auto got = again.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "hello") << "the first thing the new controlled connection hears is the client";
    EXPECT_EQ(count_of(logs_.text(), "10.1.0.4:1: Send "), 0u) << logs_.text();
}

TEST_F(RelayTest, ASideThatSendsAfterTheOtherLeftIsCutOffWithRelayClosed) {
    struct Case {
        const char* who_leaves;
        bool client_leaves;
    };
    const Case cases[] = {{"the client side", true}, {"the server side", false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string uuid = "u-left-" + std::to_string(n);
        const std::string s_label = "10.2.0." + std::to_string(++n) + ":1";
        const std::string c_label = "10.2.1." + std::to_string(n) + ":1";
        PeerClient server_side(port_, s_label);
        PeerClient client_side(port_, c_label);
        attach(server_side, s_label, uuid, false);
        attach(client_side, c_label, uuid, true);
        PeerClient& leaver = c.client_leaves ? client_side : server_side;
        PeerClient& stayer = c.client_leaves ? server_side : client_side;
        const std::string& leaver_label = c.client_leaves ? c_label : s_label;
        const std::string& stayer_label = c.client_leaves ? s_label : c_label;
        leaver.close();
        ASSERT_TRUE(eventually([&] { return left(leaver_label); })) << c.who_leaves;
        stayer.send_binary("anyone?");
        EXPECT_FALSE(stayer.read()) << c.who_leaves << ": the other side's connection ends";
        ASSERT_TRUE(eventually([&] { return left(stayer_label); })) << c.who_leaves;
        EXPECT_TRUE(log_has(stayer_label + ": " + stayer_label + " relay closed")) << c.who_leaves << logs_.text();
    }
}

TEST_F(RelayTest, AnUnknownRelayIsRefusedEitherWay) {
    for (auto direction : {RelayDirection::to_client, RelayDirection::to_server}) {
        auto r = run(kalvero_server::forward_relay_data(*server_, "no-such-relay", "peer-x", chunk_of("x"), direction));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "peer-x relay id not found");
    }
    // A client side that took the stash and then vanished from the state
    // leaves nowhere for the server side's bytes to go.
    RelayState state = RelayState::make("u-taken", "relay.example", "", "");
    state.stash.reset();
    server_->add_relay("u-taken", state);
    auto r = run(kalvero_server::forward_relay_data(*server_, "u-taken", "peer-y", chunk_of("x"), RelayDirection::to_client));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "peer-y: Stash already sent.");
}

TEST_F(RelayTest, AStashPastItsCapDropsTheRelayAndFreesWhatItHeld) {
    PeerClient server_side(port_, "10.3.0.1:1");
    attach(server_side, "10.3.0.1:1", "u-big", false);
    // Each chunk costs its size and a little bookkeeping: the last one of
    // these no longer fits.
    constexpr std::size_t size = kalvero_server::max_relay_stash_bytes / 4;
    for (int i = 0; i < 4; ++i) server_side.send_binary(numbered(i, size));
    EXPECT_FALSE(server_side.read()) << "the controlled side is told by the end of its connection";
    ASSERT_TRUE(eventually([&] { return left("10.3.0.1:1"); }));
    const std::string text = logs_.text();
    EXPECT_EQ(count_of(text, "relay peer not ready, put " + std::to_string(size) + " bytes to stash."), 3u) << text;
    EXPECT_NE(text.find("10.3.0.1:1: 10.3.0.1:1: Relay u-big dropped: the client side did not attach before " +
                        std::to_string(kalvero_server::max_relay_stash_bytes) + " bytes were waiting for it."),
              std::string::npos)
        << text;
    {
        auto relay = server_->get_relay("u-big");
        ASSERT_TRUE(relay);
        std::shared_lock lock((*relay)->lock);
        EXPECT_FALSE((*relay)->value.stash) << "nothing is held for it";
        EXPECT_EQ((*relay)->value.stash_bytes, 0u);
    }

    // A client that comes late gets nothing and learns the session is over.
    PeerClient client_side(port_, "10.3.0.2:1");
    attach(client_side, "10.3.0.2:1", "u-big", true);
    client_side.send_binary("hello?");
    EXPECT_FALSE(client_side.read());
    ASSERT_TRUE(eventually([&] { return log_has("10.3.0.2:1: 10.3.0.2:1 relay closed"); })) << logs_.text();
    EXPECT_EQ(count_of(logs_.text(), "bytes from stash to client."), 0u);

    run(kalvero_server::relay_watchdog_pass(*server_));
    EXPECT_TRUE(log_has("Relay u-big server closed, droppped."));
    EXPECT_FALSE(server_->get_relay("u-big"));
}

TEST_F(RelayTest, AClientThatFallsBehindHoldsBackTheSenderAndLosesNothing) {
    PeerClient server_side(port_, "10.4.0.1:1");
    PeerClient client_side(port_, "10.4.0.2:1");
    attach(server_side, "10.4.0.1:1", "u-slow", false);
    attach(client_side, "10.4.0.2:1", "u-slow", true);
    constexpr int chunks = 400;
    constexpr std::size_t size = 32 * 1024;
    std::thread sender([&] {
        for (int i = 0; i < chunks; ++i) server_side.send_binary(numbered(i, size));
    });
    // The client reads nothing until a good part has gone through; then
    // every chunk arrives, in order.
    ASSERT_TRUE(eventually([&] { return traffic("u-slow") >= static_cast<std::int64_t>(50 * size); }));
    for (int i = 0; i < chunks; ++i) {
        auto got = client_side.read();
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(*got, numbered(i, size)) << i;
    }
    sender.join();
    EXPECT_EQ(traffic("u-slow"), static_cast<std::int64_t>(chunks * size));
    EXPECT_FALSE(left("10.4.0.1:1"));
}

TEST_F(RelayTest, AClientThatStopsReadingEndsTheRelayInsteadOfPilingUpItsData) {
    auto settings = kalvero_server::peer_stream_settings();
    settings.send_timeout_ms = 2000;
    start({}, settings);
    PeerClient server_side(port_, "10.5.0.1:1");
    PeerClient client_side(port_, "10.5.0.2:1", 4096);
    attach(server_side, "10.5.0.1:1", "u-stuck", false);
    attach(client_side, "10.5.0.2:1", "u-stuck", true);
    // Far more than the client's queue and every socket buffer hold together.
    constexpr int chunks = 2000;
    constexpr std::size_t size = 64 * 1024;
    for (int i = 0; i < chunks && !left("10.5.0.1:1"); ++i) server_side.send_binary(numbered(i, size));
    ASSERT_TRUE(eventually([&] { return left("10.5.0.2:1") && left("10.5.0.1:1"); })) << logs_.text();
    EXPECT_TRUE(log_has("10.5.0.2:1: Timeout")) << logs_.text().substr(0, 4000);
    // The sender was held at the pace of the queue: what the relay took is
    // what fits in the queue and the buffers, not what the sender had.
    EXPECT_LT(traffic("u-stuck"), static_cast<std::int64_t>(chunks * size / 4));
    const std::string text = logs_.text();
    EXPECT_TRUE(text.find("10.5.0.1:1: channel closed") != std::string::npos ||
                text.find("10.5.0.1:1: 10.5.0.1:1 relay closed") != std::string::npos)
        << text.substr(0, 4000);
}

TEST_F(RelayTest, EachWatchdogPassReportsEveryRelayThenDropsThoseWithASideGone) {
    struct Side {
        bool attached;
        bool open;
    };
    struct Case {
        const char* uuid;
        Side server;
        Side client;
        std::int64_t traffic;
        bool active;
        const char* dropped;  // the DEBUG text, or nothing when the relay stays
    };
    const Case cases[] = {
        {"none-attached", {false, false}, {false, false}, 0, true, nullptr},
        {"both-open", {true, true}, {true, true}, 42, true, nullptr},
        {"server-only", {true, true}, {false, false}, 7, true, nullptr},
        {"client-gone", {true, true}, {true, false}, 9, false, "Relay client-gone client closed, droppped."},
        {"server-gone", {true, false}, {true, true}, 11, false, "Relay server-gone server closed, droppped."},
        {"both-gone", {true, false}, {true, false}, 13, false, "Relay both-gone server closed, droppped."},
    };
    std::vector<kalvero_server::OutgoingReceiver> open_receivers;
    auto side = [&](const Side& s) -> std::optional<kalvero_server::OutgoingSender> {
        if (!s.attached) return std::nullopt;
        auto [sender, receiver] = kalvero_server::make_outgoing_queue(io_.get_executor());
        if (s.open) open_receivers.push_back(std::move(receiver));
        return sender;
    };
    for (const auto& c : cases) {
        RelayState state = RelayState::make(c.uuid, "relay.example", "", "");
        state.traffic = c.traffic;
        state.server = side(c.server);
        state.client = side(c.client);
        server_->add_relay(c.uuid, state);
    }
    for (bool failing_store : {false, true}) {
        db_->fail_traffic(failing_store);
        logs_.clear();
        run(kalvero_server::relay_watchdog_pass(*server_));
        const auto reports = db_->calls().traffic;
        ASSERT_FALSE(reports.empty());
        const auto& report = reports.back();
        const std::string text = logs_.text();
        for (const auto& c : cases) {
            // The second pass no longer finds what the first one dropped.
            const bool still_there = !failing_store || c.dropped == nullptr;
            const qrt::ConnectionTraffic* found = nullptr;
            for (const auto& one : report.connections()) {
                if (one.uuid() == c.uuid) found = &one;
            }
            if (!still_there) {
                EXPECT_EQ(found, nullptr) << c.uuid << ": dropped in the first pass";
                continue;
            }
            ASSERT_NE(found, nullptr) << c.uuid;
            EXPECT_EQ(found->active(), c.active) << c.uuid;
            EXPECT_EQ(found->traffic(), c.traffic) << c.uuid;
            EXPECT_EQ(server_->get_relay(c.uuid).has_value(), c.dropped == nullptr) << c.uuid;
            if (c.dropped) {
                EXPECT_EQ(count_of(text, std::string("debug kalvero_server::server ") + c.dropped), 1u) << text;
            }
        }
        EXPECT_EQ(count_of(text, "droppped."), failing_store ? 0u : 3u) << text;
        EXPECT_EQ(count_of(text, "error kalvero_server::server traffic refused by the test, "
                                 "kalvero_server::server:server/src/rendezvous/relay_watchdog.cpp:"),
                  failing_store ? 1u : 0u)
            << text;
    }
    // A failing store does not keep the closed relays.
    server_->add_relay("late-gone", [&] {
        RelayState state = RelayState::make("late-gone", "relay.example", "", "");
        state.server = side({true, false});
        return state;
    }());
    run(kalvero_server::relay_watchdog_pass(*server_));
    EXPECT_FALSE(server_->get_relay("late-gone"));
    EXPECT_TRUE(log_has("Relay late-gone server closed, droppped."));
}

TEST_F(RelayTest, TheWatchdogReportsRelayedTrafficAndForgetsAFinishedSession) {
    start_watchdog(std::chrono::milliseconds(20));
    ASSERT_TRUE(eventually([&] { return db_->calls().traffic.size() >= 3; })) << "a pass at start, then more";
    for (const auto& report : db_->calls().traffic) {
        EXPECT_EQ(report.connections_size(), 0) << "with no relays, an empty report every pass";
    }

    PeerClient server_side(port_, "10.6.0.1:1");
    PeerClient client_side(port_, "10.6.0.2:1");
    attach(server_side, "10.6.0.1:1", "u-live", false);
    attach(client_side, "10.6.0.2:1", "u-live", true);
    server_side.send_binary(std::string(1000, 's'));
    ASSERT_TRUE(client_side.read());
    client_side.send_binary(std::string(24, 'c'));
    ASSERT_TRUE(server_side.read());
    auto reported = [&](bool active) {
        for (const auto& report : db_->calls().traffic) {
            for (const auto& one : report.connections()) {
                if (one.uuid() == "u-live" && one.active() == active && one.traffic() == 1024) return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return reported(true); }));
    EXPECT_TRUE(server_->get_relay("u-live"));

    client_side.close();
    ASSERT_TRUE(eventually([&] { return !server_->get_relay("u-live"); }));
    EXPECT_TRUE(reported(false)) << "reported once more, as over, in the pass that drops it";
    EXPECT_TRUE(log_has("debug kalvero_server::server Relay u-live client closed, droppped."));
    // The controlled side stays connected until it sends something.
    EXPECT_FALSE(left("10.6.0.1:1"));
}

}  // namespace
}  // namespace kalvero_test
