// Simple prepared queries per second through the store's pool: CLIENTS
// callers on a loop of their own, each taking a connection, running
// pgbench's select-only statement for a random account and giving the
// connection back, for SECONDS. Prints the rate. pg_pool_vs_pgbench.sh runs
// it against `pgbench -S` on the same server.
//
//   pg_pool_bench HOST PORT DBNAME USER SECONDS CLIENTS   (password: PGPASSWORD)
#include "store/pg_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace asio = boost::asio;
using namespace kalvero_server;

namespace {

constexpr const char* select_sql = "SELECT abalance FROM pgbench_accounts WHERE aid = $1";
constexpr int accounts = 100000;  // pgbench -i -s 1

struct Run {
    std::chrono::steady_clock::time_point end;
    std::uint64_t queries = 0;
    bool failed = false;
};

asio::awaitable<void> one_query(std::shared_ptr<PgPool> pool, int aid, Run* run) {
    auto lease = co_await pool->acquire();
    if (!lease) {
        std::fprintf(stderr, "%s\n", lease.error().text_with_causes().c_str());
        run->failed = true;
        co_return;
    }
    std::vector<PgParam> params{{pg_type::int4, std::to_string(aid)}};
    auto r = co_await (*lease)->query(select_sql, params);
    if (!r || r->rows() != 1) {
        if (!r) std::fprintf(stderr, "%s\n", r.error().text_with_causes().c_str());
        run->failed = true;
    }
}

asio::awaitable<void> client(std::shared_ptr<PgPool> pool, unsigned seed, Run* run) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> aid(1, accounts);
    while (!run->failed && std::chrono::steady_clock::now() < run->end) {
        co_await asio::co_spawn(pool->strand(), one_query(pool, aid(random), run), asio::use_awaitable);
        ++run->queries;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || !std::getenv("PGPASSWORD")) {
        std::fprintf(stderr, "usage: PGPASSWORD=... %s HOST PORT DBNAME USER SECONDS CLIENTS\n", argv[0]);
        return 2;
    }
    PgSettings settings;
    settings.host = argv[1];
    settings.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    settings.dbname = argv[3];
    settings.user = argv[4];
    settings.password = std::getenv("PGPASSWORD");
    const int seconds = std::atoi(argv[5]);
    const int clients = std::atoi(argv[6]);

    asio::io_context pool_loop;
    auto guard = asio::make_work_guard(pool_loop);
    std::thread pool_thread([&] { pool_loop.run(); });
    auto pool = std::make_shared<PgPool>(pool_loop.get_executor(), settings, static_cast<std::size_t>(clients));

    asio::io_context callers;
    Run run;
    run.end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        asio::co_spawn(callers, client(pool, static_cast<unsigned>(i + 1), &run), asio::detached);
    }
    callers.run();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pool.reset();
    guard.reset();
    pool_thread.join();
    if (run.failed) return 1;
    std::printf("%.1f\n", static_cast<double>(run.queries) / elapsed);
    return 0;
}
