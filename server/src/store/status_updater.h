// The status updater: the background task of a master instance that carries
// the peer records changed in the Redis cache into PostgreSQL.
//
// The cached store writes a changed record to "server:<id>" and queues the id
// in the sorted set "server-updates". Each pass takes the ids that are due,
// reads their records flush_batch at a time with one MGET and writes each
// batch with one update_servers call; then flush_interval seconds of sleep.
//
// Nothing queued is lost on the way: an id leaves the queue only once its
// record reached the store, or it has no record to write (its key is gone,
// or holds something that is not a record), and only if its key still holds
// what the pass read, so a change made while a pass runs is written by the
// next one. A batch Redis does not deliver stays queued; a batch the store
// refuses is written again row by row, and the rows it still refuses stay
// queued behind the others. When the store refuses row after row the pass
// stops early and leaves the rest queued for the next one.
//
// Concurrency: one task per instance; its Redis commands go through the
// shared client, its statements through a store (and pool) of its own, so
// flushing never waits for the pool that serves requests. Several instances
// may flush the same queue at once: a record is then written twice, to the
// same effect.
#pragma once

#include "base/error.h"
#include "store/database.h"
#include "store/redis_client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kalvero_server {

struct StatusUpdaterSettings {
    std::uint64_t flush_interval = 60;  // seconds of sleep between two passes
    std::uint64_t flush_batch = 1000;   // ids per MGET and per update_servers; 0 is taken as 1
};

// After this many rows of a refused batch in a row are refused one by one,
// with none taken, the store is taken to be down rather than the rows bad,
// and the pass leaves what it has not tried queued.
inline constexpr std::size_t refused_rows_before_giving_up = 3;

struct FlushOutcome {
    std::size_t taken = 0;    // ids that were due
    std::size_t written = 0;  // records the store took
    std::size_t kept = 0;     // ids left queued for a later pass
};

// One pass over the ids due now.
boost::asio::awaitable<FlushOutcome> flush_server_updates(std::shared_ptr<Database> db,
                                                          std::shared_ptr<RedisClient> connection,
                                                          std::uint64_t flush_batch);

// Passes for ever: the first at once, then one every flush_interval seconds
// after the previous ended.
boost::asio::awaitable<void> run_status_updater(std::shared_ptr<Database> db, std::shared_ptr<RedisClient> connection,
                                                StatusUpdaterSettings settings);

// Starts run_status_updater as a task of its own on `executor`. `db` is the
// store of the updater's own pool (a PostgresDatabase in the server).
void start_status_updater(boost::asio::any_io_executor executor, std::shared_ptr<Database> db,
                          std::shared_ptr<RedisClient> connection, StatusUpdaterSettings settings);

}  // namespace kalvero_server
