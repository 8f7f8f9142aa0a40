#include "scripted_peer_fixture.h"

#include <gmock/gmock.h>

#include <regex>

namespace kalvero_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using Session = ScriptedDatabase::Session;

const std::string peer_text = "10.0.0.1:5000";

qrt::RendezvousMessage session_stat(std::string uuid, bool started, std::string status, int punch_type,
                                    std::string client_id = "client-1", std::uint64_t duration = 42) {
    qrt::RendezvousMessage m;
    auto* s = m.mutable_session_stat();
    s->set_server_id("server-1");
    s->set_client_id(std::move(client_id));
    s->set_duration(duration);
    s->set_punch_type(static_cast<qrt::PunchType>(punch_type));
    s->set_status_message(std::move(status));
    s->set_uuid(std::move(uuid));
    s->set_started(started);
    return m;
}

class SessionEventsTest : public ScriptedPeerFixture {
protected:
    // Sends `message` and waits until the server has handled it: messages of
    // one connection are handled in order, so the probe's answer comes after.
    void send_handled(PeerClient& peer, const qrt::RendezvousMessage& message) {
        peer.send(message);
        ASSERT_TRUE(still_served(peer));
    }
};

TEST_F(SessionEventsTest, SessionStatisticsReachTheStore) {
    struct Case {
        const char* name;
        qrt::RendezvousMessage message;
        std::vector<Session> expected;  // an empty uuid in "old" stands for the fresh one
    };
    const Case cases[] = {
        {"started session with the requester's user", session_stat("s-1", true, "", 1),
         {{"set", "s-1", "client-1", "server-1", qrt::NAT, "", 0, 77}}},
        {"wrong password counts as started", session_stat("s-2", false, "Wrong Password", 3),
         {{"set", "s-2", "client-1", "server-1", qrt::LOCAL, "Wrong Password", 0, 77}}},
        {"ended session", session_stat("s-3", false, "Closed", 2),
         {{"finish", "s-3", "client-1", "server-1", qrt::AUTO, "Closed", 0, std::nullopt}}},
        {"unknown punch type is stored as AUTO", session_stat("s-4", true, "", 7),
         {{"set", "s-4", "client-1", "server-1", qrt::AUTO, "", 0, 77}}},
        {"reported after the fact", session_stat("", false, "Done", 2),
         {{"old", "", "client-1", "server-1", qrt::RELAY, "Done", 42, std::nullopt},
          {"finish", "", "client-1", "server-1", qrt::AUTO, "Done", 0, std::nullopt}}},
        {"the longest duration the database can place",
         session_stat("", false, "Done", 2, "client-1", 200'000'000'000),
         {{"old", "", "client-1", "server-1", qrt::RELAY, "Done", 200'000'000'000, std::nullopt},
          {"finish", "", "client-1", "server-1", qrt::AUTO, "Done", 0, std::nullopt}}},
        {"a duration beyond it is not stored", session_stat("", false, "Done", 2, "client-1", 200'000'000'001), {}},
        {"nor one beyond the bigint range", session_stat("", false, "Done", 2, "client-1", ~std::uint64_t{0}), {}},
        {"the installation's own sessions", session_stat("s-5", true, "", 1, "config-id"), {}},
        {"user unknown for the client", session_stat("s-6", true, "", 1, "client-2"),
         {{"set", "s-6", "client-2", "server-1", qrt::NAT, "", 0, std::nullopt}}},
    };
    PeerClient peer(port_, peer_text);
    const auto peer_addr = *kalvero_server::parse_socket_addr(peer_text);
    ASSERT_TRUE(eventually([&] { return server_->has_connection(peer_addr); }));
    // What this connection's punch hole for client-1 recorded.
    server_->set_user_id(peer_addr, "client-1", 77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = store_->record().sessions.size();
        send_handled(peer, c.message);
        const auto sessions = store_->record().sessions;
        ASSERT_EQ(sessions.size() - before, c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const auto& got = sessions[before + i];
            const auto& want = c.expected[i];
            EXPECT_EQ(got.op, want.op);
            if (want.op == "old") {
                EXPECT_TRUE(std::regex_match(got.uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                                  "[0-9a-f]{12}")))
                    << got.uuid;
            } else {
                EXPECT_EQ(got.uuid, want.uuid);
            }
            EXPECT_EQ(got.client_id, want.client_id);
            EXPECT_EQ(got.server_id, want.server_id);
            if (want.op != "finish") {
                EXPECT_EQ(got.punch_type, want.punch_type);
            }
            EXPECT_EQ(got.status_message, want.status_message);
            EXPECT_EQ(got.duration, want.duration);
            EXPECT_EQ(got.user_id, want.user_id);
        }
    }
    EXPECT_THAT(logs_.text(), HasSubstr("debug kalvero_server::server Stat 10.0.0.1:5000 user_id: Some(77)"));
    EXPECT_THAT(logs_.text(), HasSubstr("debug kalvero_server::server Stat 10.0.0.1:5000 user_id: None"));
    EXPECT_THAT(logs_.text(), HasSubstr("warning kalvero_server::server 10.0.0.1:5000: session_stat duration "
                                        "200000000001 s is out of range, not recorded"));
}

TEST_F(SessionEventsTest, ARefusedSessionWriteKeepsTheConnectionButAFailedOldSessionEndsIt) {
    store_->script([](ScriptedDatabase::Script& s) { s.fail_sessions = true; });
    {
        PeerClient peer(port_, peer_text);
        send_handled(peer, session_stat("s-1", true, "", 1));
        send_handled(peer, session_stat("s-2", false, "Closed", 1));
        send_handled(peer, session_stat("", false, "Done", 1));
        EXPECT_THAT(logs_.text(), HasSubstr("debug kalvero_server::server 10.0.0.1:5000: Failed to register "
                                            "connection: session refused by the test"));
    }
    store_->script([](ScriptedDatabase::Script& s) { s.fail_old_session = true; });
    PeerClient peer(port_, "10.0.0.1:5001");
    peer.send(session_stat("", false, "Done", 1));
    EXPECT_FALSE(peer.read());
    EXPECT_TRUE(eventually([&] { return logs_.text().find("old session refused by the test") != std::string::npos; }));
}

TEST_F(SessionEventsTest, ASubscriberGetsTheStatusesFirstAndIsSubscribedUnderItsLabel) {
    store_->script([](ScriptedDatabase::Script& s) {
        qrt::PeerStatus a;
        a.set_id("peer-b");
        a.set_online(true);
        qrt::PeerStatus b;
        b.set_id("peer-a");
        s.statuses = {a, b};
    });
    PeerClient peer(port_, peer_text);
    ASSERT_EQ(register_and_read(peer, PeerIdentity{}).result(), qrt::RegisterPeerResponse::OK);
    qrt::RendezvousMessage m;
    m.mutable_peers_subscribe()->add_peers("peer-a");
    m.mutable_peers_subscribe()->add_peers("peer-b");
    peer.send(m);
    const auto answer = read_rendezvous(peer);
    ASSERT_TRUE(answer && answer->has_peers_status());
    ASSERT_EQ(answer->peers_status().statuses_size(), 2);
    EXPECT_EQ(answer->peers_status().statuses(0).id(), "peer-b");
    EXPECT_TRUE(answer->peers_status().statuses(0).online());
    EXPECT_EQ(answer->peers_status().statuses(1).id(), "peer-a");
    EXPECT_FALSE(answer->peers_status().statuses(1).online());

    // The subscription is stored after the answer went out.
    ASSERT_TRUE(eventually([&] { return !store_->record().subscriptions.empty(); }));
    const auto record = store_->record();
    ASSERT_EQ(record.statuses_asked.size(), 1u);
    EXPECT_EQ(record.statuses_asked[0], (std::vector<std::string>{"peer-a", "peer-b"}));
    ASSERT_EQ(record.subscriptions.size(), 1u);
    EXPECT_EQ(record.subscriptions[0].subscriber, "peer-1");
    EXPECT_EQ(record.subscriptions[0].peers, (std::vector<std::string>{"peer-a", "peer-b"}));
    EXPECT_TRUE(record.subscriptions[0].subscribe);
}

TEST_F(SessionEventsTest, ARefusedSubscriptionIsLoggedWithItsPlaceAndTheConnectionStays) {
    store_->script([](ScriptedDatabase::Script& s) { s.fail_subscriptions = true; });
    PeerClient peer(port_, peer_text);
    ASSERT_EQ(register_and_read(peer, PeerIdentity{}).result(), qrt::RegisterPeerResponse::OK);
    EXPECT_TRUE(still_served(peer)) << "the statuses are answered before the subscription is stored";
    EXPECT_TRUE(still_served(peer));
    EXPECT_TRUE(std::regex_search(
        logs_.text(), std::regex("error kalvero_server::server You must setup Redis server, kalvero_server::server:"
                                 "server/src/rendezvous/session_events\\.cpp:[0-9]+:[0-9]+\n")))
        << logs_.text();
}

TEST_F(SessionEventsTest, ClientAndLogEventsBecomeJobs) {
    struct Case {
        const char* name;
        qrt::RendezvousMessage message;
        std::string task;
        nlohmann::json value;
        std::string log;
    };
    auto client_event = [](int type) {
        qrt::RendezvousMessage m;
        m.mutable_client_event()->set_event_type(static_cast<qrt::ClientEvent::EventType>(type));
        return m;
    };
    auto log_event = [](std::string file, std::vector<std::string> lines) {
        qrt::RendezvousMessage m;
        m.mutable_log_event()->set_log_file_name(std::move(file));
        for (auto& l : lines) m.mutable_log_event()->add_buffer(std::move(l));
        return m;
    };
    const Case cases[] = {
        {"debug", client_event(0), "debug", nullptr, "info kalvero_server::server peer-1: Receive DEBUG event"},
        {"started", client_event(1), "started", nullptr, "info kalvero_server::server peer-1: Receive STARTED event"},
        {"sync", client_event(2), "sync", nullptr, "info kalvero_server::server peer-1: Receive SYNC event"},
        {"unknown kind", client_event(9), "9", nullptr, "info kalvero_server::server peer-1: Receive 9 event"},
        {"log lines", log_event("C:\\logs\\a.log", {"one", "two \"quoted\""}), "logevent",
         {{"path", "C:\\logs\\a.log"}, {"lines", {"one", "two \"quoted\""}}},
         R"(info kalvero_server::server Log event received: ("C:\\logs\\a.log", ["one", "two \"quoted\""]))"},
        {"empty log", log_event("b.log", {}), "logevent", {{"path", "b.log"}, {"lines", nlohmann::json::array()}},
         R"(info kalvero_server::server Log event received: ("b.log", []))"},
    };
    PeerClient peer(port_, peer_text);
    ASSERT_EQ(register_and_read(peer, PeerIdentity{}).result(), qrt::RegisterPeerResponse::OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send_handled(peer, c.message);
        const auto events = store_->record().events;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().task, c.task);
        EXPECT_EQ(events.back().key, "peer-1");
        EXPECT_EQ(events.back().value, c.value);
        EXPECT_THAT(logs_.text(), HasSubstr(c.log));
    }
}

// A connection's label may be an id a punch hole named; only a registration
// makes a connection a peer that jobs and subscriptions are filed under.
TEST_F(SessionEventsTest, AConnectionRegisteredAsNobodyFilesNoJobsAndSubscribesNobody) {
    PeerClient peer(port_, peer_text);
    const auto peer_addr = *kalvero_server::parse_socket_addr(peer_text);
    ASSERT_TRUE(eventually([&] { return server_->has_connection(peer_addr); }));
    server_->set_connection_id(peer_addr, "victim");
    qrt::RendezvousMessage event;
    event.mutable_client_event()->set_event_type(qrt::ClientEvent::STARTED);
    qrt::RendezvousMessage log;
    log.mutable_log_event()->set_log_file_name("a.log");
    for (const auto* m : {&log, &event}) send_handled(peer, *m);
    EXPECT_TRUE(store_->record().events.empty());
    EXPECT_TRUE(store_->record().subscriptions.empty()) << "the probes were answered, nobody subscribed";
    EXPECT_THAT(logs_.text(), HasSubstr("victim: Receive STARTED event")) << "the label stays for the log";

    ASSERT_EQ(register_and_read(peer, PeerIdentity{}).result(), qrt::RegisterPeerResponse::OK);
    send_handled(peer, event);
    // The probe's statuses go out before its subscription is stored.
    ASSERT_TRUE(eventually([&] { return !store_->record().subscriptions.empty(); }));
    const auto record = store_->record();
    ASSERT_EQ(record.events.size(), 1u);
    EXPECT_EQ(record.events[0].key, "peer-1");
    ASSERT_EQ(record.subscriptions.size(), 1u);
    EXPECT_EQ(record.subscriptions[0].subscriber, "peer-1");
}

TEST_F(SessionEventsTest, ARefusedJobEndsTheConnection) {
    store_->script([](ScriptedDatabase::Script& s) { s.fail_events = true; });
    for (const int kind : {0, 1}) {
        PeerClient peer(port_, peer_text);
        PeerIdentity who;
        who.id = "peer-" + std::to_string(kind);
        ASSERT_EQ(register_and_read(peer, who).result(), qrt::RegisterPeerResponse::OK);
        qrt::RendezvousMessage m;
        if (kind == 0) {
            m.mutable_client_event()->set_event_type(qrt::ClientEvent::SYNC);
        } else {
            m.mutable_log_event()->set_log_file_name("a.log");
        }
        peer.send(m);
        EXPECT_FALSE(peer.read());
    }
    EXPECT_THAT(logs_.text(), Not(HasSubstr("Failed to register connection")));
}

}  // namespace
}  // namespace kalvero_test
