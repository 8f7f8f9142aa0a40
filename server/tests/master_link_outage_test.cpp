// The slave's link across an outage of its master: the reports it keeps
// meanwhile, and when they go out.
#include "master_link_test_support.h"

#include <boost/asio/use_future.hpp>

#include <optional>

namespace kalvero_server {
namespace {

using namespace master_link_test;
using namespace std::chrono_literals;

// A master on a loop and a thread of its own, so that it can go away, with
// its listener and its connections, and come back on the same port.
template <class Master>
class OwnLoop {
public:
    template <class... Args>
    explicit OwnLoop(Args&&... args)
        : master_(std::in_place, io_, std::forward<Args>(args)...), thread_([this] { io_.run(); }) {}
    ~OwnLoop() {
        io_.stop();
        thread_.join();
        master_.reset();  // before the loop, whose end closes its connections
    }
    Master* operator->() { return &*master_; }

private:
    asio::io_context io_;
    std::optional<Master> master_;
    std::thread thread_;
};

qrt::ConnectionsClose close_of(int i) {
    qrt::ConnectionsClose close;
    close.set_addr("10.0.0.1:" + std::to_string(1000 + i));
    return close;
}

TEST_F(MasterLinkTest, ReportsMadeWhileTheMasterIsAwayGoOutInOrderAfterTheNextLogin) {
    std::optional<OwnLoop<TestMaster>> master(std::in_place, dir_.str(), answering(auth_result(true, "")));
    const unsigned short port = (*master)->port();
    auto [sender, receiver] = make_link_queue();
    MasterServerDatabase db(sender);
    MasterLinkLimits limits;
    limits.retry_delay_secs = 0.2f;
    asio::co_spawn(io_, run_master_link(url(port, "127.0.0.1"), ca_, "k", std::move(receiver), limits), asio::detached);
    run();
    ASSERT_TRUE(wait_log("Connected to master server")) << logs_.text();

    master.reset();
    ASSERT_TRUE(wait_log("MasterServer error: ")) << logs_.text();
    auto report = [&](int i) { return asio::co_spawn(io_, db.close_connections(close_of(i)), asio::use_future).get(); };
    for (int i = 0; i < static_cast<int>(link_queue_capacity); ++i) {
        auto queued = report(i);
        ASSERT_TRUE(queued) << i << ": " << queued.error().text_with_causes();
    }
    // The oldest are kept: their callers were told they would go out.
    auto refused = report(static_cast<int>(link_queue_capacity));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text_with_causes(), "close_connections: no available capacity");

    master.emplace(dir_.str(), answering(auth_result(true, "")), port);
    const auto got = (*master)->wait_messages(1 + link_queue_capacity);
    ASSERT_EQ(got.size(), 1 + link_queue_capacity) << logs_.text();
    EXPECT_EQ(login_key(got[0]), "k");
    for (std::size_t i = 0; i < link_queue_capacity; ++i) {
        auto m = qrt_common::decode<qrt::ServerMessage>(got[1 + i]);
        ASSERT_TRUE(m && m->has_connections_close()) << i;
        EXPECT_EQ(m->connections_close().addr(), close_of(static_cast<int>(i)).addr());
    }
}

TEST_F(MasterLinkTest, AReportWhoseWriteFailsGoesFirstOnTheNextConnection) {
    // Larger than the socket buffers of a connection whose master has
    // stopped reading hold (the sender's grow to 4 MiB by default), so that
    // its write runs out of time.
    qrt::ServerMessage huge;
    for (int i = 0; i < 190'000; ++i) {
        auto* entry = huge.mutable_connections_traffic()->add_connections();
        entry->set_uuid("0123456789abcdef0123456789abcdef-" + std::to_string(i));
        entry->set_traffic(i);
    }
    ASSERT_GT(huge.ByteSizeLong(), 8u << 20);
    qrt::ServerMessage small;
    *small.mutable_connections_close() = close_of(1);
    auto [sender, receiver] = make_link_queue();
    ASSERT_EQ(sender.try_send(huge), std::nullopt);
    ASSERT_EQ(sender.try_send(small), std::nullopt);

    std::optional<OwnLoop<StallingMaster>> stalling(std::in_place, dir_.str(), Stall::after_login);
    const unsigned short port = (*stalling)->port();
    MasterLinkLimits limits;
    limits.write_timeout = 1s;
    limits.retry_delay_secs = 0.1f;
    asio::co_spawn(io_, run_master_link(url(port, "127.0.0.1"), ca_, "k", std::move(receiver), limits), asio::detached);
    run();
    ASSERT_TRUE(wait_log("MasterServer error: deadline has elapsed")) << logs_.text();
    stalling.reset();

    OwnLoop<TestMaster> master(dir_.str(), answering(auth_result(true, "")), port);
    const auto got = master->wait_messages(3);
    ASSERT_EQ(got.size(), 3u) << logs_.text();
    EXPECT_EQ(login_key(got[0]), "k");
    auto first = qrt_common::decode<qrt::ServerMessage>(got[1]);
    ASSERT_TRUE(first && first->has_connections_traffic());
    EXPECT_EQ(first->connections_traffic().connections_size(), huge.connections_traffic().connections_size());
    auto second = qrt_common::decode<qrt::ServerMessage>(got[2]);
    ASSERT_TRUE(second && second->has_connections_close());
    EXPECT_EQ(second->connections_close().addr(), small.connections_close().addr());
}

}  // namespace
}  // namespace kalvero_server
