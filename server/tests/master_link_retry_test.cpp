// The slave's link to an absent, stalled or idle master: retries, time-outs,
// keep-alive, and one thread at a time on the link.
#include "master_link_test_support.h"

namespace kalvero_server {
namespace {

using namespace master_link_test;
using namespace std::chrono_literals;

TEST_F(MasterLinkTest, AnAbsentMasterIsTriedAgainEveryFiveSeconds) {
    // A port that refuses connections: bound, then closed.
    unsigned short port;
    {
        tcp::acceptor probe(io_, {asio::ip::address_v4::loopback(), 0});
        port = probe.local_endpoint().port();
    }
    auto [sender, receiver] = make_link_queue();
    asio::co_spawn(io_, run_master_link("wss://127.0.0.1:" + std::to_string(port), ca_, "k", std::move(receiver)),
                   asio::detached);
    run();
    ASSERT_TRUE(wait_log("MasterServer error: "));
    auto count = [&] {
        const std::string t = logs_.text();
        std::size_t n = 0;
        for (auto at = t.find("MasterServer error: "); at != std::string::npos; at = t.find("MasterServer error: ", at + 1)) ++n;
        return n;
    };
    // It waits before the next attempt instead of spinning, then tries again.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(), 1u);
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (count() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count(), 2u);
    EXPECT_NE(logs_.text().find("error qrt_common::websocket Failed to connect to server: "), std::string::npos);
}

TEST_F(MasterLinkTest, AStalledMasterEndsInAnErrorAndTheRetry) {
    // Each step gets a short limit of its own and the other one a long one,
    // so that the right limit is the one that ends the connection.
    MasterLinkLimits connect_short;
    connect_short.connect_timeout = 300ms;
    connect_short.write_timeout = 60s;
    connect_short.retry_delay_secs = 0.1f;
    connect_short.login_answer_timeout = 60s;
    MasterLinkLimits write_short = connect_short;
    write_short.connect_timeout = 60s;
    write_short.write_timeout = 300ms;
    MasterLinkLimits answer_short = write_short;
    answer_short.write_timeout = 60s;
    answer_short.login_answer_timeout = 300ms;
    struct Case {
        const char* name;
        Stall stall;
        MasterLinkLimits limits;
        const char* connect_log;  // what the connect says, if it fails
        const char* error;
    };
    const char* deadline = "error kalvero_server::master_server MasterServer error: deadline has elapsed";
    const Case cases[] = {
        {"silent after the TCP accept", Stall::after_accept, connect_short,
         "error qrt_common::websocket Failed to connect to server: deadline has elapsed", deadline},
        {"silent after the TLS handshake", Stall::after_tls, connect_short,
         "error qrt_common::websocket Failed to connect to server: deadline has elapsed", deadline},
        {"never answers the login", Stall::without_reading, answer_short, nullptr,
         "error kalvero_server::master_server MasterServer error: No answer to the login: deadline has elapsed"},
        {"stops reading after the login", Stall::after_login, write_short, nullptr, deadline},
    };
    // Reports big enough to fill the socket buffers of a master that never
    // reads; the queue counts messages, not bytes.
    qrt::ServerMessage big;
    for (int i = 0; i < 20000; ++i) {
        auto* entry = big.mutable_connections_traffic()->add_connections();
        entry->set_uuid("0123456789abcdef0123456789abcdef-" + std::to_string(i));
        entry->set_traffic(i);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        // A runtime of its own per case, so that no earlier link writes to the log.
        asio::io_context io;
        StallingMaster master(io, dir_.str(), c.stall);
        auto [sender, receiver] = make_link_queue();
        for (int i = 0; i < 10; ++i) ASSERT_EQ(sender.try_send(big), std::nullopt);
        asio::co_spawn(io, run_master_link(url(master.port(), "127.0.0.1"), ca_, "k", std::move(receiver), c.limits),
                       asio::detached);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
        EXPECT_TRUE(wait_log(c.error)) << logs_.text();
        if (c.connect_log) {
            EXPECT_NE(logs_.text().find(c.connect_log), std::string::npos) << logs_.text();
        } else {
            EXPECT_EQ(count_log("Failed to connect to server"), 0u) << logs_.text();
        }
        EXPECT_GE(master.wait_connections(2), 2u) << "connects again after the error";
        io.stop();
        for (auto& t : threads) t.join();
    }
}

TEST_F(MasterLinkTest, ReaderAndWriterNeverRunOnTwoThreadsAtOnce) {
    // The master answers every message at once, so the slave's reader and
    // its writer are busy at the same time throughout.
    auto& master = make_master(dir_.str(), [](MasterSocket& ws, std::function<void(std::string)> record)
                                               -> asio::awaitable<void> {
        for (;;) {
            auto m = co_await read_binary(ws);
            if (!m) co_return;
            record(*m);
            co_await send_message(ws, auth_result(true, ""));
        }
    });
    OverlapProbe probe;
    auto [sender, receiver] = make_link_queue();
    asio::co_spawn(ProbedExecutor(io_.get_executor(), probe),
                   run_master_link(url(master.port(), "127.0.0.1"), ca_, "k", std::move(receiver)), asio::detached);
    run(4);
    qrt::ServerMessage report;
    report.mutable_connections_close()->set_addr("1.2.3.4:5");
    constexpr std::size_t reports = 300;
    for (std::size_t sent = 0; sent < reports;) {
        if (sender.try_send(report) == std::nullopt) {
            ++sent;
        } else {
            std::this_thread::sleep_for(1ms);  // the queue is full for now
        }
    }
    EXPECT_EQ(master.wait_messages(reports + 1).size(), reports + 1) << logs_.text();
    EXPECT_GT(probe.runs.load(), reports) << "the probe saw the link's work";
    EXPECT_FALSE(probe.overlapped.load());
    EXPECT_EQ(count_log("MasterServer error"), 0u) << logs_.text();
}

TEST_F(MasterLinkTest, TheConnectionProbesAnIdleMasterWithKeepAlive) {
    auto& master = make_master(dir_.str(), answering(std::nullopt));
    auto [sender, receiver] = make_link_queue();
    MasterLinkLimits limits;
    limits.keep_alive_idle = 7s;
    limits.keep_alive_interval = 3s;
    limits.keep_alive_probes = 4;
    asio::co_spawn(io_, run_master_link(url(master.port(), "127.0.0.1"), ca_, "k", std::move(receiver), limits), asio::detached);
    run();
    ASSERT_EQ(master.wait_messages(1).size(), 1u) << logs_.text();
    const auto ends = master.slave_ends();
    ASSERT_EQ(ends.size(), 1u);
    const int fd = socket_with_local_end(ends[0]);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 19000) << "idle + interval * probes, in ms";
}


}  // namespace
}  // namespace kalvero_server
