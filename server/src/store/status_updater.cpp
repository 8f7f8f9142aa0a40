#include "store/status_updater.h"

#include "base/spawn.h"
#include "store/cached_database.h"
#include "log_target.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return qrt_common::logger(cached_db_log_target); }

// Removes each id from the queue only while its key still holds what the
// pass read: a change written after the MGET has a new value and so stays
// queued. KEYS[1] is the queue, KEYS[1 + i] the record key of the i-th id;
// ARGV holds each id and what its key held: "=" and the value, or "!" for
// no key (MGET reads a key of another type as no key, and so does this).
// Answers how many ids left the queue.
constexpr const char* remove_unchanged_script = R"lua(
local removed = 0
for i = 1, #KEYS - 1 do
  local now = redis.pcall('GET', KEYS[i + 1])
  if type(now) == 'table' then now = false end  -- not a string: as MGET saw it, no record
  local seen = ARGV[2 * i]
  local same
  if now then same = (seen == '=' .. now) else same = (seen == '!') end
  if same then removed = removed + redis.call('ZREM', KEYS[1], ARGV[2 * i - 1]) end
end
return removed
)lua";

// One id of a batch and what the pass read under its key.
struct Due {
    std::string id;
    std::optional<std::string> value;  // none: no key
    bool done = false;                 // may leave the queue
};

asio::awaitable<std::vector<std::string>> due_ids(std::shared_ptr<RedisClient> redis) {
    RedisCommand range{"ZRANGEBYSCORE", server_updates_key, "0", std::to_string(epoch_millis_now())};
    auto reply = co_await redis->command(std::move(range));
    // An unreadable queue is an empty one this time; the next pass asks again.
    if (!reply) co_return std::vector<std::string>{};
    auto ids = reply->as_string_list();
    if (!ids) co_return std::vector<std::string>{};
    co_return std::move(*ids);
}

asio::awaitable<void> remove_unchanged(std::shared_ptr<RedisClient> redis, const std::vector<Due>& batch) {
    std::vector<const Due*> done;
    for (const auto& due : batch) {
        if (due.done) done.push_back(&due);
    }
    if (done.empty()) co_return;
    RedisCommand eval{"EVAL", remove_unchanged_script, std::to_string(done.size() + 1), server_updates_key};
    eval.reserve(eval.size() + 3 * done.size());
    for (const Due* due : done) eval.push_back(server_key(due->id));
    for (const Due* due : done) {
        eval.push_back(due->id);
        eval.push_back(due->value ? "=" + *due->value : "!");
    }
    // A failure leaves the ids queued: the next pass writes them again.
    auto reply = co_await redis->command(std::move(eval));
    if (!reply) log()->debug("Status updater: queue not trimmed: {}", reply.error().text_with_causes());
}

// Moves refused ids behind everything queued now, so that rows the store
// will never take do not stand first in every later pass.
asio::awaitable<void> requeue_last(std::shared_ptr<RedisClient> redis, std::vector<std::string> ids) {
    if (ids.empty()) co_return;
    RedisCommand zadd{"ZADD", server_updates_key, "XX"};
    const std::string score = std::to_string(epoch_millis_now());
    for (auto& id : ids) {
        zadd.push_back(score);
        zadd.push_back(std::move(id));
    }
    co_await redis->command(std::move(zadd));
}

// A refused batch, row by row. Marks the rows the store took as done; gives
// whether the store still looks up.
asio::awaitable<bool> write_one_by_one(std::shared_ptr<Database> db, std::shared_ptr<RedisClient> redis,
                                       std::vector<ServerState> records, std::vector<Due*> owners,
                                       FlushOutcome& outcome) {
    std::vector<std::string> refused;
    std::size_t refused_in_a_row = 0;
    bool any_taken = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!any_taken && refused_in_a_row >= refused_rows_before_giving_up) {
            log()->error("Status updater: the store refuses every record; the rest waits for the next pass");
            co_await requeue_last(redis, std::move(refused));
            co_return false;
        }
        std::vector<ServerState> one{records[i]};
        auto written = co_await db->update_servers(std::move(one));
        if (written) {
            owners[i]->done = true;
            any_taken = true;
            refused_in_a_row = 0;
            ++outcome.written;
        } else {
            log()->error("Status updater: {}: {}", records[i].id, written.error().text_with_causes());
            refused.push_back(records[i].id);
            ++refused_in_a_row;
        }
    }
    co_await requeue_last(redis, std::move(refused));
    co_return true;
}

// Reads and writes one batch; gives whether the pass may go on.
asio::awaitable<bool> flush_batch_of(std::shared_ptr<Database> db, std::shared_ptr<RedisClient> redis,
                                     std::vector<Due> batch, FlushOutcome& outcome) {
    RedisCommand mget{"MGET"};
    mget.reserve(1 + batch.size());
    for (const auto& due : batch) mget.push_back(server_key(due.id));
    auto reply = co_await redis->command(std::move(mget));
    Result<std::vector<std::optional<std::string>>> values =
        reply ? reply->as_optional_string_list() : Result<std::vector<std::optional<std::string>>>(reply.error());
    if (values && values->size() != batch.size()) values = Error("MGET answered a list of another length");
    if (!values) {
        log()->error("Failed to get bunch of keys from Redis: {}", values.error().text_with_causes());
        outcome.kept += batch.size();
        co_return true;
    }

    std::vector<ServerState> records;
    std::vector<Due*> owners;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Due& due = batch[i];
        due.value = std::move((*values)[i]);
        // No key, the empty marker of an unknown peer, or a value that is no
        // record: there is nothing to write for this id.
        auto record = due.value ? ServerState::deserialize(*due.value) : Result<ServerState>(Error("no key"));
        if (!record) {
            due.done = true;
            continue;
        }
        records.push_back(std::move(*record));
        owners.push_back(&due);
    }

    bool go_on = true;
    if (!records.empty()) {
        auto written = co_await db->update_servers(records);
        if (written) {
            for (Due* owner : owners) owner->done = true;
            outcome.written += records.size();
        } else {
            log()->error("Status updater: {}", written.error().text_with_causes());
            go_on = co_await write_one_by_one(db, redis, std::move(records), owners, outcome);
        }
    }
    co_await remove_unchanged(redis, batch);
    outcome.kept += static_cast<std::size_t>(std::count_if(batch.begin(), batch.end(),
                                                           [](const Due& due) { return !due.done; }));
    co_return go_on;
}

asio::awaitable<FlushOutcome> flush_op(std::shared_ptr<Database> db, std::shared_ptr<RedisClient> redis,
                                       std::uint64_t flush_batch) {
    FlushOutcome outcome;
    const std::vector<std::string> ids = co_await due_ids(redis);
    outcome.taken = ids.size();
    if (ids.empty()) co_return outcome;

    const std::size_t batch_size = static_cast<std::size_t>(std::max<std::uint64_t>(flush_batch, 1));
    for (std::size_t start = 0; start < ids.size(); start += batch_size) {
        const std::size_t end = std::min(ids.size(), start + batch_size);
        std::vector<Due> batch;
        batch.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) batch.push_back(Due{ids[i], std::nullopt, false});
        if (!co_await flush_batch_of(db, redis, std::move(batch), outcome)) {
            outcome.kept += ids.size() - end;
            break;
        }
    }
    log()->info("Status updater: {} servers updated", ids.size());
    co_return outcome;
}

asio::awaitable<void> run_op(std::shared_ptr<Database> db, std::shared_ptr<RedisClient> redis,
                             StatusUpdaterSettings settings) {
    if (settings.flush_batch == 0) log()->warn("Status updater: flush_batch 0 is taken as 1");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        co_await flush_op(db, redis, settings.flush_batch);
        timer.expires_after(std::chrono::seconds(settings.flush_interval));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<FlushOutcome> flush_server_updates(std::shared_ptr<Database> db,
                                                   std::shared_ptr<RedisClient> connection,
                                                   std::uint64_t flush_batch) {
    return flush_op(std::move(db), std::move(connection), flush_batch);
}

asio::awaitable<void> run_status_updater(std::shared_ptr<Database> db, std::shared_ptr<RedisClient> connection,
                                         StatusUpdaterSettings settings) {
    return run_op(std::move(db), std::move(connection), settings);
}

void start_status_updater(asio::any_io_executor executor, std::shared_ptr<Database> db,
                          std::shared_ptr<RedisClient> connection, StatusUpdaterSettings settings) {
    spawn(executor, run_status_updater(std::move(db), std::move(connection), settings));
}

}  // namespace kalvero_server
