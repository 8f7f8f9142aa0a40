// The Redis client and subscriber against real redis-servers: the shared one
// of scripts/services, and private ones where a test needs a password, a
// crash or a stall.
#include "store/redis_client.h"
#include "store/redis_subscriber.h"

#include "redis_test_support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>

using namespace kalvero_server;
using namespace std::string_literals;
using kalvero_test::Loop;
using kalvero_test::OwnRedis;
using testing::HasSubstr;
using testing::Not;
namespace asio = boost::asio;

namespace {

RedisConfig config_of(const std::string& url) {
    auto config = parse_redis_url(url);
    if (!config) throw std::runtime_error(config.error().message());
    return *config;
}

#define REQUIRE_SHARED_REDIS(url)                                                       \
    auto url##_opt = kalvero_test::shared_redis_url();                                  \
    if (!url##_opt) GTEST_SKIP() << "REDIS_URL is not set (scripts/services start DIR)"; \
    const std::string url = *url##_opt

template <class T>
T value_or(const Result<T>& result, T otherwise) {
    return result ? *result : otherwise;
}

// One command from the test thread.
Result<RedisReply> call(Loop& loop, const std::shared_ptr<RedisClient>& client, RedisCommand command) {
    return loop.run(client->command(std::move(command)));
}

struct Tally {
    std::atomic<int> failures{0};
    std::atomic<int> mismatches{0};
};

// Writes and reads back values only this caller uses, and counts on a
// counter only it increments: a reply meant for another caller shows.
asio::awaitable<void> own_key_caller(std::shared_ptr<RedisClient> client, std::string key, int rounds,
                                     Tally& tally) {
    for (int round = 0; round < rounds; ++round) {
        const std::string value = key + "/" + std::to_string(round);
        // (Commands are built before the co_await: g++ 12 cannot keep a
        // braced list alive across a suspension.)
        RedisCommand set_command{"SET", key, value, "EX", "60"}, get_command{"GET", key},
            incr_command{"INCR", key + ":n"};
        auto set = co_await client->command(std::move(set_command));
        auto get = co_await client->command(std::move(get_command));
        auto incr = co_await client->command(std::move(incr_command));
        if (!set || !get || !incr) {
            ++tally.failures;
            continue;
        }
        if (value_or(get->as_string(), ""s) != value ||
            value_or(incr->as_integer(), std::int64_t{-1}) != round + 1) {
            ++tally.mismatches;
        }
    }
    RedisCommand del{"DEL", key, key + ":n"};
    co_await client->command(std::move(del));
}

// Two increments in one transaction are consecutive only when nothing else
// ran between them.
asio::awaitable<void> incrementing_transactions(std::shared_ptr<RedisClient> client, std::string key,
                                                int count, std::atomic<int>& bad) {
    for (int i = 0; i < count; ++i) {
        std::vector<RedisCommand> block{{"INCR", key}, {"INCR", key}, {"EXPIRE", key, "60"}};
        auto r = co_await client->transaction(std::move(block));
        if (!r || r->size() != 3 ||
            value_or((*r)[1].as_integer(), std::int64_t{0}) !=
                value_or((*r)[0].as_integer(), std::int64_t{0}) + 1) {
            ++bad;
        }
    }
}

asio::awaitable<void> pings(std::shared_ptr<RedisClient> client, int count, std::atomic<int>& bad) {
    for (int i = 0; i < count; ++i) {
        RedisCommand ping{"PING", "p"};
        auto r = co_await client->command(std::move(ping));
        if (!r || value_or(r->as_string(), ""s) != "p") ++bad;
    }
}

TEST(RedisClient, KeysAndValuesAreBinarySafe) {
    REQUIRE_SHARED_REDIS(url);
    Loop loop;
    auto client = RedisClient::create(loop.executor(), config_of(url));
    const std::string prefix = kalvero_test::unique_prefix("binary");
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"nul\0key"s, "value\0with\0nuls"s},
        {"crlf\r\n*1\r\n$3\r\nkey", "+OK\r\n-ERR not a reply\r\n"},
        {"utf8-\xc3\xa9\xe6\x97\xa5", "\xf0\x9f\x98\x80 \xff\xfe raw"},
        {"empty-value", ""},
        {"big", std::string(3 * 1024 * 1024, 'x') + "\0end"s},
    };
    for (const auto& [key, value] : pairs) {
        auto set = call(loop, client, {"SET", prefix + key, value, "EX", "60"});
        ASSERT_TRUE(set) << set.error().message();
        EXPECT_TRUE(set->as_ok());
    }
    for (const auto& [key, value] : pairs) {
        auto get = call(loop, client, {"GET", prefix + key});
        ASSERT_TRUE(get) << get.error().message();
        EXPECT_EQ(get->as_string().value(), value) << RedisReply::string(key).debug_text();
    }

    auto mget = call(loop, client, {"MGET", prefix + pairs[0].first, prefix + "missing", prefix + pairs[1].first});
    ASSERT_TRUE(mget);
    EXPECT_EQ(mget->as_optional_string_list().value(),
              (std::vector<std::optional<std::string>>{pairs[0].second, std::nullopt, pairs[1].second}));

    auto wrong = call(loop, client, {"INCR", prefix + pairs[0].first});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "ERR value is not an integer or out of range");

    auto del = call(loop, client, {"DEL", prefix + pairs[0].first, prefix + pairs[4].first, prefix + "missing"});
    EXPECT_EQ(del.value().as_integer().value(), 2);
    client->close();
}

// Many callers on several loops share the one connection; each must get the
// reply to its own command even though all of them are pipelined together.
TEST(RedisClient, ConcurrentCallersOnSeveralLoopsGetTheirOwnReplies) {
    REQUIRE_SHARED_REDIS(url);
    constexpr int loops = 4, callers_per_loop = 40, rounds = 100;
    std::vector<std::unique_ptr<Loop>> threads;
    for (int i = 0; i < loops; ++i) threads.push_back(std::make_unique<Loop>());
    auto client = RedisClient::create(threads[0]->executor(), config_of(url));
    const std::string prefix = kalvero_test::unique_prefix("pipeline");

    Tally tally;
    std::vector<std::future<void>> done;
    for (int l = 0; l < loops; ++l) {
        for (int c = 0; c < callers_per_loop; ++c) {
            done.push_back(asio::co_spawn(threads[l]->executor(),
                                          own_key_caller(client, prefix + "l" + std::to_string(l) + "c" + std::to_string(c), rounds, tally),
                                          asio::use_future));
        }
    }
    for (auto& d : done) d.get();
    EXPECT_EQ(tally.failures.load(), 0);
    EXPECT_EQ(tally.mismatches.load(), 0);
    client->close();
}

std::int64_t reads_processed(Loop& loop, const std::shared_ptr<RedisClient>& client) {
    auto info = call(loop, client, {"INFO", "stats"}).value().as_string().value();
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("total_reads_processed:")) return std::stoll(line.substr(22));
    }
    throw std::runtime_error("INFO stats has no total_reads_processed");
}

// A private server, so the read counter counts nobody else: the whole
// MULTI ... EXEC block must reach Redis in one read, i.e. one write.
TEST(RedisClientTransaction, GoesOutAsOneWriteAndGivesBackExecReplies) {
    OwnRedis redis;
    Loop loop;
    auto client = RedisClient::create(loop.executor(), config_of(redis.url()));
    auto observer = RedisClient::create(loop.executor(), config_of(redis.url()));
    ASSERT_TRUE(loop.run(client->connect()));

    auto before = reads_processed(loop, observer);
    auto replies = loop.run(client->transaction({{"SET", "t:a", "1"},
                                                 {"INCR", "t:a"},
                                                 {"SADD", "t:s", "x", "y"},
                                                 {"SMEMBERS", "t:s"},
                                                 {"GET", "t:missing"}}));
    auto after = reads_processed(loop, observer);
    ASSERT_TRUE(replies) << replies.error().message();
    EXPECT_EQ(after - before, 2) << "the observer's INFO is one read; the transaction must be one more";

    ASSERT_EQ(replies->size(), 5u);
    EXPECT_TRUE((*replies)[0].as_ok());
    EXPECT_EQ((*replies)[1].as_integer().value(), 2);
    EXPECT_EQ((*replies)[2].as_integer().value(), 2);
    EXPECT_THAT((*replies)[3].as_string_list().value(), testing::UnorderedElementsAre("x", "y"));
    EXPECT_TRUE((*replies)[4].is_nil());

    // Failing at run time leaves an error in that command's place only.
    auto mixed = loop.run(client->transaction({{"SADD", "t:s", "z"}, {"INCR", "t:s"}, {"SCARD", "t:s"}}));
    ASSERT_TRUE(mixed) << mixed.error().message();
    EXPECT_EQ((*mixed)[1].as_integer().error().message().substr(0, 9), "WRONGTYPE");
    EXPECT_EQ((*mixed)[2].as_integer().value(), 3);

    // Refused while queueing: nothing runs, and Redis's reason comes back.
    auto refused = loop.run(client->transaction({{"SET", "t:b", "1"}, {"SET", "t:only-key"}}));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("wrong number of arguments"));
    EXPECT_TRUE(call(loop, client, {"GET", "t:b"}).value().is_nil());

    EXPECT_TRUE(loop.run(client->transaction({})).value().empty());
    client->close();
    observer->close();
}

// Transactions interleaved with plain commands of other callers: no plain
// command may land inside a MULTI block (it would be queued, answered
// +QUEUED, and shift every reply after it).
TEST(RedisClientTransaction, StaysWholeAmongConcurrentCallers) {
    REQUIRE_SHARED_REDIS(url);
    Loop first, second;
    auto client = RedisClient::create(first.executor(), config_of(url));
    const std::string key = kalvero_test::unique_prefix("tx") + "n";
    std::atomic<int> bad{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i) {
        done.push_back(asio::co_spawn(first.executor(), incrementing_transactions(client, key, 200, bad),
                                      asio::use_future));
        done.push_back(asio::co_spawn(second.executor(), pings(client, 200, bad), asio::use_future));
    }
    for (auto& d : done) d.get();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(call(first, client, {"GET", key}).value().as_string().value(), std::to_string(8 * 200 * 2));
    call(first, client, {"DEL", key});
    client->close();
}

// A private server with a password for the default user and an ACL user.
const std::string auth_config = "requirepass defaultpw\nuser alice on >alicepw ~* &* +@all\n";

TEST(RedisClientLogin, AuthenticatesAndSelectsTheDatabaseOfTheUrl) {
    OwnRedis redis(auth_config);
    Loop loop;
    struct Case {
        std::string userinfo;
        int db;
        std::string whoami;
    };
    for (const Case& c : {Case{":defaultpw", 3, "default"}, Case{"alice:alicepw", 5, "alice"},
                          Case{"defaultpw", 0, "default"}}) {
        SCOPED_TRACE(c.userinfo);
        auto client = RedisClient::create(loop.executor(), config_of(redis.url(c.userinfo, c.db)));
        EXPECT_EQ(call(loop, client, {"ACL", "WHOAMI"}).value().as_string().value(), c.whoami);
        ASSERT_TRUE(call(loop, client, {"SET", "where", "db" + std::to_string(c.db)}));
        // Another client on the same database sees the key; one on another does not.
        auto same = RedisClient::create(loop.executor(), config_of(redis.url(":defaultpw", c.db)));
        auto other = RedisClient::create(loop.executor(), config_of(redis.url(":defaultpw", c.db + 1)));
        EXPECT_EQ(call(loop, same, {"GET", "where"}).value().as_string().value(), "db" + std::to_string(c.db));
        EXPECT_TRUE(call(loop, other, {"GET", "where"}).value().is_nil());
        call(loop, same, {"DEL", "where"});
        for (auto& each : {client, same, other}) each->close();
    }
}

TEST(RedisClientLogin, ARefusedLoginFailsEveryCallWithoutShowingThePassword) {
    OwnRedis redis(auth_config);
    Loop loop;
    auto wrong = RedisClient::create(loop.executor(), config_of(redis.url(":not-the-pw")));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = call(loop, wrong, {"PING"});
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message(), HasSubstr("AUTH: WRONGPASS"));
        EXPECT_THAT(r.error().message(), Not(HasSubstr("not-the-pw")));
    }
    auto bad_db = RedisClient::create(loop.executor(), config_of(redis.url(":defaultpw", 999)));
    auto r = loop.run(bad_db->connect());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("SELECT 999: ERR DB index is out of range"));
    auto none = RedisClient::create(loop.executor(), config_of(redis.url()));
    EXPECT_THAT(call(loop, none, {"GET", "k"}).error().message(), HasSubstr("NOAUTH"));
    for (auto& each : {wrong, bad_db, none}) each->close();
}

// The server crashes and comes back on the same port: what was in flight
// fails, calls while it is down fail, and the same client object works
// again afterwards, logged in and on its database as before.
TEST(RedisClientReconnect, SurvivesARestartOfTheServer) {
    OwnRedis redis(auth_config);
    Loop loop;
    auto client = RedisClient::create(loop.executor(), config_of(redis.url(":defaultpw", 2)));
    ASSERT_TRUE(call(loop, client, {"SET", "k", "before"}));

    redis.stop();
    auto during = call(loop, client, {"GET", "k"});
    ASSERT_FALSE(during);
    auto down = call(loop, client, {"GET", "k"});
    ASSERT_FALSE(down);
    EXPECT_THAT(down.error().message(), HasSubstr("Redis connect 127.0.0.1:" + std::to_string(redis.port())));

    redis.start();
    auto after = call(loop, client, {"SET", "k", "after"});
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_THAT(call(loop, client, {"CLIENT", "INFO"}).value().as_string().value(), HasSubstr(" db=2 "));
    EXPECT_EQ(call(loop, client, {"ACL", "WHOAMI"}).value().as_string().value(), "default");
    client->close();
}

// Many callers in flight when the connection drops all get an error, none
// a reply meant for another, and none is left waiting.
TEST(RedisClientReconnect, FailsEveryCallInFlightWhenTheConnectionDrops) {
    OwnRedis redis;
    Loop loop;
    auto client = RedisClient::create(loop.executor(), config_of(redis.url()));
    ASSERT_TRUE(loop.run(client->connect()));
    redis.pause();
    std::vector<std::future<Result<RedisReply>>> calls;
    for (int i = 0; i < 50; ++i) {
        calls.push_back(asio::co_spawn(loop.executor(), client->command({"ECHO", std::to_string(i)}),
                                       asio::use_future));
    }
    redis.stop();  // the kernel resets the connection of the killed process
    for (auto& c : calls) EXPECT_FALSE(c.get());
    redis.start();
    EXPECT_EQ(call(loop, client, {"ECHO", "x"}).value().as_string().value(), "x");
    client->close();
}

// A server that holds the connection but never answers: the command
// deadline ends the wait and drops the connection; with the server still
// stalled the connect deadline ends the next attempt (AUTH gets no answer);
// once it answers again the next call reconnects.
TEST(RedisClientDeadlines, AStalledServerFailsCallsInsteadOfHangingThem) {
    OwnRedis redis(auth_config);
    Loop loop;
    auto config = config_of(redis.url(":defaultpw"));
    config.command_timeout = std::chrono::milliseconds(300);
    config.connect_timeout = std::chrono::milliseconds(300);
    auto client = RedisClient::create(loop.executor(), config);
    ASSERT_TRUE(call(loop, client, {"PING"}));

    redis.pause();
    auto stalled = call(loop, client, {"PING"});
    ASSERT_FALSE(stalled);
    EXPECT_THAT(stalled.error().message(), HasSubstr("no reply within 300 ms"));
    auto reconnect = call(loop, client, {"PING"});
    ASSERT_FALSE(reconnect);
    EXPECT_THAT(reconnect.error().message(), HasSubstr("timed out after 300 ms"));

    redis.resume();
    auto back = call(loop, client, {"PING"});
    EXPECT_TRUE(back) << back.error().message();
    client->close();
}

TEST(RedisSubscriber, DeliversMessagesOfEverySubscribedChannelInOrder) {
    REQUIRE_SHARED_REDIS(url);
    Loop loop;
    auto publisher = RedisClient::create(loop.executor(), config_of(url));
    auto subscriber = RedisSubscriber::create(loop.executor(), config_of(url));
    const std::string prefix = kalvero_test::unique_prefix("pubsub");
    const std::string one = prefix + "one", two = prefix + "two";
    ASSERT_TRUE(loop.run(subscriber->subscribe({one, two})));

    const std::vector<std::pair<std::string, std::string>> sent = {
        {one, "first"}, {two, "bin\0\r\n\xff"s}, {one, ""}, {two, std::string(200000, 'p')}};
    for (const auto& [channel, payload] : sent) {
        EXPECT_EQ(call(loop, publisher, {"PUBLISH", channel, payload}).value().as_integer().value(), 1);
    }
    for (const auto& [channel, payload] : sent) {
        auto message = loop.run(subscriber->next_message());
        ASSERT_TRUE(message) << message.error().message();
        EXPECT_EQ(message->channel, channel);
        EXPECT_EQ(message->payload, payload);
    }
    publisher->close();
    subscriber->close();
}

TEST(RedisSubscriber, ReportsALostConnectionOnceAndSubscribesAgainOnRequest) {
    OwnRedis redis(auth_config);
    Loop loop;
    auto publisher = RedisClient::create(loop.executor(), config_of(redis.url(":defaultpw")));
    auto subscriber = RedisSubscriber::create(loop.executor(), config_of(redis.url(":defaultpw")));
    ASSERT_TRUE(loop.run(subscriber->subscribe({"news"})));
    ASSERT_TRUE(call(loop, publisher, {"PUBLISH", "news", "kept"}));
    // Redis may answer the PUBLISH before it writes the message to the
    // subscriber, so the message is read before the crash, and a read
    // waiting when it comes gets the loss.
    auto kept = loop.run(subscriber->next_message());
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->payload, "kept");
    auto waiting = asio::co_spawn(loop.executor(), subscriber->next_message(), asio::use_future);

    redis.stop();
    auto lost = waiting.get();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "Redis connection closed");
    EXPECT_EQ(loop.run(subscriber->next_message()).error().message(), "Redis subscriber: not connected");

    redis.start();
    ASSERT_TRUE(loop.run(subscriber->subscribe({"news"})));
    ASSERT_EQ(call(loop, publisher, {"PUBLISH", "news", "again"}).value().as_integer().value(), 1);
    auto again = loop.run(subscriber->next_message());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->payload, "again");
    publisher->close();
    subscriber->close();
}

// Two ways a Redis goes silent: its process stopped, or a partition that
// drops its packets. Either way nothing resets the connections; the client
// learns it from its deadlines, the subscriber (whose connection carries
// nothing while nobody publishes) from its PINGs. The limits below are
// generous; what they tell apart is an end from a wait of hours.
struct Silence {
    const char* name;
    std::function<std::function<void()>(OwnRedis&)> begin;  // gives back how to end it
};

const Silence silences[] = {
    {"stopped process",
     [](OwnRedis& redis) -> std::function<void()> {
         redis.pause();
         return [&redis] { redis.resume(); };
     }},
    {"dropped packets",
     [](OwnRedis& redis) -> std::function<void()> {
         auto dropped = std::make_shared<kalvero_test::DroppedPort>(redis.port());
         return [dropped]() mutable { dropped.reset(); };
     }},
};

TEST(RedisSilence, CallsFailAndTheSubscriberNoticesThenBothRecoverByThemselves) {
    for (const auto& silence : silences) {
        SCOPED_TRACE(silence.name);
        if (std::string(silence.name) == "dropped packets") {
            if (auto why = kalvero_test::DroppedPort::unavailable()) GTEST_SKIP() << *why;
        }
        OwnRedis redis;
        Loop loop;
        auto config = config_of(redis.url());
        config.ping_interval = std::chrono::milliseconds(200);
        config.command_timeout = std::chrono::milliseconds(300);
        config.connect_timeout = std::chrono::milliseconds(300);
        auto client = RedisClient::create(loop.executor(), config);
        auto subscriber = RedisSubscriber::create(loop.executor(), config);
        ASSERT_TRUE(call(loop, client, {"PING"}));
        ASSERT_TRUE(loop.run(subscriber->subscribe({"news"})));
        auto waiting = asio::co_spawn(loop.executor(), subscriber->next_message(), asio::use_future);

        auto end_silence = silence.begin(redis);
        auto stalled = asio::co_spawn(loop.executor(), client->command({"PING"}), asio::use_future);
        const bool call_ended = stalled.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        const bool noticed = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!noticed) subscriber->close();
        if (!call_ended) client->close();
        end_silence();
        ASSERT_TRUE(call_ended) << "a call to a silent Redis hangs";
        EXPECT_FALSE(stalled.get());
        ASSERT_TRUE(noticed) << "a silent Redis went unnoticed";
        auto lost = waiting.get();
        ASSERT_FALSE(lost);
        EXPECT_EQ(lost.error().message(), "Redis connection closed");

        // A connect may still meet the end of the silence half-way.
        Result<void> again = Error("not tried");
        for (int attempt = 0; attempt < 10 && !again; ++attempt) again = loop.run(subscriber->subscribe({"news"}));
        ASSERT_TRUE(again) << again.error().message();
        auto published = call(loop, client, {"PUBLISH", "news", "back"});
        if (!published) published = call(loop, client, {"PUBLISH", "news", "back"});
        // Redis may still count the dropped connection until our FIN, sent
        // into the partition, reaches it.
        ASSERT_GE(published.value().as_integer().value(), 1);
        auto back = loop.run(subscriber->next_message());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->payload, "back");
        client->close();
        subscriber->close();
    }
}

}  // namespace
