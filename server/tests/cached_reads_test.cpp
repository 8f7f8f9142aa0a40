// The read-through caches against the shared Redis, with a recording store
// behind them: the keys and values written, the commands sent (as MONITOR
// shows them), what reaches the store, and the error texts.
#include "store/cached_reads.h"

#include "redis_store_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kalvero_server;
using kalvero_test::BackingStoreRecorder;
using kalvero_test::RedisStoreTest;
using testing::HasSubstr;
namespace asio = boost::asio;

namespace {

// These overloads give the answers one textual form, so a single table column can hold the
// expected result of calls whose types differ. Pass values of the exact type: a bare string
// literal would convert to bool rather than to std::string and come out as "true".
std::string render(const std::string& v) { return v; }
std::string render(bool v) { return v ? "true" : "false"; }
// An absent value becomes "none", which keeps it apart from user 0, rendered as "0".
std::string render(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "none"; }
// The parts are joined in the set's own order. The cached `["x.y","a.b","x.y"]` comes out as
// "a.b,x.y", sorted and without the duplicate, and an empty set comes out as the empty string.
std::string render(const PermissionSet& v) { return fmt::format("{}", fmt::join(v, ",")); }
std::string render(const std::vector<Relay>& v) { return serialize_relays(v); }
std::string render(const std::optional<geolocate::GeoLocation>& v) { return v ? geolocate::to_string(*v) : "none"; }

// The in_place_value tag selects the value side of the result explicitly, so the text cannot be
// taken for an error.
Result<std::string> ok(std::string text) { return Result<std::string>(boost::system::in_place_value, std::move(text)); }

// Turns a result of a renderable type into a text result. An error is handed over as it is, with
// its message and causes, because the tests below inspect both.
template <class T>
Result<std::string> rendered(const Result<T>& r) {
    if (!r) return r.error();
    return ok(render(*r));
}

// An IPv4 socket address as one part of a key of several: its ':' escaped.
std::string addr_part(const SocketAddr& addr) {
    return fmt::format("{}%3A{}", addr.address().to_string(), addr.port());
}

// What one read-through call sees of the test.
struct Ctx {
    // The operations take this struct by value, so the coroutine frame holds its own shared
    // pointers and strings and does not depend on the caller's copy.
    std::shared_ptr<RedisClient> redis;
    std::shared_ptr<BackingStoreRecorder> db;
    // Seconds, as sent in SETEX. 0 is the special value that bypasses Redis altogether.
    std::uint64_t ttl = 300;
    std::string p;  // this run's prefix
    SocketAddr addr;
};

// One adapter per read-through, all with the same signature, so that the table can hold them as
// plain function pointers. The names passed on start with the run's prefix wherever the call takes
// a free-form name.
asio::awaitable<Result<std::string>> option_op(Ctx c) {
    co_return rendered(co_await cached_get_option(c.redis, c.db, c.ttl, c.p + "name", "fallback"));
}
asio::awaitable<Result<std::string>> server_perms_op(Ctx c) {
    co_return rendered(co_await cached_get_permissions_for_server(c.redis, c.db, c.ttl, c.p + "peer"));
}
asio::awaitable<Result<std::string>> token_perms_op(Ctx c) {
    co_return rendered(co_await cached_get_permissions_for_token(c.redis, c.db, c.ttl, c.p + "tok"));
}
asio::awaitable<Result<std::string>> user_token_op(Ctx c) {
    co_return rendered(co_await cached_get_user_for_token(c.redis, c.db, c.ttl, c.p + "tok"));
}
// The token holds a ':' on purpose: the key must show it as t%3Ak, while the store must still
// receive t:k.
asio::awaitable<Result<std::string>> can_connect_op(Ctx c) {
    co_return rendered(co_await cached_can_connect(c.redis, c.db, c.ttl, c.p + "from", c.p + "to", "t:k"));
}
asio::awaitable<Result<std::string>> group_op(Ctx c) {
    co_return rendered(co_await cached_can_connect_to_group(c.redis, c.db, c.ttl, c.p + "srv", 7, c.p + "cli"));
}
asio::awaitable<Result<std::string>> allow_connect_op(Ctx c) {
    co_return rendered(co_await cached_is_allow_connect(c.redis, c.db, c.ttl, c.p + "uuid", c.addr, "user", "host"));
}
// The key of this call is made of the address alone and carries no prefix, so only a different
// address or port gives a different key.
asio::awaitable<Result<std::string>> location_op(Ctx c) {
    co_return rendered(co_await cached_get_server_location(c.redis, c.db, c.ttl, c.addr));
}
// This call has no argument to vary, so its key cannot be made private to a run. It is therefore
// used only with an unreachable Redis; the test of the real key calls the function directly.
asio::awaitable<Result<std::string>> relays_op(Ctx c) {
    co_return rendered(co_await cached_get_relays(c.redis, c.db, c.ttl));
}

// One row describes the whole contract of one read-through: its key, its store call, the exact
// JSON it writes and the JSON it accepts. The tests walk all rows, so a new read-through gets the
// miss, hit, empty, error and zero-ttl checks by adding a row. The expected answers must agree
// with what a fresh BackingStoreRecorder returns.
struct ReadThrough {
    const char* name;
    asio::awaitable<Result<std::string>> (*call)(Ctx);
    // A function rather than a string, because prefix and port change from row to row and the key
    // has to be built from the current context.
    std::string (*key)(const Ctx&);
    std::string (*store_call)(const Ctx&);  // what reaches the store on a miss
    // Compared as text with the SETEX argument, so spacing and member order count.
    const char* stored;                     // the value written for the store's usual answer
    const char* answer;                     // that answer, rendered
    // An empty answer still has a JSON form, such as null, [], false or an empty JSON string. That
    // is what lets a cached "nothing" be told from a key that does not exist.
    const char* empty_stored;               // the value written for an empty answer
    // Need not be in the form the code itself writes: some rows add surrounding whitespace, a
    // duplicate permission or a negative user id to show what the decoder accepts.
    const char* hit_value;                  // a value found in the cache ...
    const char* hit_answer;                 // ... and the answer it gives
    // It must parse as JSON and fail only on its type, for example 1 where a bool is expected or
    // 1.5 where a user id is. Malformed text is tested separately.
    const char* wrong_shape;                // JSON that is not of the operation's type
    // Appended directly to "Redis get cached call" or "Redis set cached call", so it starts with
    // its own separator: a newline in the two bool rows, a space in the others. The can_connect
    // row names get_permissions here.
    const char* call_text;                  // separator and call of the error texts
};

// The exact text expected in the cache for the recorder's usual location. Reordering its members
// would break the comparison even though the JSON would mean the same.
const char* const location_json =
    R"({"lat":52.52,"lon":13.4,"city":"Berlin","region":"Berlin","country":"Germany","country_iso":"DE"})";

// Every read-through except "relays", whose one key is the installation's
// and has a test of its own.
const ReadThrough read_throughs[] = {
    {"get_option", option_op, [](const Ctx& c) { return "option:" + c.p + "name"; },
     [](const Ctx& c) { return "get_option(" + c.p + "name, fallback)"; }, R"("stored-option")", "stored-option",
     R"("")", R"( "from cache" )", "from cache", "5", " get_option(name, default)"},
    {"get_permissions_for_server", server_perms_op, [](const Ctx& c) { return "server-perms:" + c.p + "peer"; },
     [](const Ctx& c) { return "get_permissions_for_server(" + c.p + "peer)"; },
     R"(["auth.view_peer","peers.connect"])", "auth.view_peer,peers.connect", "[]", R"(["x.y","a.b","x.y"])",
     "a.b,x.y", "[1]", " get_permissions_for_server(id)"},
    {"get_permissions_for_token", token_perms_op, [](const Ctx& c) { return "token-perms:" + c.p + "tok"; },
     [](const Ctx& c) { return "get_permissions_for_token(" + c.p + "tok)"; },
     R"(["auth.view_peer","peers.connect"])", "auth.view_peer,peers.connect", "[]", "[]", "", R"({"a":"b"})",
     " get_permissions_for_token(token)"},
    {"get_user_for_token", user_token_op, [](const Ctx& c) { return "user-token:" + c.p + "tok"; },
     [](const Ctx& c) { return "get_user_for_token(" + c.p + "tok)"; }, "42", "42", "null", "-7", "-7", "1.5",
     " get_user_for_token(token)"},
    {"can_connect", can_connect_op,
     [](const Ctx& c) { return "token-from-to-perms:" + c.p + "from:" + c.p + "to:t%3Ak"; },
     [](const Ctx& c) { return "can_connect(" + c.p + "from, " + c.p + "to, t:k)"; },
     R"(["auth.view_peer","peers.connect"])", "auth.view_peer,peers.connect", "[]", R"(["only.one"])", "only.one",
     R"("auth.view_peer")", " get_permissions(from_id, to_id, token)"},
    {"can_connect_to_group", group_op,
     [](const Ctx& c) { return "can-connect-to-group:" + c.p + "srv:7:" + c.p + "cli"; },
     [](const Ctx& c) { return "can_connect_to_group(" + c.p + "srv, 7, " + c.p + "cli)"; }, "true", "true", "false",
     "false", "false", "1", "\ncan_connect_to_group(server_id, user_id, client_id)"},
    {"is_allow_connect", allow_connect_op,
     [](const Ctx& c) { return "allow-connect:" + c.p + "uuid:" + addr_part(c.addr) + ":user:host"; },
     [](const Ctx& c) { return "is_allow_connect(" + c.p + "uuid, " + format_socket_addr(c.addr) + ", user, host)"; },
     "true", "true", "false", "\ttrue\n", "true", R"("true")", "\nis_allow_connect(uuid, addr, username, hostname)"},
    {"get_server_location", location_op, [](const Ctx& c) { return "location:" + format_socket_addr(c.addr); },
     [](const Ctx& c) { return "get_server_location(" + format_socket_addr(c.addr) + ")"; }, location_json,
     "GeoLocation { lat: 52.52, lon: 13.4, city: \"Berlin\", region: \"Berlin\", country: \"Germany\", "
     "country_iso: \"DE\" }",
     "null", "null", "none", R"({"lat":1})", " get_server_location(addr)"},
};

// Drives the table. The rows of a test share one Redis, one recorder slot and one address, so
// next_row() has to run before a row builds its key, sets up the recorder or plants a value.
class ReadThroughTest : public RedisStoreTest {
protected:
    // The call's answer rendered, so that calls of several types share a table.
    template <class T>
    static asio::awaitable<Result<std::string>> call_rendered(asio::awaitable<Result<T>> call) {
        // An asio awaitable can only be moved and is awaited as an rvalue, hence the move out of
        // the parameter.
        co_return rendered(co_await std::move(call));
    }
    // A snapshot: it copies the current recorder, prefix and address. A context taken before
    // next_row() keeps pointing at the previous recorder and names.
    Ctx ctx(std::uint64_t ttl = 300) { return Ctx{redis, db, ttl, prefix, addr}; }
    // A fresh store and fresh names for the next row.
    void next_row() {
        // A new recorder has an empty log and default answers, and no failure set. Anything a test
        // changes in it has to be changed after this call.
        db = std::make_shared<BackingStoreRecorder>();
        // The prefix grows by one letter per row: P, then Pr, then Prr. Names from an earlier row
        // are therefore not met again.
        prefix += "r";
        // Needed for the location key, which holds no prefix. The sum is an int, hence the cast;
        // 65535 would wrap to 0.
        addr.port(static_cast<std::uint16_t>(addr.port() + 1));
    }
};

// Checks the whole miss path in order: GET, one store call, then a SETEX that writes value and
// expiry in a single command, so the key never exists without an expiry.
TEST_F(ReadThroughTest, MissAsksTheStoreOnceAndCachesItsAnswerForTheTtl) {
    for (const auto& row : read_throughs) {
        SCOPED_TRACE(row.name);
        next_row();
        const std::string key = row.key(ctx());
        auto [answer, commands] = watched(row.call(ctx()));
        // An ASSERT, because the next line reads the value and there is none when the call failed.
        ASSERT_TRUE(answer) << answer.error().text_with_causes();
        EXPECT_EQ(*answer, row.answer);
        // The full command list is compared, so an extra round trip such as a separate EXPIRE or a
        // second GET fails the test too.
        EXPECT_EQ(commands, (std::vector<RedisCommand>{{"GET", key}, {"SETEX", key, "300", row.stored}}));
        // The store sees the raw arguments. For can_connect the key ends in t%3Ak, but the logged
        // call still says t:k.
        EXPECT_EQ(db->log(), std::vector<std::string>{row.store_call(ctx())});
        EXPECT_EQ(get(key), row.stored);
        const auto ttl = ttl_of(key);
        // A range, since a second may tick away between the write and this query. A key without
        // expiry reports -1 and fails the first check.
        EXPECT_GT(ttl, 0);
        EXPECT_LE(ttl, 300);
    }
}

TEST_F(ReadThroughTest, HitIsTheCachedValueAndNeitherAsksTheStoreNorRenewsTheKey) {
    for (const auto& row : read_throughs) {
        SCOPED_TRACE(row.name);
        next_row();
        const std::string key = row.key(ctx());
        // Planted without an expiry, so that a call that renewed the key would show up as a
        // positive time to live below.
        ASSERT_TRUE(command({"SET", key, row.hit_value}));
        auto [answer, commands] = watched(row.call(ctx()));
        ASSERT_TRUE(answer) << answer.error().text_with_causes();
        EXPECT_EQ(*answer, row.hit_answer);
        EXPECT_EQ(commands, (std::vector<RedisCommand>{{"GET", key}}));
        // This and the command list are the real proof for is_allow_connect, whose cached answer
        // and usual store answer are both "true".
        EXPECT_TRUE(db->log().empty());
        EXPECT_EQ(ttl_of(key), -1);  // still without expiry: a hit sets none
    }
}

// Guards against treating an empty answer as a miss: if "no user" or "no permissions" were not
// cached, every such call would go through to the store.
TEST_F(ReadThroughTest, EmptyAnswersAreCachedAndServedFromTheCache) {
    for (const auto& row : read_throughs) {
        SCOPED_TRACE(row.name);
        next_row();
        // All answer fields are emptied whichever row is running, since the loop does not know
        // which of them the row's call reads.
        db->option.clear();
        db->permissions.clear();
        db->user.reset();
        db->flag = false;
        db->location.reset();
        const std::string key = row.key(ctx());
        auto first = run(row.call(ctx()));
        auto second = run(row.call(ctx()));
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, *second);
        EXPECT_EQ(get(key), row.empty_stored);
        // The log counts both calls together: one entry means the first call asked and the second
        // was served from Redis.
        EXPECT_EQ(db->log().size(), 1u) << "the second answer came from the store, not the cache";
    }
}

TEST_F(ReadThroughTest, UndecodableValueFailsEveryCallAndStaysAsItWas) {
    for (const auto& row : read_throughs) {
        // Three ways to be undecodable: text that does not parse, a valid value followed by more
        // text, and valid JSON of the wrong type. The middle one matters most for the bool rows,
        // where a parser that stopped after the first value would answer true.
        for (const char* value : {"{not json", "true false", row.wrong_shape}) {
            SCOPED_TRACE(std::string(row.name) + " with " + value);
            next_row();
            const std::string key = row.key(ctx());
            ASSERT_TRUE(command({"SET", key, value}));
            // Two calls, because the first must not repair or remove the key. The second finds the
            // same value and fails the same way, without falling back to the store.
            for (int call = 0; call < 2; ++call) {
                auto [answer, commands] = watched(row.call(ctx()));
                ASSERT_FALSE(answer);
                // A decoding error does not mention Redis, which keeps it apart from the "Redis
                // get cached call" text of a failed read.
                EXPECT_THAT(answer.error().message(), testing::Not(HasSubstr("Redis")));
                EXPECT_FALSE(answer.error().message().empty());
                EXPECT_EQ(commands, (std::vector<RedisCommand>{{"GET", key}}));
            }
            EXPECT_TRUE(db->log().empty());
            EXPECT_EQ(get(key), value);
        }
    }
}

TEST_F(ReadThroughTest, StoreErrorIsPassedOnUnchangedAndNothingIsCached) {
    for (const auto& row : read_throughs) {
        SCOPED_TRACE(row.name);
        next_row();
        // Set after next_row(), which would otherwise replace the recorder and lose the failure.
        db->failure = "the database is gone";
        const std::string key = row.key(ctx());
        auto [answer, commands] = watched(row.call(ctx()));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "the database is gone");
        // No causes means the error was not wrapped on its way through the cache layer; a caller
        // sees the same error as when calling the store directly.
        EXPECT_TRUE(answer.error().causes().empty());
        EXPECT_EQ(commands, (std::vector<RedisCommand>{{"GET", key}}));
        // A failure leaves no trace in the cache, so the next call asks the store again.
        EXPECT_EQ(get(key), std::nullopt);
    }
}

TEST_F(ReadThroughTest, FailedSetexFailsTheCallAfterTheStoreAnswered) {
    // A Redis that knows no SETEX: the GET misses, the store answers, and
    // the write is refused.
    kalvero_test::OwnRedis without_setex("rename-command SETEX \"\"");
    // A copy of the fixture's settings with only the port changed, so that this client talks to
    // the private Redis and the fixture's own client is left alone.
    auto config = config_;
    config.port = without_setex.port();
    auto refusing = RedisClient::create(loop_.executor(), config);
    for (const auto& row : read_throughs) {
        SCOPED_TRACE(row.name);
        next_row();
        auto c = ctx();
        c.redis = refusing;
        auto answer = run(row.call(c));
        ASSERT_FALSE(answer);
        // The text says "set" where a failed read says "get", which tells a maintainer at which
        // step the call broke. The get_option row gives "Redis set cached call get_option(name,
        // default)".
        EXPECT_EQ(answer.error().message(), std::string("Redis set cached call") + row.call_text);
        ASSERT_FALSE(answer.error().causes().empty());
        EXPECT_THAT(answer.error().causes().front(), HasSubstr("unknown command"));
        // The store did answer, exactly once, but its answer is not returned: a refused write
        // makes the whole call fail.
        EXPECT_EQ(db->log(), std::vector<std::string>{row.store_call(ctx())});
    }
}

TEST_F(ReadThroughTest, ZeroTtlTurnsTheCacheOff) {
    // Redis refuses an expiry of 0; a time to live of 0 means every call
    // asks the store and Redis is neither read nor written.
    for (const auto& row : read_throughs) {
        SCOPED_TRACE(row.name);
        next_row();
        const std::string key = row.key(ctx());
        // The context's ttl plays no part in the key, so this plants the value exactly where a
        // cached read would look for it.
        ASSERT_TRUE(command({"SET", key, row.hit_value}));  // not to be served
        for (int call = 1; call <= 2; ++call) {
            auto [answer, commands] = watched(row.call(ctx(0)));
            ASSERT_TRUE(answer) << answer.error().text_with_causes();
            EXPECT_EQ(*answer, row.answer);
            EXPECT_TRUE(commands.empty());
            // The log grows with the calls: one entry after the first, two after the second.
            // Neither answer was remembered.
            EXPECT_EQ(db->log().size(), static_cast<std::size_t>(call));
        }
        EXPECT_EQ(get(key), row.hit_value);
        command({"DEL", key});
    }
}

TEST_F(ReadThroughTest, RedisDownFailsWithTheGetTextAndNeverAsksTheStore) {
    const auto down = unreachable();
    // A copy of the table, so that the relays row can be added for this test alone.
    std::vector<ReadThrough> rows(std::begin(read_throughs), std::end(read_throughs));
    // The two null functions and the empty texts are allowed only because this test reads nothing
    // but name, call and call_text. In the other table tests this row would call a null pointer.
    rows.push_back({"get_relays", relays_op, nullptr, nullptr, "", "", "", "", "", "", " get_relays()"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // No next_row() here: nothing is written, so the rows can share names and one recorder
        // whose log must stay empty throughout.
        auto c = ctx();
        c.redis = down;
        auto answer = run(row.call(c));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), std::string("Redis get cached call") + row.call_text);
        EXPECT_FALSE(answer.error().causes().empty());
        // An unreachable cache is an error to the caller, not a miss. The store is not used as a
        // fallback.
        EXPECT_TRUE(db->log().empty());
    }
}

TEST_F(ReadThroughTest, KeysHoldTheArgumentsTheyAreMadeOf) {
    // The default is not part of the key: the second caller gets the first
    // caller's answer.
    auto first = run(cached_get_option(redis, db, 300, prefix + "opt", "one"));
    auto second = run(cached_get_option(redis, db, 300, prefix + "opt", "two"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second, "stored-option");
    // Only the first default, "one", reached the store. A stored option hides later defaults until
    // the key expires.
    EXPECT_EQ(db->log(), std::vector<std::string>{"get_option(" + prefix + "opt, one)"});

    // No user and user 0 are one key.
    db = std::make_shared<BackingStoreRecorder>();
    auto none = watched(cached_can_connect_to_group(redis, db, 300, prefix + "s", std::nullopt, prefix + "c"));
    auto zero = run(cached_can_connect_to_group(redis, db, 300, prefix + "s", 0, prefix + "c"));
    ASSERT_TRUE(none.first && zero);
    // A missing user is written as 0 in the key, so the call for user 0 that follows is a hit and
    // the log holds a single entry.
    EXPECT_EQ(none.second.front(), (RedisCommand{"GET", "can-connect-to-group:" + prefix + "s:0:" + prefix + "c"}));
    EXPECT_EQ(db->log().size(), 1u);

    // Each of these pairs differs in one argument and must not share a key.
    db = std::make_shared<BackingStoreRecorder>();
    SocketAddr other_port(addr.address(), static_cast<std::uint16_t>(addr.port() + 1));
    ASSERT_TRUE(run(cached_is_allow_connect(redis, db, 300, prefix + "u", addr, "n", "h")));
    ASSERT_TRUE(run(cached_is_allow_connect(redis, db, 300, prefix + "u", other_port, "n", "h")));
    ASSERT_TRUE(run(cached_can_connect(redis, db, 300, prefix + "f", prefix + "t1", "tok")));
    ASSERT_TRUE(run(cached_can_connect(redis, db, 300, prefix + "f", prefix + "t2", "tok")));
    // Four calls, four store entries. Had either pair shared a key, its second call would have
    // been a hit and the count lower.
    EXPECT_EQ(db->log().size(), 4u);

    // IPv6 addresses are bracketed, with a scope id when they have one.
    const std::string group = fmt::format("{:x}", addr.port());
    auto v6 = boost::asio::ip::make_address_v6("fe80::1:" + group);
    // Scope 3 appears as "%3" inside the brackets. That '%' is not an escape: a location key has
    // one argument, which is written as formatted.
    v6.scope_id(3);
    const SocketAddr scoped(v6, 5000);
    auto located = watched(cached_get_server_location(redis, db, 300, scoped));
    ASSERT_TRUE(located.first);
    EXPECT_EQ(located.second.front(),
              (RedisCommand{"GET", "location:[fe80::1:" + group + "%3]:5000"}));
    // Element 1 of the recorded GET is the key itself.
    command({"DEL", located.second.front()[1]});
}

// Pairs of calls whose arguments, joined by ':' as they are, would spell
// one key, so that the second caller would be answered what the store said
// to the first: a peer on the deny list allowed in by a uuid and host name
// that spell an allowed peer's address, an id "A:B" reading the rights of A
// toward "B:C", and so on. Each part is escaped, and the second call of each
// pair reaches the store and gets its own answer.
TEST_F(ReadThroughTest, ArgumentsHoldingTheSeparatorNeverSpellAnotherCallsKey) {
    using Call = std::function<asio::awaitable<Result<std::string>>()>;
    // Fixed addresses instead of the fixture's, because the uuid and host name of the third pair
    // have to spell them out. The prefix in the first part still keeps these keys private to the
    // run.
    const SocketAddr allowed(boost::asio::ip::make_address("10.0.0.1"), 5000);
    const SocketAddr denied(boost::asio::ip::make_address("10.0.0.66"), 7000);
    const std::string p = prefix;
    // Returns a function that makes the call, not the call itself, so the loop can change the
    // store's answers between the two halves of a pair. The strings are captured by copy, but db
    // is read through this at call time and so is the recorder the loop has just put in place.
    auto rights = [&](std::string from, std::string to) -> Call {
        return [=, this] { return call_rendered(cached_can_connect(redis, db, 300, from, to, "tok")); };
    };
    auto allow = [&](std::string uuid, SocketAddr at, std::string hostname) -> Call {
        return [=, this] {
            return call_rendered(cached_is_allow_connect(redis, db, 300, uuid, at, "alice", hostname));
        };
    };
    // The user is left out and therefore becomes 0 in the key, the part that the client id "0:c"
    // and the server id "s:0" try to imitate.
    auto group = [&](std::string server, std::string client) -> Call {
        return [=, this] {
            return call_rendered(cached_can_connect_to_group(redis, db, 300, server, std::nullopt, client));
        };
    };
    // Joined plainly, from "A" to "B:C" and from "A:B" to "C" both give A:B:C; escaped they give
    // A:B%3AC and A%3AB:C. The second pair shows why '%' must be escaped too: the id A:B becomes
    // A%3AB, so an id that literally reads A%3AB has to become A%253AB.
    struct Pair {
        const char* name;
        Call first, second;
        std::string first_key, second_key;
        const char* first_answer;  // the second's is the empty set or false
    } pairs[] = {
        {"an id holding ':' asks for a peer", rights(p + "A", "B:C"), rights(p + "A:B", "C"),
         "token-from-to-perms:" + p + "A:B%3AC:tok", "token-from-to-perms:" + p + "A%3AB:C:tok",
         "account.can_login_by_master_key"},
        {"a '%' that spells an escape", rights(p + "A:B", "C"), rights(p + "A%3AB", "C"),
         "token-from-to-perms:" + p + "A%3AB:C:tok", "token-from-to-perms:" + p + "A%253AB:C:tok",
         "account.can_login_by_master_key"},
        {"a uuid and host name that spell another address", allow(p + "x", allowed, "10.0.0.66:7000:alice:h"),
         allow(p + "x:10.0.0.1:5000:alice", denied, "h"),
         "allow-connect:" + p + "x:10.0.0.1%3A5000:alice:10.0.0.66%3A7000%3Aalice%3Ah",
         "allow-connect:" + p + "x%3A10.0.0.1%3A5000%3Aalice:10.0.0.66%3A7000:alice:h", "true"},
        {"ids that spell the user part", group(p + "s", "0:c"), group(p + "s:0", "c"),
         "can-connect-to-group:" + p + "s:0:0%3Ac", "can-connect-to-group:" + p + "s%3A0:0:c", "true"},
    };
    for (auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        db = std::make_shared<BackingStoreRecorder>();
        // The first caller is given the generous answer. Both fields are set because a pair may
        // ask for permissions or for a bool.
        db->permissions = {"account.can_login_by_master_key"};
        db->flag = true;
        auto [first, first_commands] = watched(pair.first());
        ASSERT_TRUE(first) << first.error().text_with_causes();
        EXPECT_EQ(*first, pair.first_answer);

        // Now the store refuses. A second call that shared the first one's key would still return
        // the permission or "true", which is exactly what the next check would catch.
        db->permissions = {};
        db->flag = false;
        auto [second, second_commands] = watched(pair.second());
        ASSERT_TRUE(second) << second.error().text_with_causes();
        // The kind of pair is recognised by its first answer: "true" means a bool call, so "false"
        // is expected; otherwise the empty permission set renders as an empty string.
        EXPECT_EQ(*second, std::string(pair.first_answer) == "true" ? "false" : "");
        EXPECT_EQ(db->log().size(), 2u);
        // front() on an empty list is undefined, so the lists are checked before the keys are
        // compared.
        ASSERT_FALSE(first_commands.empty());
        ASSERT_FALSE(second_commands.empty());
        EXPECT_EQ(first_commands.front(), (RedisCommand{"GET", pair.first_key}));
        EXPECT_EQ(second_commands.front(), (RedisCommand{"GET", pair.second_key}));
        command({"DEL", pair.first_key, pair.second_key});
    }
}

// The key carries no prefix, so the test deletes whatever the Redis it runs against holds under
// "relays", both before its first call and near its end.
TEST_F(ReadThroughTest, RelaysAreOneKeyForTheWholeInstallation) {
    // The only test that touches the fixed key.
    ASSERT_TRUE(command({"DEL", "relays"}));
    auto [missed, miss_commands] = watched(cached_get_relays(redis, db, 300));
    ASSERT_TRUE(missed) << missed.error().text_with_causes();
    EXPECT_EQ(*missed, db->relays);
    // Also fixes the cached format: host, lat, lon in this order, with the relays in the store's
    // order.
    const std::string stored =
        R"([{"host":"relay-a.example","lat":55.75,"lon":37.62},{"host":"relay-b.example","lat":-33.5,"lon":151.25}])";
    EXPECT_EQ(miss_commands,
              (std::vector<RedisCommand>{{"GET", "relays"}, {"SETEX", "relays", "300", stored}}));

    db->relays.push_back({"relay-c.example", 0, 0});  // enabled later: unseen until the key expires
    auto [hit, hit_commands] = watched(cached_get_relays(redis, db, 300));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->size(), 2u);
    EXPECT_EQ(hit_commands, (std::vector<RedisCommand>{{"GET", "relays"}}));
    EXPECT_EQ(db->log(), std::vector<std::string>{"get_relays()"});

    // A relay without coordinates is valid JSON but not a relay, so the call fails instead of
    // returning a partial list.
    ASSERT_TRUE(command({"SET", "relays", R"([{"host":"x"}])"}));
    EXPECT_FALSE(run(cached_get_relays(redis, db, 300)));
    ASSERT_TRUE(command({"DEL", "relays"}));
    // No cache: straight from the store, nothing written.
    auto uncached = run(cached_get_relays(redis, db, 0));
    ASSERT_TRUE(uncached);
    // Three, because the recorder still holds the relay added above: the answer came from the
    // store and not from the two cached earlier.
    EXPECT_EQ(uncached->size(), 3u);
    EXPECT_EQ(get("relays"), std::nullopt);
}

// The operations below never touch Redis; `db` plays both the caching store
// (get_server, set_status) and the PostgreSQL store behind it.

ServerState peer(const std::string& id, const std::string& status) {
    // The remaining fields keep their defaults, so the tests using this depend on id and status
    // only.
    ServerState s = ServerState::make_default();
    s.id = id;
    s.status = status;
    return s;
}

// Lookups are made one at a time in request order, duplicating nothing and stopping for nothing:
// "b" is unknown and "e" fails, yet "a" and "d" are still asked for.
TEST(CachedStatuses, KnownPeersInRequestOrderAndLookupFailuresLeftOut) {
    kalvero_test::Loop loop;
    auto db = std::make_shared<BackingStoreRecorder>();
    // "Online" with a capital is there to show that only the exact text "online" counts; peer d is
    // reported as offline.
    db->servers = {{"a", peer("a", "online")}, {"c", peer("c", "offline")}, {"d", peer("d", "Online")}};
    db->failing_servers = {"e"};
    auto statuses = loop.run(cached_get_statuses(db, {"c", "b", "e", "a", "d"}));
    ASSERT_TRUE(statuses);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& s : *statuses) got.emplace_back(s.id(), s.online());
    // Request order, not the order of the map above. The caller cannot tell an unknown peer from a
    // failed lookup, since both are just missing.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"c", false}, {"a", true}, {"d", false}}));
    EXPECT_EQ(db->log(), (std::vector<std::string>{"get_server(c)", "get_server(b)", "get_server(e)",
                                                   "get_server(a)", "get_server(d)"}));

    auto none = loop.run(cached_get_statuses(db, {}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Still the five lookups from before: an empty request succeeds without touching the store.
    EXPECT_EQ(db->log().size(), 5u);
}

// The address is parsed before either store is called, then the status is set, then the
// connections are closed. If closing fails, the peer stays marked offline: no second set_status
// call puts the old status back.
TEST(CachedCloseConnections, MarksThePeerOfflineFirstAndStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        const char* addr;
        // An empty optional here means that the store accepts the call.
        std::optional<std::string> cached_failure;  // of set_status
        std::optional<std::string> db_failure;      // of close_connections
        std::vector<std::string> cached_calls;
        std::vector<std::string> db_calls;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"ipv4", "10.1.2.3:5000", {}, {}, {"set_status(10.1.2.3:5000, offline)"}, {"close_connections(10.1.2.3:5000)"}, {}},
        {"ipv6 with scope", "[fe80::1%2]:21116", {}, {}, {"set_status([fe80::1%2]:21116, offline)"},
         {"close_connections([fe80::1%2]:21116)"}, {}},
        {"not an address", "10.1.2.3", {}, {}, {}, {}, "invalid socket address syntax"},
        {"empty", "", {}, {}, {}, {}, "invalid socket address syntax"},
        {"status refused", "10.1.2.3:5000", "status refused", {}, {"set_status(10.1.2.3:5000, offline)"}, {},
         "status refused"},
        {"close refused", "10.1.2.3:5000", {}, "close refused", {"set_status(10.1.2.3:5000, offline)"},
         {"close_connections(10.1.2.3:5000)"}, "close refused"},
    };
    kalvero_test::Loop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two recorders, so that the log shows which of the two stores received which call.
        auto cached = std::make_shared<BackingStoreRecorder>();
        auto db = std::make_shared<BackingStoreRecorder>();
        cached->failure = c.cached_failure;
        db->failure = c.db_failure;
        qrt::ConnectionsClose close;
        close.set_addr(c.addr);
        auto result = loop.run(cached_close_connections(cached, db, close));
        // The logs are checked before the result, so a failing case still reports how far the call
        // got.
        EXPECT_EQ(cached->log(), c.cached_calls);
        EXPECT_EQ(db->log(), c.db_calls);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), *c.error);
        } else {
            EXPECT_TRUE(result) << result.error().message();
        }
    }
}

// Each pass-through, run and rendered: its arguments must reach the store in
// order and unchanged, and its answer or error come back unchanged.
template <class T>
Result<std::string> rendered_void(const Result<T>& r) {
    // There is no value to render on success, so "done" stands for it; the error passes through
    // unchanged.
    if (!r) return r.error();
    return ok("done");
}
asio::awaitable<Result<std::string>> set_connection_call(std::shared_ptr<BackingStoreRecorder> db) {
    // Neighbouring arguments all differ, so that two swapped on the way to the store would change
    // the logged line.
    co_return rendered_void(
        co_await cached_set_connection(db, "u-1", "client:1", "server-1", qrt::RELAY, "ok", "relay.example", 9));
}
asio::awaitable<Result<std::string>> add_old_connection_call(std::shared_ptr<BackingStoreRecorder> db) {
    co_return rendered_void(co_await cached_add_old_connection(db, "u-2", "c", "s", qrt::NAT, "gone", 3600));
}
asio::awaitable<Result<std::string>> finish_connection_call(std::shared_ptr<BackingStoreRecorder> db) {
    co_return rendered_void(co_await cached_finish_connection(db, "u-3", "closed", "c", "s"));
}
asio::awaitable<Result<std::string>> update_connections_call(std::shared_ptr<BackingStoreRecorder> db) {
    // The negative count shows that the sign survives, and 1LL << 40, logged as 1099511627776,
    // that more than 32 bits do. The second entry never sets active and must arrive as false.
    qrt::ConnectionsTraffic traffic;
    auto* one = traffic.add_connections();
    one->set_uuid("u-4");
    one->set_active(true);
    one->set_traffic(-5);
    auto* two = traffic.add_connections();
    two->set_uuid("u-5");
    two->set_traffic(1LL << 40);
    co_return rendered_void(co_await cached_update_connections(db, std::move(traffic)));
}
asio::awaitable<Result<std::string>> is_allow_acl_call(std::shared_ptr<BackingStoreRecorder> db) {
    // The absent argument is logged as "none", so replacing it with a default value on the way
    // would be noticed.
    co_return rendered(co_await cached_is_allow_acl(db, "c", "s", std::nullopt, "FILE_TRANSFER"));
}
asio::awaitable<Result<std::string>> by_hostname_call(std::shared_ptr<BackingStoreRecorder> db) {
    auto found = co_await cached_get_servers_by_hostname(db, "host-1", "uuid-1");
    if (!found) co_return found.error();
    // Two layers are unwrapped here: the outer result was checked above, and the optional inside
    // it is empty when no server matches.
    co_return ok(*found ? (*found)->id : "none");
}
asio::awaitable<Result<std::string>> push_event_call(std::shared_ptr<BackingStoreRecorder> db) {
    nlohmann::json payload;
    payload["k"] = 1;
    co_return rendered_void(co_await cached_push_event(db, "peer_online", "s", std::move(payload)));
}

// Runs every case twice on one recorder: first for the arguments and the answer, then with a
// failure set for the error.
TEST(CachedPassThrough, ArgumentsReachTheStoreAndItsAnswersComeBackUnchanged) {
    struct Case {
        const char* name;
        asio::awaitable<Result<std::string>> (*call)(std::shared_ptr<BackingStoreRecorder>);
        const char* store_call;
        const char* answer;
    };
    const Case cases[] = {
        {"set_connection", set_connection_call, "set_connection(u-1, client:1, server-1, RELAY, ok, relay.example, 9)",
         "done"},
        {"add_old_connection", add_old_connection_call, "add_old_connection(u-2, c, s, NAT, gone, 3600)", "done"},
        {"finish_connection", finish_connection_call, "finish_connection(u-3, closed, c, s)", "done"},
        {"update_connections", update_connections_call, "update_connections(u-4/true/-5 u-5/false/1099511627776)",
         "done"},
        {"is_allow_acl", is_allow_acl_call, "is_allow_acl(c, s, none, FILE_TRANSFER)", "false"},
        {"get_servers_by_hostname", by_hostname_call, "get_servers_by_hostname(host-1, uuid-1)", "peer-9"},
        {"push_event", push_event_call, R"(push_event(peer_online, s, {"k":1}))", "done"},
    };
    kalvero_test::Loop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = std::make_shared<BackingStoreRecorder>();
        // Prepared for every case although only is_allow_acl reads the flag and only
        // get_servers_by_hostname reads the peer.
        db->flag = false;
        db->by_hostname = peer("peer-9", "online");
        auto answer = loop.run(c.call(db));
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(db->log(), std::vector<std::string>{c.store_call});

        db->failure = "refused";
        auto failed = loop.run(c.call(db));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "refused");
        // An added cause or context text would mean that the pass-through had wrapped the store's
        // error.
        EXPECT_TRUE(failed.error().causes().empty());
    }
}

TEST(CachedUpdateServers, IsRefusedWithoutStoppingAnything) {
    kalvero_test::Loop loop;
    // The refusal comes back as an ordinary error result, so the loop finishes normally and the
    // caller can go on.
    auto result = loop.run(cached_update_servers({peer("a", "online"), peer("b", "offline")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "not implemented");
}

}  // namespace
