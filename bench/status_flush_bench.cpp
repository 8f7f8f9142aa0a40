// One flush of the status updater: PEERS queued peer records carried from
// Redis into the peers_server table through the real PostgreSQL store, in
// batches of BATCH. Each repetition queues the records afresh, then times
// one pass.
//
//   status_flush_bench REDIS_URL PEERS BATCH REPETITIONS
//
// The PostgreSQL connection comes from POSTGRES_HOST, POSTGRES_PORT,
// POSTGRES_DB, POSTGRES_USER and POSTGRES_PASSWORD; the peers_server rows
// "bench0".. must exist (status_flush.sh makes them). Prints one line per
// repetition: "flush_seconds S written N kept K".
#include "store/cached_database.h"
#include "store/postgres_database.h"
#include "store/redis_client.h"
#include "store/status_updater.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace kalvero_server;

namespace {

std::string env_or(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? value : otherwise;
}

// Every record changed (status flipped each repetition) and queued.
asio::awaitable<Result<void>> queue_all(std::shared_ptr<RedisClient> redis, long peers, int round) {
    std::vector<ServerState> servers;
    servers.reserve(static_cast<std::size_t>(peers));
    for (long i = 0; i < peers; ++i) {
        ServerState s = ServerState::make_default();
        s.id = "bench" + std::to_string(i);
        s.status = round % 2 ? "online" : "offline";
        s.hostname = "host" + std::to_string(i);
        s.username = "user";
        s.version = "1.0." + std::to_string(round);
        servers.push_back(std::move(s));
    }
    auto cached = co_await cache_servers(redis, servers, nullptr);
    if (!cached) co_return cached.error();
    for (long start = 0; start < peers; start += 10000) {
        RedisCommand zadd{"ZADD", server_updates_key};
        for (long i = start; i < std::min(peers, start + 10000); ++i) {
            zadd.push_back("1");
            zadd.push_back("bench" + std::to_string(i));
        }
        auto added = co_await redis->command(std::move(zadd));
        if (!added) co_return added.error();
    }
    co_return Result<void>();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s REDIS_URL PEERS BATCH REPETITIONS\n", argv[0]);
        return 2;
    }
    auto config = parse_redis_url(argv[1]);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().message().c_str());
        return 2;
    }
    const long peers = std::stol(argv[2]);
    const std::uint64_t batch = std::stoull(argv[3]);
    const int repetitions = std::stoi(argv[4]);

    Options options;
    options.db_host = env_or("POSTGRES_HOST", "127.0.0.1");
    options.db_port = static_cast<std::uint16_t>(std::stoi(env_or("POSTGRES_PORT", "5432")));
    options.db_name = env_or("POSTGRES_DB", "kalvero");
    options.db_user = env_or("POSTGRES_USER", "kalvero");
    options.db_pass = env_or("POSTGRES_PASSWORD", "");
    options.db_pool_size = 4;

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    auto pool = PostgresDatabase::create_pool(options, context.get_executor());
    if (!pool) {
        std::fprintf(stderr, "%s\n", pool.error().text_with_causes().c_str());
        return 1;
    }
    std::shared_ptr<PostgresDatabase> db = std::move(*pool);
    auto redis = RedisClient::create(context.get_executor(), *config);

    int status = 0;
    for (int round = 0; round < repetitions; ++round) {
        auto queued = asio::co_spawn(context, queue_all(redis, peers, round), asio::use_future).get();
        if (!queued) {
            std::fprintf(stderr, "queueing failed: %s\n", queued.error().text_with_causes().c_str());
            status = 1;
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const FlushOutcome outcome =
            asio::co_spawn(context, flush_server_updates(db, redis, batch), asio::use_future).get();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("flush_seconds %.3f written %zu kept %zu\n", took.count(), outcome.written, outcome.kept);
        std::fflush(stdout);
        if (outcome.written != static_cast<std::size_t>(peers)) status = 1;
    }
    redis->close();
    work.reset();
    context.stop();
    runner.join();
    return status;
}
