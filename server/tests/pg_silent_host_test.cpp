// A database host that goes silent: its packets are dropped (no reset, no
// refusal), as when a host or the network between vanishes. Each call
// waiting on it must fail within the store's deadlines and the pool must
// recover by itself once the host answers again. The packets to a server
// of the test's own are dropped with an nftables rule, so the test needs
// root and nft; the rule goes with the test however it ends.
#include "own_postgres.h"
#include "pg_test_db.h"
#include "store/pg_pool.h"
#include "test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using kalvero_test::PoolThread;

// Packets to `port` on this host dropped while the object lives.
class DroppedPort {
public:
    explicit DroppedPort(std::uint16_t port) : table_("kalvero_test_" + std::to_string(::getpid())) {
        const std::string cmd = "nft add table inet " + table_ + " && nft add chain inet " + table_ +
                                " input '{ type filter hook input priority -10 ; }' && nft add rule inet " + table_ +
                                " input tcp dport " + std::to_string(port) + " drop 2>&1";
        active_ = kalvero_test::run_command(cmd).status == 0;
    }
    ~DroppedPort() { lift(); }
    DroppedPort(const DroppedPort&) = delete;
    bool active() const { return active_; }
    void lift() {
        if (active_) kalvero_test::run_command("nft delete table inet " + table_ + " 2>&1");
        active_ = false;
    }

private:
    std::string table_;
    bool active_ = false;
};

asio::awaitable<Result<std::string>> one_value(std::shared_ptr<PgPool> pool) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    auto result = co_await (*lease)->execute("SELECT 42");
    if (!result) co_return result.error();
    co_return Result<std::string>(boost::system::in_place_value, "ok");
}

// Three callers at once on a pool of two: one on the idle connection, one
// opening the second, one waiting for either.
asio::awaitable<std::vector<Result<std::string>>> three_at_once(std::shared_ptr<PgPool> pool) {
    auto s = pool->strand();
    auto [a, b, c] = co_await (asio::co_spawn(s, one_value(pool), asio::use_awaitable) &&
                               asio::co_spawn(s, one_value(pool), asio::use_awaitable) &&
                               asio::co_spawn(s, one_value(pool), asio::use_awaitable));
    co_return std::vector<Result<std::string>>{std::move(a), std::move(b), std::move(c)};
}

template <class T>
T on_strand(const std::shared_ptr<PgPool>& pool, asio::awaitable<T> work) {
    return asio::co_spawn(pool->strand(), std::move(work), asio::use_future).get();
}

TEST(PgSilentHost, EachWaitingCallFailsAndThePoolRecoversWhenTheHostReturns) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping packets needs root";
    if (kalvero_test::run_command("command -v nft >/dev/null").status != 0) GTEST_SKIP() << "nft is not installed";
    kalvero_test::OwnPostgres server;
    ASSERT_TRUE(server.started());
    auto settings = make_pg_settings(server.options(2));
    ASSERT_TRUE(settings) << settings.error().text_with_causes();
    settings->connect_timeout = std::chrono::seconds(2);
    settings->statement_timeout = std::chrono::seconds(2);
    PoolThread thread;
    auto pool = std::make_shared<PgPool>(thread.executor(), *settings, 2, std::chrono::seconds(1));
    auto warm = on_strand(pool, one_value(pool));
    ASSERT_TRUE(warm) << warm.error().text_with_causes();

    DroppedPort dropped(server.port());
    ASSERT_TRUE(dropped.active()) << "nft could not add the rule";
    auto silent = on_strand(pool, three_at_once(pool));
    std::vector<std::string> errors;
    for (const auto& r : silent) {
        ASSERT_FALSE(r);
        errors.push_back(r.error().text_with_causes());
    }
    const auto has = [&](const std::string& part) {
        return std::any_of(errors.begin(), errors.end(),
                           [&](const std::string& e) { return e.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("no answer from the server within 2 s")) << ::testing::PrintToString(errors);
    EXPECT_TRUE(has("no free connection within 1 s")) << ::testing::PrintToString(errors);

    dropped.lift();
    auto back = on_strand(pool, three_at_once(pool));
    for (const auto& r : back) EXPECT_TRUE(r) << r.error().text_with_causes();
}

}  // namespace
}  // namespace kalvero_server
