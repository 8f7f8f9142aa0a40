// GET calls per second through RedisClient: `callers` coroutines spread over
// `threads` event loops share one client (one pipelined connection) and
// GET the same existing key until `requests` calls have completed. With
// MODE get_server they call the cached store's get_server for the peer id KEY
// instead, whose record the program first writes to the cache, so every call
// is a hit: one GET plus decoding the record.
//
//   redis_get_bench URL KEY REQUESTS CALLERS THREADS [get|get_server]
//
// Prints one line: "calls_per_second N". redis_get.sh runs it against
// redis-benchmark; see README.md.
#include "store/cached_database.h"
#include "store/redis_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace kalvero_server;

namespace {

asio::awaitable<void> caller(std::shared_ptr<RedisClient> client, std::string key,
                             std::atomic<long>& left, std::atomic<long>& failed) {
    while (left.fetch_sub(1) > 0) {
        RedisCommand get{"GET", key};
        auto reply = co_await client->command(std::move(get));
        if (!reply || reply->is_nil()) ++failed;
    }
}

asio::awaitable<void> get_server_caller(std::shared_ptr<CachedDatabase> cached, std::string id,
                                        std::atomic<long>& left, std::atomic<long>& failed) {
    while (left.fetch_sub(1) > 0) {
        auto state = co_await cached->get_server(id);
        if (!state || !*state) ++failed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s URL KEY REQUESTS CALLERS THREADS [get|get_server]\n", argv[0]);
        return 2;
    }
    auto config = parse_redis_url(argv[1]);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().message().c_str());
        return 2;
    }
    const std::string key = argv[2];
    const long requests = std::stol(argv[3]);
    const int callers = std::stoi(argv[4]);
    const int threads = std::stoi(argv[5]);
    const bool through_store = argc == 7 && std::string(argv[6]) == "get_server";

    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> runners;
    for (int i = 0; i < threads; ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*loops.back()));
        runners.emplace_back([&context = *loops.back()] { context.run(); });
    }
    auto client = RedisClient::create(loops[0]->get_executor(), *config);
    auto connected = asio::co_spawn(*loops[0], client->connect(), asio::use_future).get();
    if (!connected) {
        std::fprintf(stderr, "%s\n", connected.error().message().c_str());
        return 1;
    }

    // Every call is a hit, so the store behind the cache is never asked.
    auto cached = std::make_shared<CachedDatabase>(nullptr, client, 300);
    if (through_store) {
        ServerState state;
        state.id = key;
        state.uuid = "0123456789abcdef";
        state.hostname = "bench-host";
        state.status = "online";
        auto written = asio::co_spawn(*loops[0], cached->cache_server(state), asio::use_future).get();
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().message().c_str());
            return 1;
        }
    }

    std::atomic<long> left{requests}, failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<void>> done;
    for (int i = 0; i < callers; ++i) {
        auto task = through_store ? get_server_caller(cached, key, left, failed) : caller(client, key, left, failed);
        done.push_back(asio::co_spawn(*loops[i % threads], std::move(task), asio::use_future));
    }
    for (auto& d : done) d.get();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    cached.reset();
    client->close();
    client.reset();
    guards.clear();
    for (auto& runner : runners) runner.join();
    if (failed) {
        std::fprintf(stderr, "%ld calls failed\n", failed.load());
        return 1;
    }
    std::printf("calls_per_second %.0f\n", static_cast<double>(requests) / seconds);
    return 0;
}
