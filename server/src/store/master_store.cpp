#include "store/master_store.h"

#include "base/logging.h"
#include "base/progress_bar.h"
#include "store/cached_database.h"
#include "store/postgres_database.h"
#include "store/redis_client.h"
#include "store/status_updater.h"

#include <spdlog/logger.h>

namespace kalvero_server {

namespace {

std::shared_ptr<spdlog::logger> cache_log() { return logger("kalvero_server::cached_database"); }

}  // namespace

Result<std::vector<RedisCommand>> preload_commands(const std::vector<ServerState>& servers, std::size_t chunk) {
    std::vector<RedisCommand> commands;
    for (std::size_t start = 0; start < servers.size(); start += chunk) {
        RedisCommand mset{"MSET"};
        const std::size_t end = std::min(servers.size(), start + chunk);
        mset.reserve(1 + 2 * (end - start));
        for (std::size_t i = start; i < end; ++i) {
            auto json = serialize_server_state(servers[i]);
            if (!json) return fail<std::vector<RedisCommand>>(json.error().context("Redis load cache"));
            mset.push_back("server:" + servers[i].id);
            mset.push_back(std::move(*json));
        }
        commands.push_back(std::move(mset));
    }
    return commands;
}

boost::asio::awaitable<Result<void>> preload_servers(PostgresDatabase& db, std::shared_ptr<RedisClient> connection,
                                                     std::size_t chunk) {
    cache_log()->info("Loading servers from database...");
    auto servers = co_await db.load_servers();
    if (!servers) co_return fail<void>(servers.error());
    cache_log()->info("Saving {} servers to cache", servers->size());
    auto commands = preload_commands(*servers, chunk);
    if (!commands) co_return fail<void>(commands.error());
    const std::size_t total = servers->size();
    servers->clear();

    ProgressBar bar(total, [](const std::string& step) { cache_log()->info("Saved {} servers to cache", step); });
    for (auto& mset : *commands) {
        const std::size_t records = (mset.size() - 1) / 2;
        RedisCommand command = std::move(mset);
        auto stored = co_await connection->command(std::move(command));
        if (!stored) co_return fail<void>(stored.error().context("Redis load cache"));
        bar.advance(records);
    }
    bar.finish();
    cache_log()->info("Cache updated");
    co_return Result<void>{};
}

boost::asio::awaitable<Result<std::shared_ptr<Database>>> open_master_store(
    const Options& options, std::shared_ptr<RedisClient> connection, boost::asio::any_io_executor store_executor,
    boost::asio::any_io_executor updater_executor) {
    using Opened = std::shared_ptr<Database>;
    auto store_db = PostgresDatabase::create_pool(options, store_executor);
    if (!store_db) co_return fail<Opened>(store_db.error());
    auto updater_db = PostgresDatabase::create_pool(options, updater_executor);
    if (!updater_db) co_return fail<Opened>(updater_db.error());

    std::shared_ptr<PostgresDatabase> db = std::move(*store_db);
    auto cached = std::make_shared<CachedDatabase>(db, connection, options.cache_ttl);
    if (options.cache_preload) {
        if (auto loaded = co_await preload_servers(*db, connection); !loaded) co_return fail<Opened>(loaded.error());
    }
    // STATUS-UPDATER-START (wired when the status updater lands)
    co_return Opened{std::move(cached)};
}

}  // namespace kalvero_server
