// Building the store of a master instance: the cached store over its
// PostgreSQL pool, optionally filled from PostgreSQL first, and the status
// updater on a pool of its own that moves queued records back.
#pragma once

#include "base/error.h"
#include "options/options.h"
#include "store/database.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kalvero_server {

class RedisClient;

// Fails when a pool cannot be built or the preload cannot read PostgreSQL or
// write Redis; start-up stops on that. Without the preload nothing here
// contacts PostgreSQL: the pools connect on first use.
boost::asio::awaitable<Result<std::shared_ptr<Database>>> open_master_store(
    const Options& options, std::shared_ptr<RedisClient> connection, boost::asio::any_io_executor store_executor,
    boost::asio::any_io_executor updater_executor);

}  // namespace kalvero_server
