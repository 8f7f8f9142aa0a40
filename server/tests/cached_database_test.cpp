// The peer-state cache of the master store against a real redis-server,
// with a recording store behind it.
#include "store/cached_database.h"
#include "store/status_updater.h"

#include "base/socket_addr.h"

#include "cached_store_fixture.h"
#include "log_capture.h"
#include "pg_test_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kalvero_server;
using kalvero_test::CachedStoreTest;
using kalvero_test::Monitor;
using kalvero_test::sample_peer;
using kalvero_test::socket_addr;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

using Commands = std::vector<std::vector<std::string>>;

std::string json_of(const ServerState& s) {
    auto json = serialize_server_state(s);
    if (!json) throw std::runtime_error(json.error().message());
    return *json;
}

// The queue score of the record write in `commands`.
std::string score_in(const Commands& commands) {
    for (const auto& c : commands) {
        if (c[0] == "EVAL") return c.at(9);
    }
    return "";
}

// The compare-and-write of a record as Monitor shows it: the record key, the
// address key, the queue, what was read ("=" and the value, or "!" for no
// record), the record written, its id, and the queue score ("" for none).
testing::Matcher<const std::vector<std::string>&> record_write(const std::string& key, const std::string& addr_key,
                                                                const std::string& seen, const std::string& json,
                                                                const std::string& id, const std::string& score) {
    return ElementsAre("EVAL", testing::_, "3", key, addr_key, "server-updates", seen, json, id, score);
}

TEST_F(CachedStoreTest, CachesThePeerRecordAsItsStoredJson) {
    ServerState full = sample_peer("p2", "[2001:db8::1]:443");
    full.username = "al\"ice\n\xc3\xbc\\";
    full.relay = "relay.example";
    full.domain = "corp";
    full.free_tier = true;
    full.secret = "s3";
    full.updated = TimePoint{1700000100, 999999999};
    full.has_certifiate = true;
    full.utc_offset = -60;
    struct Case {
        ServerState record;
        std::string addr_key_part;
        std::string json;
    } cases[] = {
        {sample_peer("p1"), "192.0.2.7:40123",
         R"({"id":"p1","uuid":"uuid-p1","status":"online","addr":"192.0.2.7:40123","platform":"Windows",)"
         R"("username":"alice","hostname":"host-p1","version":"1.2.3","relay":null,"uname":"Windows 10",)"
         R"("domain":null,"free_tier":true,"secret":"","created":{"secs_since_epoch":1700000000,)"
         R"("nanos_since_epoch":5},"updated":null,"has_certifiate":false,"utc_offset":null})"},
        {full, "[2001:db8::1]:443",
         R"({"id":"p2","uuid":"uuid-p2","status":"online","addr":"[2001:db8::1]:443","platform":"Windows",)"
         "\"username\":\"al\\\"ice\\n\xc3\xbc\\\\\","
         R"("hostname":"host-p2","version":"1.2.3","relay":"relay.example","uname":"Windows 10",)"
         R"("domain":"corp","free_tier":true,"secret":"s3","created":{"secs_since_epoch":1700000000,)"
         R"("nanos_since_epoch":5},"updated":{"secs_since_epoch":1700000100,"nanos_since_epoch":999999999},)"
         R"("has_certifiate":true,"utc_offset":-60})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.id);
        ASSERT_TRUE(run(cache_->update_server(c.record)));
        EXPECT_EQ(get("server:" + c.record.id), c.json);
        EXPECT_EQ(get("addr:" + c.addr_key_part), c.record.id);
        auto back = run(cache_->get_server(c.record.id));
        ASSERT_TRUE(back && *back);
        ServerState first_row = c.record;  // a new peer's row is on the free tier
        first_row.free_tier = true;
        EXPECT_EQ(**back, first_row);
    }
}

TEST_F(CachedStoreTest, GetServerAnswersFromItsKeyAndFillsTheKeyFromTheStoreOnAMiss) {
    enum class Key { absent, empty_marker, record, garbage };
    struct Case {
        const char* name;
        Key key;
        bool row_in_store;
        bool answers_record;
        bool fails;
        std::size_t store_queries;
        bool key_holds_marker_after;
    } cases[] = {
        {"unknown everywhere", Key::absent, false, false, false, 1, true},
        {"known to the store only", Key::absent, true, true, false, 1, false},
        {"remembered as unknown", Key::empty_marker, true, false, false, 0, true},
        {"cached", Key::record, false, true, false, 0, false},
        {"not a record", Key::garbage, true, false, true, 0, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "g" + std::to_string(++n);
        const ServerState row = sample_peer(id, "198.51.100." + std::to_string(n) + ":7000");
        if (c.row_in_store) store_->put_row(row);
        if (c.key == Key::empty_marker) raw({"SET", "server:" + id, ""});
        if (c.key == Key::record) raw({"SET", "server:" + id, json_of(row)});
        if (c.key == Key::garbage) raw({"SET", "server:" + id, "{\"id\":"});
        const auto before = store_->log().get_server.size();

        auto answer = run(cache_->get_server(id));

        EXPECT_EQ(store_->log().get_server.size() - before, c.store_queries);
        ASSERT_EQ(!answer, c.fails);
        if (c.fails) {
            EXPECT_EQ(get("server:" + id), "{\"id\":");
            continue;
        }
        ASSERT_EQ(answer->has_value(), c.answers_record);
        if (c.answers_record) {
            EXPECT_EQ(**answer, row);
        }
        if (c.key_holds_marker_after) {
            EXPECT_EQ(get("server:" + id), "");
        }
        if (c.key == Key::absent && c.row_in_store) {
            EXPECT_EQ(get("server:" + id), json_of(row));
            EXPECT_EQ(get(addr_key(row.addr)), id);
        }
    }
    // A second lookup of the unknown peer is answered by its marker.
    const auto before = store_->log().get_server.size();
    auto again = run(cache_->get_server("g1"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(store_->log().get_server.size(), before);

    // The marker lasts the time to live, so ids asked for once do not stay
    // for good; with a time to live of 0 nothing is remembered.
    auto marker_ttl = raw({"TTL", "server:g1"}).as_integer();
    ASSERT_TRUE(marker_ttl);
    EXPECT_GT(*marker_ttl, 0);
    EXPECT_LE(*marker_ttl, 300);
    CachedDatabase uncached(store_, client_, 0);
    for (int round = 1; round <= 2; ++round) {
        auto none = run(uncached.get_server("nobody"));
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        EXPECT_EQ(get("server:nobody"), std::nullopt);
        EXPECT_EQ(store_->log().get_server.size(), before + round);
    }
}

TEST_F(CachedStoreTest, RegistrationOfACachedPeerKeepsWhatOnlyTheCacheKnowsAndSkipsTheStore) {
    ServerState cached = sample_peer("p", "192.0.2.1:1000");
    cached.secret = "master-key";
    cached.created = {1600000000, 7};
    cached.free_tier = true;
    cached.has_certifiate = true;
    cached.status = "offline";
    raw({"SET", "server:p", json_of(cached)});

    ServerState reported = sample_peer("p", "192.0.2.2:2000");
    reported.hostname = "renamed";
    reported.relay = "r1";
    reported.utc_offset = 120;
    ServerState expected = reported;
    expected.secret = "master-key";
    expected.created = {1600000000, 7};
    expected.free_tier = true;
    expected.has_certifiate = true;

    Monitor monitor(redis_->port());
    ASSERT_TRUE(run(cache_->update_server(reported)));
    const Commands sent = monitor.commands();

    const std::string score = score_in(sent);
    EXPECT_THAT(sent, ElementsAre(ElementsAre("GET", "server:p"),
                                  record_write("server:p", "addr:192.0.2.2:2000", "=" + json_of(cached),
                                               json_of(expected), "p", score)));
    EXPECT_GT(std::stoull(score), 0u);
    EXPECT_THAT(store_->log().update_server, IsEmpty());
    EXPECT_THAT(queued(), ElementsAre("p"));
}

TEST_F(CachedStoreTest, RegistrationOfANewPeerUpsertsItBeforeTheCacheIsWritten) {
    const ServerState peer = sample_peer("n", "192.0.2.3:3000");
    ASSERT_FALSE(peer.free_tier);
    // The cached record carries the tier the new row got, not the report's.
    ServerState cached = peer;
    cached.free_tier = true;
    Monitor monitor(redis_->port());
    ASSERT_TRUE(run(cache_->update_server(peer)));
    const Commands sent = monitor.commands();
    EXPECT_THAT(sent, ElementsAre(ElementsAre("GET", "server:n"), ElementsAre("SET", "server:n", "", "EX", "300", "NX"),
                                  record_write("server:n", "addr:192.0.2.3:3000", "!", json_of(cached), "n",
                                               score_in(sent))));
    EXPECT_GT(std::stoull(score_in(sent)), 0u);
    EXPECT_THAT(store_->log().update_server, ElementsAre(peer));

    // A store that refuses the upsert leaves the cache with the marker only.
    store_->refuse_upserts(true);
    auto refused = run(cache_->update_server(sample_peer("m", "192.0.2.4:4000")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "store down");
    EXPECT_EQ(get("server:m"), "");
    EXPECT_EQ(get("addr:192.0.2.4:4000"), std::nullopt);
    EXPECT_THAT(queued(), ElementsAre("n"));
}

TEST_F(CachedStoreTest, StatusChangeWritesTheStoreThenTheRecordOfThePeerAtThatAddress) {
    kalvero_test::LogCapture logs;
    // "at": the peer is at the address; "moved": the address still names it
    // but it has registered again from elsewhere.
    ASSERT_TRUE(run(cache_->update_server(sample_peer("at", "192.0.2.10:1"))));
    ASSERT_TRUE(run(cache_->update_server(sample_peer("moved", "192.0.2.11:1"))));
    ASSERT_TRUE(run(cache_->update_server(sample_peer("moved", "192.0.2.12:1"))));
    raw({"SET", "addr:192.0.2.13:1", "ghost"});
    raw({"SET", "server:ghost", ""});
    raw({"DEL", "server-updates"});

    struct Case {
        const char* addr;
        const char* id;            // whose record to look at, or null
        const char* status_after;  // in that record
        bool queued;
        const char* warning;  // logged, or null for no warn line
    } cases[] = {
        {"192.0.2.20:5", nullptr, nullptr, false, nullptr},
        {"192.0.2.13:1", nullptr, nullptr, false, "Server not found by address: 192.0.2.13:1"},
        {"192.0.2.11:1", "moved", "online", false, nullptr},
        {"192.0.2.10:1", "at", "offline", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        logs.clear();
        const auto calls = store_->log().set_status.size();
        ASSERT_TRUE(run(cache_->set_status(socket_addr(c.addr), "offline")));
        const auto log = store_->log();
        ASSERT_EQ(log.set_status.size(), calls + 1);
        EXPECT_EQ(log.set_status.back(), std::make_pair(socket_addr(c.addr), std::string("offline")));
        if (c.id) {
            auto record = ServerState::deserialize(*get(std::string("server:") + c.id));
            ASSERT_TRUE(record);
            EXPECT_EQ(record->status, c.status_after);
        }
        EXPECT_EQ(!queued().empty(), c.queued);
        if (c.warning) {
            EXPECT_THAT(logs.text(), HasSubstr(std::string("warning kalvero_server::cached_database ") + c.warning));
        } else {
            EXPECT_THAT(logs.text(), Not(HasSubstr("warn")));
        }
    }
}

TEST_F(CachedStoreTest, StatusChangeSendsItsCommandsInOrderAndQueuesOnceUntilTheFlush) {
    ASSERT_TRUE(run(cache_->update_server(sample_peer("s", "192.0.2.30:9"))));
    raw({"DEL", "server-updates"});
    Monitor monitor(redis_->port());
    ASSERT_TRUE(run(cache_->set_status(socket_addr("192.0.2.30:9"), "offline")));
    const Commands sent = monitor.commands();
    ServerState offline = sample_peer("s", "192.0.2.30:9");
    offline.status = "offline";
    offline.free_tier = true;
    const std::string first = score_in(sent);
    ServerState online = offline;
    online.status = "online";
    EXPECT_THAT(sent, ElementsAre(ElementsAre("GET", "addr:192.0.2.30:9"), ElementsAre("GET", "server:s"),
                                  record_write("server:s", "addr:192.0.2.30:9", "=" + json_of(online),
                                               json_of(offline), "s", first)));

    ASSERT_TRUE(run(cache_->set_status(socket_addr("192.0.2.30:9"), "online")));
    EXPECT_THAT(queued(), ElementsAre("s"));
    auto score = raw({"ZSCORE", "server-updates", "s"}).as_string();
    ASSERT_TRUE(score);
    EXPECT_EQ(*score, first);
}

TEST_F(CachedStoreTest, MasterKeyGoesToTheCachedRecordThenToTheStore) {
    ASSERT_TRUE(run(cache_->update_server(sample_peer("k1", "192.0.2.40:1"))));
    ASSERT_TRUE(run(cache_->update_server(sample_peer("k2", "192.0.2.41:1"))));
    raw({"DEL", "server-updates"});
    struct Case {
        const char* id;
        const char* certificate;
        bool cached;  // the record is in the cache
        bool has_certificate_after;
    } cases[] = {
        {"k1", "-----BEGIN CERTIFICATE-----", true, true},
        {"k2", "", true, false},
        {"nobody", "cert", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(run(cache_->set_master_key(c.id, std::string("key-") + c.id, c.certificate)));
        EXPECT_EQ(store_->log().set_master_key.back(),
                  (std::vector<std::string>{c.id, std::string("key-") + c.id, c.certificate}));
        const auto value = get(std::string("server:") + c.id);
        if (!c.cached) {
            EXPECT_EQ(value, "");
            continue;
        }
        auto record = ServerState::deserialize(*value);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->secret, std::string("key-") + c.id);
        EXPECT_EQ(record->has_certifiate, c.has_certificate_after);
    }
    EXPECT_THAT(queued(), IsEmpty());

    // A cache write that fails leaves the store alone.
    redis_->stop();
    auto failed = run(cache_->set_master_key("k1", "other", "cert"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Redis get key");
    EXPECT_EQ(store_->log().set_master_key.size(), 3u);
}

TEST_F(CachedStoreTest, ResetEmptiesItsRedisDatabaseOnlyThenResetsTheStore) {
    ASSERT_TRUE(run(cache_->update_server(sample_peer("r", "192.0.2.50:1"))));
    redis("-n 3 SET other-db-key x");
    ASSERT_TRUE(run(cache_->reset_statuses()));
    EXPECT_EQ(redis("DBSIZE"), "0\n");
    // Another database of the same Redis server is not this instance's.
    EXPECT_EQ(redis("-n 3 GET other-db-key"), "x\n");
    EXPECT_EQ(store_->log().reset_statuses, 1);

    redis_->stop();
    auto failed = run(cache_->reset_statuses());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Redis purge");
    EXPECT_EQ(store_->log().reset_statuses, 1);
}

TEST_F(CachedStoreTest, LocationIsReadThroughAKeyWithTheTtl) {
    const geolocate::GeoLocation moscow{55.75, 37.62, "Moscow", "Moscow", "Russia", "RU"};
    store_->put_location(socket_addr("203.0.113.5:100"), moscow);
    struct Case {
        const char* addr;
        const char* key_part;
        std::optional<geolocate::GeoLocation> location;
        const char* stored;
    } cases[] = {
        {"203.0.113.5:100", "203.0.113.5:100", moscow,
         R"({"lat":55.75,"lon":37.62,"city":"Moscow","region":"Moscow","country":"Russia","country_iso":"RU"})"},
        {"203.0.113.5:101", "203.0.113.5:101", std::nullopt, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        for (int round = 0; round < 2; ++round) {
            auto answer = run(cache_->get_server_location(socket_addr(c.addr)));
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, c.location);
        }
        const std::string key = std::string("location:") + c.key_part;
        EXPECT_EQ(get(key), c.stored);
        auto ttl = raw({"TTL", key}).as_integer();
        ASSERT_TRUE(ttl);
        EXPECT_GT(*ttl, 0);
        EXPECT_LE(*ttl, 300);
    }
    EXPECT_EQ(store_->log().get_server_location.size(), 2u);  // once per address

    raw({"SET", "location:203.0.113.6:1", "{\"lat\":"});
    EXPECT_FALSE(run(cache_->get_server_location(socket_addr("203.0.113.6:1"))));
    redis_->stop();
    auto failed = run(cache_->get_server_location(socket_addr("203.0.113.7:1")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Redis get cached call get_server_location(addr)");
}

TEST_F(CachedStoreTest, OperationsFailWhileRedisIsDownAndWorkAgainOnceItIsBack) {
    ASSERT_TRUE(run(cache_->update_server(sample_peer("d", "192.0.2.60:1"))));
    redis_->stop();

    auto get_failed = run(cache_->get_server("d"));
    ASSERT_FALSE(get_failed);
    EXPECT_EQ(get_failed.error().message(), "Redis get key");
    EXPECT_FALSE(run(cache_->update_server(sample_peer("d", "192.0.2.60:2"))));
    EXPECT_FALSE(run(cache_->get_server_id_by_addr(socket_addr("192.0.2.60:1"))));
    const auto status_calls = store_->log().set_status.size();
    EXPECT_FALSE(run(cache_->set_status(socket_addr("192.0.2.60:1"), "offline")));
    // The store was written before Redis was asked, and is not undone.
    EXPECT_EQ(store_->log().set_status.size(), status_calls + 1);

    redis_->start();
    store_->put_row(sample_peer("d", "192.0.2.60:1"));
    ASSERT_TRUE(run(cache_->update_server(sample_peer("d", "192.0.2.60:3"))));
    auto back = run(cache_->get_server("d"));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(format_socket_addr((*back)->addr), "192.0.2.60:3");
    auto id = run(cache_->get_server_id_by_addr(socket_addr("192.0.2.60:3")));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "d");
}

TEST_F(CachedStoreTest, TwoInstancesOnOneRedisSeeEachOthersRecords) {
    auto other_store = std::make_shared<kalvero_test::RecordingStore>();
    auto other_client = RedisClient::create(loop_.executor(), kalvero_test::redis_config(redis_->url()));
    CachedDatabase other(other_store, other_client, 300);

    ASSERT_TRUE(run(cache_->update_server(sample_peer("shared", "192.0.2.70:1"))));
    ASSERT_TRUE(run(cache_->set_master_key("shared", "the-key", "cert")));
    auto seen = run(other.get_server("shared"));
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->secret, "the-key");
    EXPECT_THAT(other_store->log().get_server, IsEmpty());

    // The other instance registers the peer again and then ends its session;
    // the first sees both, with the key it stored kept.
    ASSERT_TRUE(run(other.update_server(sample_peer("shared", "192.0.2.70:2"))));
    ASSERT_TRUE(run(other.set_status(socket_addr("192.0.2.70:2"), "offline")));
    auto now = run(cache_->get_server("shared"));
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->status, "offline");
    EXPECT_EQ(format_socket_addr((*now)->addr), "192.0.2.70:2");
    EXPECT_EQ((*now)->secret, "the-key");
    EXPECT_THAT(other_store->log().update_server, IsEmpty());
    EXPECT_THAT(queued(), ElementsAre("shared"));
    other_client->close();
}

TEST_F(CachedStoreTest, PreloadWritesServerKeysOnlyInChunksOfOneMset) {
    std::vector<ServerState> servers;
    for (int i = 0; i < 20001; ++i) servers.push_back(sample_peer("pre" + std::to_string(i), "10.0.0.1:1"));
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    Monitor monitor(redis_->port());
    ASSERT_TRUE(run(cache_servers(client_, servers, [&](std::size_t done, std::size_t total) {
        progress.emplace_back(done, total);
    })));
    EXPECT_THAT(monitor.names(), ElementsAre("MSET", "MSET", "MSET"));
    EXPECT_THAT(progress, ElementsAre(std::make_pair(10000u, 20001u), std::make_pair(20000u, 20001u),
                                      std::make_pair(20001u, 20001u)));
    EXPECT_EQ(redis("DBSIZE"), "20001\n");
    EXPECT_EQ(get("server:pre20000"), json_of(servers.back()));

    // No "addr:" key names a preloaded peer, so its status changes in the
    // store alone until it registers.
    ASSERT_TRUE(run(cache_->set_status(socket_addr("10.0.0.1:1"), "offline")));
    EXPECT_EQ(ServerState::deserialize(*get("server:pre0"))->status, "online");
    EXPECT_THAT(queued(), IsEmpty());
}

TEST_F(CachedStoreTest, PreloadCopiesEveryPeerRowOfPostgresIntoTheCache) {
    if (!kalvero_test::have_test_servers()) GTEST_SKIP() << "no PostgreSQL (scripts/services start DIR)";
    kalvero_test::LogCapture logs;
    kalvero_test::TestDatabase database(*kalvero_test::env("POSTGRES_PORT"));
    database.exec(
        "INSERT INTO peers_server (server_id, addr, uuid, platform, hostname, username, version, uname, status, "
        "secret, free_tier, created) VALUES "
        "('pg1', '192.0.2.1:1', 'u1', 'Linux', 'h1', 'alice', '1.0', 'Linux 6', 'online', 'k', TRUE, "
        "'2024-01-02 03:04:05.123456+00'), "
        "('pg2', '[2001:db8::2]:2', 'u2', 'Windows', 'h2', 'bob', '1.1', 'Windows 11', 'offline', NULL, FALSE, "
        "'2024-02-03 04:05:06+00')");
    kalvero_test::PoolThread pool_thread;
    auto pool = PostgresDatabase::create_pool(database.options(), pool_thread.executor());
    ASSERT_TRUE(pool);
    std::shared_ptr<PostgresDatabase> db = std::move(*pool);
    auto rows = run(db->load_servers());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);

    std::vector<std::size_t> progress;
    ASSERT_TRUE(run(preload_servers(db, client_, [&](std::size_t done, std::size_t) { progress.push_back(done); })));
    for (const auto& row : *rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(get("server:" + row.id), json_of(row));
        EXPECT_EQ(get(addr_key(row.addr)), std::nullopt);
    }
    EXPECT_THAT(progress, ElementsAre(2u));
    const std::string text = logs.text();
    const auto loading = text.find("info kalvero_server::cached_database Loading servers from database...\n");
    const auto saving = text.find("info kalvero_server::cached_database Saving 2 servers to cache\n");
    const auto done = text.find("info kalvero_server::cached_database Cache updated\n");
    ASSERT_NE(loading, std::string::npos);
    ASSERT_NE(saving, std::string::npos);
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(loading, saving);
    EXPECT_LT(saving, done);
}

// Another instance writes the record of a peer after this one has read it
// and before it writes its change back: the later write must not undo the
// other, and a change that still applies is made to the newer record.
TEST_F(CachedStoreTest, ARecordWrittenBetweenTheReadAndTheWriteBackIsNotUndone) {
    auto keyed_with = [](ServerState s, std::string key, bool certificate) {
        s.secret = std::move(key);
        s.has_certifiate = certificate;
        return s;
    };
    ServerState moved = sample_peer("s", "192.0.2.81:1");  // the new connection's registration
    moved.free_tier = true;
    ServerState keyed = sample_peer("k", "192.0.2.83:1");
    keyed.free_tier = true;
    ServerState left = sample_peer("p", "192.0.2.84:1");  // as its last connection left it
    left.status = "offline";
    ServerState unknown = sample_peer("u", "192.0.2.86:1");

    struct Case {
        const char* name;
        std::optional<ServerState> cached;  // the record in Redis first (none: in the store only)
        std::optional<ServerState> row;     // the store's row
        ServerState written;                // what the other instance writes meanwhile
        std::function<DbResult<void>()> operation;
        ServerState after;  // the record in the end
        bool queued;
    } cases[] = {
        {"the end of an old connection, then a new registration", sample_peer("s", "192.0.2.80:1"), std::nullopt,
         moved, [&] { return cache_->set_status(socket_addr("192.0.2.80:1"), "offline"); }, moved, false},
        {"the same, with the record filled from the store", std::nullopt, sample_peer("s", "192.0.2.80:1"), moved,
         [&] { return cache_->set_status(socket_addr("192.0.2.80:1"), "offline"); }, moved, false},
        {"a new master key, then a new registration", sample_peer("k", "192.0.2.82:1"), std::nullopt, keyed,
         [&] { return cache_->set_master_key("k", "key-k", "cert"); }, keyed_with(keyed, "key-k", true), false},
        {"a registration, then a new master key", keyed_with(left, "old-key", false), std::nullopt,
         keyed_with(left, "new-key", true), [&] { return cache_->update_server(sample_peer("p", "192.0.2.85:1")); },
         keyed_with(sample_peer("p", "192.0.2.85:1"), "new-key", true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw({"FLUSHDB"});
        const ServerState& first = c.cached ? *c.cached : *c.row;
        raw({"SET", addr_key(first.addr), first.id});
        if (c.cached) raw({"SET", "server:" + c.cached->id, json_of(*c.cached)});
        if (c.row) store_->put_row(*c.row);

        auto done = with_change_before_first_write({"SET", "server:" + c.written.id, json_of(c.written)},
                                                   c.operation());
        ASSERT_TRUE(done) << done.error().text_with_causes();
        EXPECT_EQ(get("server:" + c.written.id), json_of(c.after));
        EXPECT_EQ(!queued().empty(), c.queued);
    }

    // A lookup of an id nobody knew, then its first registration: the
    // marker of the lookup does not replace the record.
    raw({"FLUSHDB"});
    auto looked_up = with_change_before_first_write({"SET", "server:u", json_of(unknown)}, cache_->get_server("u"));
    ASSERT_TRUE(looked_up);
    EXPECT_EQ(get("server:u"), json_of(unknown));
}

// Ids may hold ':' and '%': each has keys of its own, which the status
// updater finds too, and the keys of ids without them are as they were.
TEST_F(CachedStoreTest, IdsHoldingTheSeparatorHaveKeysOfTheirOwn) {
    const char* ids[] = {"a:b", "a%3Ab", "a", "a:"};
    for (const char* id : ids) ASSERT_TRUE(run(cache_->update_server(sample_peer(id, "192.0.2.90:1"))));
    EXPECT_THAT(raw({"KEYS", "server:*"}).as_string_list().value(),
                testing::UnorderedElementsAre("server:a:b", "server:a%3Ab", "server:a", "server:a:"));
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        auto back = run(cache_->get_server(id));
        ASSERT_TRUE(back && *back);
        EXPECT_EQ((*back)->id, id);
    }
    EXPECT_EQ(store_->log().update_server.size(), 4u);

    const FlushOutcome flushed = run(flush_server_updates(store_, client_, 10));
    EXPECT_EQ(flushed.written, 4u);
    EXPECT_THAT(queued(), IsEmpty());
}

}  // namespace
