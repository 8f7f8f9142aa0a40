#include "store/master_store.h"

#include "base/logging.h"
#include "base/progress_bar.h"
#include "store/cached_database.h"
#include "store/postgres_database.h"
#include "store/redis_client.h"
#include "store/status_updater.h"

#include <spdlog/logger.h>

#include <optional>

namespace kalvero_server {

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
        // The bar is drawn on a terminal; a service's journal gets a line per chunk.
        std::optional<ProgressBar> bar;
        auto progress = [&bar](std::size_t done, std::size_t total) {
            if (!bar) {
                bar.emplace(total, [](const std::string& step) {
                    logger("kalvero_server::cached_database")->info("Saved {} servers to cache", step);
                });
            }
            bar->advance(done - bar->position());
        };
        auto loaded = co_await preload_servers(db, connection, progress);
        if (bar) bar->finish();
        if (!loaded) co_return fail<Opened>(loaded.error());
    }
    start_status_updater(updater_executor, std::shared_ptr<PostgresDatabase>(std::move(*updater_db)), connection,
                         StatusUpdaterSettings{options.flush_interval, options.flush_batch});
    co_return Opened{std::move(cached)};
}

}  // namespace kalvero_server
