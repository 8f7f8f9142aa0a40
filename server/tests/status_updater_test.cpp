// The flush of queued peer records into the store, against a real
// redis-server: batches, the commands of a pass, and the faults that must
// not lose a queued change.
#include "store/status_updater.h"

#include "store/cached_database.h"

#include "cached_store_fixture.h"
#include "log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace kalvero_server;
using kalvero_test::CachedStoreTest;
using kalvero_test::Monitor;
using kalvero_test::sample_peer;
using kalvero_test::socket_addr;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::UnorderedElementsAreArray;

namespace {

class StatusUpdaterTest : public CachedStoreTest {
protected:
    // Puts peers "<prefix>0".. in the cache and queues them, the i-th with
    // score i + 1, so that a pass takes them in this order.
    std::vector<std::string> queue_peers(const std::string& prefix, int count) {
        RedisCommand mset{"MSET"}, zadd{"ZADD", server_updates_key};
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(prefix + std::to_string(i));
            mset.push_back(server_key(ids.back()));
            mset.push_back(*serialize_server_state(sample_peer(ids.back())));
            zadd.push_back(std::to_string(i + 1));
            zadd.push_back(ids.back());
        }
        raw(mset);
        raw(zadd);
        return ids;
    }

    FlushOutcome flush(std::uint64_t batch) { return run(flush_server_updates(store_, client_, batch)); }

    std::vector<std::string> written_ids() {
        std::vector<std::string> ids;
        for (const auto& batch : store_->log().update_servers) {
            for (const auto& s : batch) ids.push_back(s.id);
        }
        return ids;
    }
};

TEST_F(StatusUpdaterTest, AnEmptyQueueCostsOneRangeAndNothingElse) {
    kalvero_test::LogCapture logs;
    Monitor monitor(redis_->port());
    const FlushOutcome outcome = flush(1000);
    EXPECT_THAT(monitor.names(), ElementsAre("ZRANGEBYSCORE"));
    EXPECT_EQ(outcome.taken, 0u);
    EXPECT_THAT(store_->log().update_servers, IsEmpty());
    EXPECT_THAT(logs.text(), Not(HasSubstr("servers updated")));
}

TEST_F(StatusUpdaterTest, QueuedPeersReachTheStoreInBatchesOfFlushBatch) {
    kalvero_test::LogCapture logs;
    const auto ids = queue_peers("b", 2500);
    Monitor monitor(redis_->port());
    const FlushOutcome outcome = flush(1000);
    const auto sent = monitor.commands();

    std::vector<std::string> names;
    for (const auto& c : sent) names.push_back(c[0]);
    EXPECT_THAT(names, ElementsAre("ZRANGEBYSCORE", "MGET", "EVAL", "MGET", "EVAL", "MGET", "EVAL"));
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0][1], "server-updates");
    EXPECT_EQ(sent[0][2], "0");
    EXPECT_GT(std::stoull(sent[0][3]), 2500u);
    EXPECT_EQ(sent[1].size(), 1001u);
    EXPECT_EQ(sent[1][1], "server:b0");
    EXPECT_EQ(sent[5].size(), 501u);
    EXPECT_EQ(sent[5][500], "server:b2499");

    const auto batches = store_->log().update_servers;
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 1000u);
    EXPECT_EQ(batches[1].size(), 1000u);
    EXPECT_EQ(batches[2].size(), 500u);
    EXPECT_EQ(batches[2].back(), sample_peer("b2499"));
    EXPECT_THAT(written_ids(), ElementsAreArray(ids));
    EXPECT_EQ(outcome.taken, 2500u);
    EXPECT_EQ(outcome.written, 2500u);
    EXPECT_EQ(outcome.kept, 0u);
    EXPECT_THAT(queued(), IsEmpty());
    EXPECT_THAT(logs.text(), HasSubstr("info kalvero_server::cached_database Status updater: 2500 servers updated\n"));
}

TEST_F(StatusUpdaterTest, AFaultInABatchLosesNothingThatWasQueued) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::vector<std::string> written;       // by the pass with the fault
        std::vector<std::string> still_queued;  // after it
        const char* error_line;                 // logged, or null
        std::function<void()> lift;
    } cases[] = {
        {"a key deleted", [this] { raw({"DEL", "server:f2"}); }, {"f0", "f1", "f3", "f4"}, {}, nullptr, [] {}},
        {"an unknown peer's marker", [this] { raw({"SET", "server:f2", ""}); }, {"f0", "f1", "f3", "f4"}, {},
         nullptr, [] {}},
        {"a row the store refuses", [this] { store_->refuse({"f2"}); }, {"f0", "f1", "f3", "f4"}, {"f2"},
         "error kalvero_server::cached_database Status updater: f2: value too long for f2",
         [this] { store_->refuse({}); }},
        {"the store down", [this] { store_->set_down(true); }, {}, {"f0", "f1", "f2", "f3", "f4"},
         "error kalvero_server::cached_database Status updater: store down", [this] { store_->set_down(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kalvero_test::LogCapture logs;
        raw({"FLUSHALL"});
        store_ = std::make_shared<kalvero_test::RecordingStore>();
        queue_peers("f", 5);
        c.fault();

        const FlushOutcome outcome = flush(5);
        EXPECT_THAT(written_ids(), UnorderedElementsAreArray(c.written));
        EXPECT_THAT(queued(), UnorderedElementsAreArray(c.still_queued));
        EXPECT_EQ(outcome.kept, c.still_queued.size());
        if (c.error_line) {
            EXPECT_THAT(logs.text(), HasSubstr(c.error_line));
        }

        // Once the fault is gone, the next pass writes what is left.
        c.lift();
        flush(5);
        EXPECT_THAT(queued(), IsEmpty());
        for (const auto& id : c.still_queued) EXPECT_TRUE(store_->row(id)) << id;
    }
}

TEST_F(StatusUpdaterTest, AChangeMadeDuringTheFlushIsWrittenByTheNextPass) {
    ASSERT_TRUE(run(cache_->update_server(sample_peer("c", "192.0.2.80:1"))));
    store_->during_next_write([cache = cache_]() -> boost::asio::awaitable<void> {
        co_await cache->set_status(socket_addr("192.0.2.80:1"), "offline");
    });

    flush(1000);
    ASSERT_TRUE(store_->row("c"));
    EXPECT_EQ(store_->row("c")->status, "online");
    EXPECT_THAT(queued(), ElementsAre("c"));

    flush(1000);
    EXPECT_EQ(store_->row("c")->status, "offline");
    EXPECT_THAT(queued(), IsEmpty());
}

TEST_F(StatusUpdaterTest, RowsTheStoreAlwaysRefusesDoNotHoldUpTheOthers) {
    queue_peers("h", 10);
    store_->refuse({"h0", "h1", "h2"});

    // The first rows fail one after another: the store looks down, so the
    // pass stops and keeps everything, the refused rows now at the back.
    const FlushOutcome first = flush(1000);
    EXPECT_EQ(first.written, 0u);
    EXPECT_EQ(first.kept, 10u);
    EXPECT_THAT(queued(), ElementsAre("h3", "h4", "h5", "h6", "h7", "h8", "h9", "h0", "h1", "h2"));

    const FlushOutcome second = flush(1000);
    EXPECT_EQ(second.written, 7u);
    EXPECT_THAT(queued(), ElementsAre("h0", "h1", "h2"));
}

bool eventually(const std::function<bool()>& condition) {
    for (int tries = 0; tries < 800; ++tries) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST_F(StatusUpdaterTest, TheTaskPassesForEverAndTakesABatchOfZeroAsOne) {
    kalvero_test::LogCapture logs;
    queue_peers("t", 3);
    {
        boost::asio::io_context context;
        auto client = RedisClient::create(context.get_executor(), kalvero_test::redis_config(redis_->url()));
        start_status_updater(context.get_executor(), store_, client, StatusUpdaterSettings{0, 0});
        std::thread runner([&] { context.run(); });
        EXPECT_TRUE(eventually([&] { return store_->row("t0") && store_->row("t1") && store_->row("t2"); }));
        // A change made later is taken by a later pass.
        ASSERT_TRUE(run(cache_->update_server(sample_peer("late", "192.0.2.90:1"))));
        ASSERT_TRUE(run(cache_->set_status(socket_addr("192.0.2.90:1"), "offline")));
        EXPECT_TRUE(eventually([&] { return store_->row("late")->status == "offline"; }));
        // Closed while the loop still runs, so that no command of the task
        // is left waiting inside the client when the loop stops; the
        // command behind the close shows it has taken effect.
        client->close();
        RedisCommand ping{"PING"};
        EXPECT_FALSE(boost::asio::co_spawn(context, client->command(std::move(ping)), boost::asio::use_future).get());
        context.stop();
        runner.join();
    }
    for (const auto& batch : store_->log().update_servers) EXPECT_EQ(batch.size(), 1u);
    EXPECT_THAT(logs.text(),
                HasSubstr("warning kalvero_server::cached_database Status updater: flush_batch 0 is taken as 1"));
}

}  // namespace
