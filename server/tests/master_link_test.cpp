// The slave's link to a master played by the test: login, forwarding, refusals.
#include "master_link_test_support.h"

namespace kalvero_server {
namespace {

using namespace master_link_test;
using namespace std::chrono_literals;

// Three reports are put on the queue before the link coroutine exists, so the master must record
// four messages: the login at index 0 and the reports at 1 to 3. A further report, sent through
// the store while the link is up, then lands at index 4.
TEST_F(MasterLinkTest, LogsInWithTheKeyAndForwardsReportsInOrder) {
    // The acceptor is already listening when the constructor returns, so master.port() is valid
    // before run() starts the threads that serve it.
    auto& master = make_master(dir_.str(), answering(auth_result(true, "")));
    auto [sender, receiver] = make_link_queue();
    MasterServerDatabase db(sender);
    // Reports queued before the link is up go out right after the login.
    for (int i = 0; i < 3; ++i) {
        qrt::ConnectionsClose close;
        close.set_addr("10.0.0." + std::to_string(i) + ":1");
        // try_send gives std::nullopt when the message was queued, so this proves that the reports
        // are waiting before the link starts.
        ASSERT_TRUE(sender.try_send([&] {
                        qrt::ServerMessage m;
                        *m.mutable_connections_close() = close;
                        return m;
                    }()) == std::nullopt);
    }
    asio::co_spawn(io_, run_master_link(url(master.port()), ca_, "the-api-key", std::move(receiver)), asio::detached);
    run();

    // When its limit passes, wait_messages returns whatever was recorded, possibly fewer than
    // four, so the size must be asserted before got is indexed.
    auto got = master.wait_messages(4);
    ASSERT_EQ(got.size(), 4u) << logs_.text();
    EXPECT_EQ(login_key(got[0]), "the-api-key");
    for (int i = 0; i < 3; ++i) {
        auto m = qrt_common::decode<qrt::ServerMessage>(got[1 + i]);
        ASSERT_TRUE(m && m->has_connections_close());
        EXPECT_EQ(m->connections_close().addr(), "10.0.0." + std::to_string(i) + ":1");
    }
    EXPECT_TRUE(wait_log("debug kalvero_server::master_server Connected to master server"));

    // A traffic report through the store arrives whole.
    qrt::ConnectionsTraffic traffic;
    auto* t = traffic.add_connections();
    t->set_uuid("u-1");
    t->set_active(true);
    t->set_traffic(-5);
    // The store call runs on an io_ thread while this one blocks in get(), which keeps db, traffic
    // and ok, all captured by reference, alive until the result is set.
    std::promise<bool> ok;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { ok.set_value(bool(co_await db.update_connections(traffic))); },
                   asio::detached);
    EXPECT_TRUE(ok.get_future().get());
    got = master.wait_messages(5);
    ASSERT_EQ(got.size(), 5u);
    auto m = qrt_common::decode<qrt::ServerMessage>(got[4]);
    ASSERT_TRUE(m && m->has_connections_traffic());
    EXPECT_EQ(m->connections_traffic().connections(0).uuid(), "u-1");
    EXPECT_EQ(m->connections_traffic().connections(0).traffic(), -5);
    EXPECT_EQ(logs_.text().find("the-api-key"), std::string::npos) << "the key must never be logged";
}

// One report is queued before the link starts and one after the refusal is logged. Neither may
// reach the master, and the link must not reconnect.
TEST_F(MasterLinkTest, RefusedLoginIsLoggedAndTheLinkStaysOpenWithoutReports) {
    auto& master = make_master(dir_.str(), answering(auth_result(false, "Invalid API key")));
    auto [sender, receiver] = make_link_queue();
    qrt::ServerMessage report;
    report.mutable_connections_close()->set_addr("1.2.3.4:5");
    ASSERT_EQ(sender.try_send(report), std::nullopt);
    asio::co_spawn(io_, run_master_link(url(master.port()), ca_, "k", std::move(receiver)), asio::detached);
    run();
    // Waiting here makes sure that the second report is queued after the refusal was handled. Its
    // try_send must still succeed, so the link has to keep its receiver.
    ASSERT_TRUE(wait_log("error kalvero_server::master_server Master server auth error: Invalid API key"));
    ASSERT_EQ(sender.try_send(report), std::nullopt);
    // A master that refused the login would drop them: they wait.
    EXPECT_EQ(master.wait_messages(2, 1s).size(), 1u) << "only the login";
    // A link that dropped the connection and dialled again would raise this count to 2.
    EXPECT_EQ(master.connections(), 1u);
    EXPECT_EQ(logs_.text().find("MasterServer error"), std::string::npos) << logs_.text();
}

// In each case the master reads the login and then, instead of an auth result, does one thing that
// the link must reject with a logged error.
TEST_F(MasterLinkTest, UnexpectedMessagesEndTheConnection) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(MasterSocket&)> act;
        // Matched as a substring by wait_log, so a text can stop where the details begin, as in
        // "Ping(".
        const char* error;
    };
    const Case cases[] = {
        {"ping",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             co_await ws.async_ping("hi", asio::as_tuple(asio::use_awaitable));
         },
         "MasterServer error: Master server invalid msg: Ping("},
        {"text",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             ws.text(true);
             // The temporary string lives until the whole co_await expression ends, so the buffer
             // stays valid during the write.
             co_await ws.async_write(asio::buffer(std::string("hello")), asio::as_tuple(asio::use_awaitable));
         },
         "MasterServer error: Master server invalid msg: Text(\"hello\")"},
        {"close member",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             qrt::ServerMessage m;
             m.mutable_connections_close()->set_addr("9.9.9.9:9");
             co_await send_message(ws, m);
         },
         "MasterServer error: Invalid master server message: Some(ConnectionsClose("},
        {"no member",
         [](MasterSocket& ws) -> asio::awaitable<void> { co_await send_message(ws, qrt::ServerMessage()); },
         "MasterServer error: Invalid master server message: None"},
        {"undecodable",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             ws.binary(true);
             // Every 0xff byte has the varint continuation bit set, so the first field tag has no
             // end and protobuf parsing fails.
             co_await ws.async_write(asio::buffer(std::string("\xff\xff\xff")), asio::as_tuple(asio::use_awaitable));
         },
         "MasterServer error: "},
        {"close frame",
         [](MasterSocket& ws) -> asio::awaitable<void> {
             co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
         },
         "MasterServer error: Master server invalid msg: Close("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line left by an earlier case could satisfy a later one: "undecodable"
        // looks only for "MasterServer error: ", which the ping case also logs.
        logs_.clear();
        asio::io_context io;
        auto act = c.act;
        TestMaster master(io, dir_.str(), [act](MasterSocket& ws, std::function<void(std::string)> record) -> asio::awaitable<void> {
            auto login = co_await read_binary(ws);
            if (login) record(*login);
            co_await act(ws);
            // Reading on keeps the master's socket open. If the script returned here, the socket
            // would be destroyed and the link could fail for that reason instead of the message.
            for (;;) {
                if (!co_await read_binary(ws)) co_return;
            }
        });
        auto [sender, receiver] = make_link_queue();
        asio::co_spawn(io, run_master_link(url(master.port()), ca_, "k", std::move(receiver)), asio::detached);
        std::thread t([&] { io.run(); });
        EXPECT_TRUE(wait_log(c.error)) << logs_.text();
        // The master's accept loop keeps io.run() busy, so join() would hang without the stop.
        io.stop();
        t.join();
    }
}

TEST_F(MasterLinkTest, AMasterWithoutTheCaCertificateNeverGetsTheKey) {
    // A second CA signs the master's certificate; the slave trusts the first.
    kalvero_test::TempDir other;
    kalvero_test::make_test_pki(other.str());
    auto& master = make_master(other.str(), answering(auth_result(true, "")));
    auto [sender, receiver] = make_link_queue();
    asio::co_spawn(io_, run_master_link(url(master.port()), ca_, "secret-key", std::move(receiver)), asio::detached);
    run();
    EXPECT_TRUE(wait_log("MasterServer error: "));
    // A message is recorded only after the TLS handshake and the WebSocket upgrade, so an empty
    // list after the full second means that no login arrived.
    EXPECT_TRUE(master.wait_messages(1, 1s).empty());

    // The right CA but another host name than the certificate's.
    kalvero_test::TempDir named;
    kalvero_test::make_test_pki(named.str(), "master.example");
    const std::string named_ca = kalvero_test::read_file(named.path() / "ca.pem");
    asio::io_context io;
    TestMaster wrong_name(io, named.str(), answering(auth_result(true, "")));
    auto [s2, r2] = make_link_queue();
    // The link trusts named_ca, which belongs to this master's certificate, so only the host name
    // "localhost" against "master.example" is at odds.
    asio::co_spawn(io, run_master_link(url(wrong_name.port(), "localhost"), named_ca, "secret-key", std::move(r2)),
                   asio::detached);
    std::thread t([&] { io.run(); });
    EXPECT_TRUE(wrong_name.wait_messages(1, 3s).empty());
    io.stop();
    t.join();
}


}  // namespace
}  // namespace kalvero_server
