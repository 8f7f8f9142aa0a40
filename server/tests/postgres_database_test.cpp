/*
 * Runs PostgresDatabase against a real PostgreSQL server: loading the server table, reading
 * settings and queueing a job. A test writes its rows through the blocking session of its
 * TestDatabase, then calls the store, whose pool works on the thread of PoolThread, while
 * run_caller drives the calling coroutine on a loop of its own and blocks until it is done. Rows
 * are committed before the store is called, so its own connections see them. The database belongs
 * to one test, which may therefore change the schema freely.
 */
#include "pg_test_db.h"
#include "store/postgres_database.h"
#include "base/socket_addr.h"
#include "test_util.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kalvero_server {
namespace {

using kalvero_test::PoolThread;
using kalvero_test::run_caller;
using kalvero_test::TestDatabase;

#define REQUIRE_TEST_SERVERS() \
    if (!kalvero_test::have_test_servers()) GTEST_SKIP() << "scripts/services env not loaded"

class PostgresDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and gtest then does not run the test body, so the bodies
        // can use db_ without asking whether it is set.
        if (!kalvero_test::have_test_servers()) GTEST_SKIP() << "scripts/services env not loaded";
        db_.emplace(*kalvero_test::env("POSTGRES_PORT"));
    }

    // Each call makes a new store with a pool and a cache of its own, so a second store reads the
    // table even while the first still answers from its cache. A cache_ttl of 0 turns the caching
    // off.
    std::unique_ptr<PostgresDatabase> store(std::uint64_t cache_ttl = 300) {
        Options options = db_->options();
        options.cache_ttl = cache_ttl;
        auto s = PostgresDatabase::create_pool(options, thread_.executor());
        EXPECT_TRUE(s) << s.error().text_with_causes();
        return std::move(*s);
    }

    // base64 of python3's pickle of the Python expression `value` (which
    // goes inside single quotes of the shell: strings in double quotes).
    static std::string pickled(const std::string& value, int protocol = 4) {
        auto r = kalvero_test::run_command("/usr/bin/python3 -c 'import base64, pickle; print(base64.b64encode("
                                           "pickle.dumps(" + value + ", protocol=" + std::to_string(protocol) +
                                           ")).decode())'");
        // print ends its line with a newline, which has to go before the text is stored: the
        // strict base64 decoder refuses it.
        EXPECT_EQ(r.status, 0);
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    // Nothing is escaped. That is enough for base64, whose alphabet has no quote, but not for
    // arbitrary text.
    static std::string literal(const std::string& text) { return fmt::format("'{}'", text); }

    // The value is an SQL expression and not plain text, so that a test can store NULL or let the
    // server compute the bytes; plain text must go through literal() first. Setting a key again
    // replaces its row.
    void set_option(const std::string& key, const std::string& value_sql) {
        db_->exec(fmt::format("INSERT INTO constance_config (key, value) VALUES ('{}', {}) "
                              "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value", key, value_sql));
    }

    // Members go in reverse order: the database is dropped first, the thread ends last. The stores
    // are locals of the test bodies and go before both, so the executor they were given outlives
    // them.
    PoolThread thread_;
    std::optional<TestDatabase> db_;
};

constexpr const char* full_row =
    "INSERT INTO peers_server (server_id, addr, uuid, platform, hostname, username, version, uname, secret, "
    "certificate, relay_id, domain, status, utc_offset, free_tier, created, updated) VALUES "
    "('full', '[2001:db8::1]:40123', 'u-1', 'Linux', 'host', 'user', '1.2.3', 'uname -a', 's3cret', 'CERT', "
    "'relay-1', 'example.org', 'online', -60, false, '2024-05-06 07:08:09.123456+00', "
    "'2024-05-07 00:00:00+00')";
constexpr const char* null_row =
    "INSERT INTO peers_server (server_id, addr, status, free_tier, created) VALUES "
    "('bare', '192.0.2.7:1', 'offline', true, '1999-12-31 23:59:59.5+00')";

TEST_F(PostgresDatabaseTest, LoadServersMapsEveryColumn) {
    db_->exec(full_row);
    db_->exec(null_row);
    db_->exec("INSERT INTO peers_server (server_id, addr, status, free_tier, created, certificate) VALUES "
              "('empty-cert', '10.0.0.1:2', 'online', true, NOW(), '')");
    // The temporary store lives until the end of this statement, and run_caller returns only when
    // the load has completed, so the coroutine does not outlive its store.
    auto servers = run_caller(store()->load_servers());
    ASSERT_TRUE(servers) << servers.error().text_with_causes();
    ASSERT_EQ(servers->size(), 3u);
    std::map<std::string, ServerState> by_id;
    // Looking rows up by id keeps the test free of the order in which the table returns them.
    for (auto& s : *servers) by_id[s.id] = s;

    const ServerState& full = by_id.at("full");
    EXPECT_EQ(format_socket_addr(full.addr), "[2001:db8::1]:40123");
    EXPECT_EQ(full.uuid, "u-1");
    EXPECT_EQ(full.status, "online");
    EXPECT_EQ(full.platform, "Linux");
    EXPECT_EQ(full.hostname, "host");
    EXPECT_EQ(full.username, "user");
    EXPECT_EQ(full.version, "1.2.3");
    EXPECT_EQ(full.uname, "uname -a");
    EXPECT_EQ(full.secret, "s3cret");
    // The certificate itself is not kept, only whether there is one; a missing and an empty
    // certificate both give false, as the other two rows show.
    EXPECT_TRUE(full.has_certifiate);
    EXPECT_EQ(full.relay, "relay-1");
    EXPECT_EQ(full.domain, "example.org");
    EXPECT_EQ(full.utc_offset, -60);
    EXPECT_FALSE(full.free_tier);
    // Seconds since 1970 in UTC, then nanoseconds: midnight of that day is 1714953600, 07:08:09
    // adds 25689, and .123456 becomes 123456000.
    EXPECT_EQ(full.created, (TimePoint{1714979289, 123456000}));
    EXPECT_EQ(full.updated, (TimePoint{1715040000, 0}));

    const ServerState& bare = by_id.at("bare");
    // Columns that the insert left out come back in two ways: these texts as empty strings, but
    // relay, domain, updated and utc_offset as unset, so that an offset of 0 differs from none.
    EXPECT_EQ(bare.uuid, "");
    EXPECT_EQ(bare.platform, "");
    EXPECT_EQ(bare.hostname, "");
    EXPECT_EQ(bare.username, "");
    EXPECT_EQ(bare.secret, "");
    EXPECT_EQ(bare.version, "");
    EXPECT_EQ(bare.uname, "");
    EXPECT_FALSE(bare.has_certifiate);
    EXPECT_FALSE(bare.relay);
    EXPECT_FALSE(bare.domain);
    EXPECT_FALSE(bare.updated);
    EXPECT_FALSE(bare.utc_offset);
    EXPECT_TRUE(bare.free_tier);
    // PostgreSQL counts microseconds from 2000-01-01, which is 946684800 here, so this time is
    // -500000. The seconds must round down to -1 with half a second added; rounding towards zero
    // would give the wrong second.
    EXPECT_EQ(bare.created, (TimePoint{946684799, 500000000}));  // before PostgreSQL's own epoch

    EXPECT_FALSE(by_id.at("empty-cert").has_certifiate);
}

TEST_F(PostgresDatabaseTest, LoadServersOfAnEmptyTableIsEmpty) {
    // No rows is a success with an empty list, so a caller can tell an empty table from a failed
    // read.
    auto servers = run_caller(store()->load_servers());
    ASSERT_TRUE(servers) << servers.error().text_with_causes();
    EXPECT_TRUE(servers->empty());
}

// The session's time zone must not move a point in time, whether the
// column has a time zone or not (a timestamp without one holds UTC).
TEST_F(PostgresDatabaseTest, TimestampsIgnoreTheSessionTimeZone) {
    // The setting applies to sessions opened from now on, so it must come before the store
    // connects. The zone is 5:45 ahead of UTC, so a time moved by it would be off by 20700
    // seconds.
    db_->exec("ALTER DATABASE " + db_->name() + " SET timezone = 'Asia/Kathmandu'");
    db_->exec(full_row);
    auto store_tz = store();
    auto with_tz = run_caller(store_tz->load_servers());
    ASSERT_TRUE(with_tz) << with_tz.error().text_with_causes();
    // The USING clause spells out UTC because a plain conversion would take the wall clock of the
    // session's zone.
    db_->exec("ALTER TABLE peers_server ALTER created TYPE timestamp USING created AT TIME ZONE 'UTC', "
              "ALTER updated TYPE timestamp USING updated AT TIME ZONE 'UTC'");
    // A new store opens new sessions, which hold no statement prepared for the old column types.
    auto without_tz = run_caller(store()->load_servers());
    ASSERT_TRUE(without_tz) << without_tz.error().text_with_causes();
    for (const auto* servers : {&*with_tz, &*without_tz}) {
        ASSERT_EQ(servers->size(), 1u);
        EXPECT_EQ(servers->front().created, (TimePoint{1714979289, 123456000}));
        EXPECT_EQ(servers->front().updated, (TimePoint{1715040000, 0}));
    }
}

// What breaks the load, and the text it fails with: the first failure in
// the fixed order of the columns.
TEST_F(PostgresDatabaseTest, LoadServersRefusesNullsAndWrongTypes) {
    // Types are checked by their OID and not by whether the value would fit: -60 held as a bigint
    // is refused although it needs no more than 32 bits, and an integer server_id is not turned
    // into text.
    struct Case {
        const char* what;
        const char* change;  // SQL run after inserting the full row
        const char* error;
    } cases[] = {
        {"NULL status", "ALTER TABLE peers_server ALTER status DROP NOT NULL; UPDATE peers_server SET status = NULL",
         "error retrieving column status: unexpected null value"},
        {"NULL created", "ALTER TABLE peers_server ALTER created DROP NOT NULL; UPDATE peers_server SET created = NULL",
         "error retrieving column created: unexpected null value"},
        {"NULL free_tier",
         "ALTER TABLE peers_server ALTER free_tier DROP NOT NULL; UPDATE peers_server SET free_tier = NULL",
         "error retrieving column free_tier: unexpected null value"},
        {"utc_offset as bigint", "ALTER TABLE peers_server ALTER utc_offset TYPE bigint",
         "error retrieving column utc_offset: cannot read a value of type OID 20 as a 32-bit integer"},
        {"free_tier as text", "ALTER TABLE peers_server ALTER free_tier DROP DEFAULT, ALTER free_tier TYPE text",
         "error retrieving column free_tier: cannot read a value of type OID 25 as boolean"},
        {"server_id as integer",
         "UPDATE peers_server SET server_id = '7'; ALTER TABLE peers_server ALTER server_id TYPE integer "
         "USING server_id::integer",
         "error retrieving column server_id: cannot read a value of type OID 23 as text"},
        {"no uuid column", "ALTER TABLE peers_server DROP COLUMN uuid", "error retrieving column uuid: column not found"},
        {"addr without port", "UPDATE peers_server SET addr = '1.2.3.4'", ""},
        // Both fail; status comes first in the order of reading.
        {"first failure wins",
         "ALTER TABLE peers_server ALTER status DROP NOT NULL, ALTER created DROP NOT NULL; "
         "UPDATE peers_server SET status = NULL, created = NULL",
         "error retrieving column status: unexpected null value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The changes alter the table itself and would pile up in a shared database, so each case
        // gets its own. The pool is declared after it and is therefore gone before the database is
        // dropped.
        TestDatabase db(*kalvero_test::env("POSTGRES_PORT"));
        db.exec(full_row);
        // The statements of one string run in order, so the NOT NULL rule is gone before the
        // UPDATE writes the NULL.
        db.exec(c.change);
        auto s = PostgresDatabase::create_pool(db.options(), thread_.executor());
        ASSERT_TRUE(s);
        auto servers = run_caller((*s)->load_servers());
        ASSERT_FALSE(servers);
        // An address without a port is still valid text: the column reads well and the load fails
        // later, so the error must not blame a column.
        if (*c.error) {
            EXPECT_EQ(servers.error().text_with_causes(), c.error);
        } else {
            EXPECT_EQ(servers.error().text_with_causes().find("error retrieving column"), std::string::npos);
        }
    }
}

TEST_F(PostgresDatabaseTest, GetOptionReadsPickledSettings) {
    // The text does not show the type of the setting: the number 2 and the string "2" both read as
    // 2. A pickled None is a value and gives "None", not the default. 2**70 needs integers wider
    // than 64 bits.
    struct Case {
        const char* python;
        int protocol;
        const char* text;
    } cases[] = {
        {"True", 4, "True"},     {"False", 0, "False"}, {"True", 0, "True"},  {"2", 4, "2"},
        {"\"2\"", 4, "2"},         {"None", 2, "None"},   {"2**70", 1, "1180591620717411303424"},
        {"-5", 0, "-5"},         {"\"ünï\"", 3, "ünï"},
    };
    auto s = store();
    for (const auto& c : cases) {
        // The index of the case makes the key, K0, K1 and so on. With one key for all, the cache
        // would answer each later case with the first one's "True".
        const std::string key = fmt::format("K{}", &c - cases);
        set_option(key, literal(pickled(c.python, c.protocol)));
        auto text = run_caller(s->get_option(key, "default"));
        ASSERT_TRUE(text) << c.python << ": " << text.error().text_with_causes();
        EXPECT_EQ(*text, c.text) << c.python << " protocol " << c.protocol;
    }
}

TEST_F(PostgresDatabaseTest, GetOptionDefaultsAreNotCachedValuesAre) {
    auto s = store();
    EXPECT_EQ(run_caller(s->get_option("LATER", "d")).value(), "d");
    // A row whose value is NULL counts as no setting, just like a missing row.
    set_option("NULLED", "NULL");
    EXPECT_EQ(run_caller(s->get_option("NULLED", "d")).value(), "d");
    // A setting that appears is seen at once: the default was not kept.
    set_option("LATER", literal(pickled("\"one\"")));
    EXPECT_EQ(run_caller(s->get_option("LATER", "d")).value(), "one");
    // A changed value is not: the cache answers until the entry expires.
    set_option("LATER", literal(pickled("\"two\"")));
    EXPECT_EQ(run_caller(s->get_option("LATER", "d")).value(), "one");
    // Without a lifetime every call reads the table.
    auto uncached = store(0);
    // This also proves that the table did hold "two" while the first store was answering "one".
    EXPECT_EQ(run_caller(uncached->get_option("LATER", "d")).value(), "two");
    set_option("LATER", literal(pickled("\"three\"")));
    EXPECT_EQ(run_caller(uncached->get_option("LATER", "d")).value(), "three");
}

TEST_F(PostgresDatabaseTest, GetOptionRefusesBadValuesEveryTime) {
    auto s = store();
    set_option("NOT_B64", "'not base64!'");
    set_option("EVIL", literal(pickled("print")));  // a class reference
    // The server decodes the pickle, adds one byte after its stop opcode and encodes it again, so
    // the base64 is valid and the pickle is not. The result is a few bytes long, so encode puts no
    // line break into it, which the decoder would refuse as well.
    set_option("TRAILING", fmt::format("encode(decode('{}', 'base64') || '\\x4e'::bytea, 'base64')", pickled("1")));
    // The second round shows that a failure is not remembered as a value or turned into the
    // default. Only the outer message is compared, so the underlying cause may change its wording.
    for (int round = 0; round < 2; ++round) {
        auto bad = run_caller(s->get_option("NOT_B64", "d"));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "Can't base64 decode");
        for (const char* key : {"EVIL", "TRAILING"}) {
            auto refused = run_caller(s->get_option(key, "d"));
            ASSERT_FALSE(refused) << key;
            EXPECT_EQ(refused.error().message(), "Can't unpickle") << key;
        }
    }
}

TEST_F(PostgresDatabaseTest, AddJobQueuesTheRow) {
    auto s = store();
    // nlohmann makes an object of a list whose items are all pairs starting with a string; {true,
    // "x"} starts with a boolean and becomes an array.
    auto done = run_caller(s->push_event("session_status", "peer-1", nlohmann::json{{"a", 1}, {"b", {true, "x"}}}));
    ASSERT_TRUE(done) << done.error().text_with_causes();
    // The text has no spaces, so the column keeps the JSON as it was sent, where jsonb would print
    // one after each colon. The keys stand in the sorted order of nlohmann's objects.
    EXPECT_EQ(db_->exec("SELECT args::text FROM pgq_job"), R"({"payload":{"a":1,"b":[true,"x"]},"server_id":"peer-1"})");
    // exec returns a single column, so the fields are joined into one text. concat_ws leaves NULLs
    // out, so a missing field would shorten the text and fail the comparison.
    EXPECT_EQ(db_->exec("SELECT concat_ws(',', queue, status, task, priority, created_at = execute_at, "
                        "created_at > NOW() - interval '1 hour') FROM pgq_job"),
              "execute,pending,session_status,0,t,t");
}

}  // namespace
}  // namespace kalvero_server
