// The Redis wire formats without a server: replies parsed from raw bytes,
// commands encoded, URLs read.
#include "store/redis_command.h"
#include "store/redis_config.h"
#include "store/redis_reply.h"

#include <gtest/gtest.h>

using namespace kalvero_server;
using namespace std::string_literals;

namespace {

// The bytes are a std::string, not a C string, so that a case can carry a NUL. The name goes to
// SCOPED_TRACE and shows which case failed.
struct ParseCase {
    const char* name;
    std::string bytes;
    std::vector<RedisReply> replies;
};

TEST(RedisReplyParser, ParsesEveryKindIncludingBinaryAndNesting) {
    // A bulk string ends by its length, not by CRLF: the 8 bytes in the binary case are a, NUL, b,
    // CR, LF, C3, A9 and FF. Its literals need the s suffix, because a plain literal would end at
    // the NUL. In the last case two of five announced bytes have come, which is no error, only a
    // reply still to be completed.
    const std::vector<ParseCase> cases = {
        {"status", "+OK\r\n", {RedisReply::status("OK")}},
        {"error keeps Redis's text", "-WRONGTYPE Operation against a key\r\n",
         {RedisReply::error("WRONGTYPE Operation against a key")}},
        {"integer", ":-42\r\n", {RedisReply::integer(-42)}},
        {"nil bulk", "$-1\r\n", {RedisReply::nil()}},
        {"nil array", "*-1\r\n", {RedisReply::nil()}},
        {"empty bulk", "$0\r\n\r\n", {RedisReply::string("")}},
        {"bulk with NUL, CRLF and non-ASCII", "$8\r\na\0b\r\n\xc3\xa9\xff\r\n"s,
         {RedisReply::string("a\0b\r\n\xc3\xa9\xff"s)}},
        {"empty array", "*0\r\n", {RedisReply::array({})}},
        {"nested array with every kind",
         "*4\r\n:1\r\n*2\r\n$1\r\nx\r\n$-1\r\n-ERR no\r\n+QUEUED\r\n",
         {RedisReply::array({RedisReply::integer(1),
                             RedisReply::array({RedisReply::string("x"), RedisReply::nil()}),
                             RedisReply::error("ERR no"), RedisReply::status("QUEUED")})}},
        {"several replies in one chunk", "+OK\r\n:7\r\n$3\r\nabc\r\n",
         {RedisReply::status("OK"), RedisReply::integer(7), RedisReply::string("abc")}},
        {"an incomplete reply at the end is left for later", "+OK\r\n$5\r\nab",
         {RedisReply::status("OK")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto replies = parse_redis_replies(c.bytes);
        // Has to be an ASSERT, since the next line dereferences the result. A refused case
        // therefore ends the test and the cases after it do not run.
        ASSERT_TRUE(replies) << replies.error().message();
        EXPECT_EQ(*replies, c.replies);
    }
}

// Replies arrive split anywhere by TCP; the parser must resume mid-token.
TEST(RedisReplyParser, ReassemblesRepliesFedOneByteAtATime) {
    // Two top-level replies: the array of three ends with the nested +x, so the error after it
    // stands alone. The five bytes of the bulk string are h, e, CR, LF and l, which puts a CRLF in
    // the middle of a value.
    const std::string bytes = "*3\r\n$5\r\nhe\r\nl\r\n:12\r\n*1\r\n+x\r\n-ERR e\r\n"s;
    RedisReplyParser parser;
    std::vector<RedisReply> got;
    for (char c : bytes) {
        // The view points at the loop variable, which is gone by the next byte, so the parser
        // itself has to keep what an unfinished reply needs.
        parser.feed(std::string_view(&c, 1));
        // next() answers on two levels: a failed result is a protocol error, while a good result
        // holding nothing means that more bytes are needed. Only the second ends the draining.
        for (;;) {
            auto next = parser.next();
            ASSERT_TRUE(next) << next.error().message();
            if (!*next) break;
            got.push_back(std::move(**next));
        }
    }
    std::vector<RedisReply> want = {
        RedisReply::array({RedisReply::string("he\r\nl"), RedisReply::integer(12),
                           RedisReply::array({RedisReply::status("x")})}),
        RedisReply::error("ERR e")};
    EXPECT_EQ(got, want);
}

TEST(RedisReplyParser, RefusesBytesThatAreNotRespAndStaysFailed) {
    std::string too_deep;
    // Nine arrays, one inside the other, around a single integer. Each header is valid by itself,
    // so only the depth can be the reason to refuse.
    for (int depth = 0; depth < 9; ++depth) too_deep += "*1\r\n";
    too_deep += ":1\r\n";
    // In order: an unknown type byte at the top level, one inside an array, a negative count other
    // than the -1 of nil, and nesting that is too deep.
    for (const std::string& bytes : {"?what\r\n"s, "*1\r\n!\r\n"s, "*-5\r\n"s, too_deep}) {
        SCOPED_TRACE(bytes);
        RedisReplyParser parser;
        parser.feed(bytes);
        auto first = parser.next();
        ASSERT_FALSE(first);
        EXPECT_NE(first.error().message().find("Redis protocol"), std::string::npos);
        // This reply is valid by itself, so a parser that merely dropped the bad bytes and went on
        // would hand it out.
        parser.feed("+OK\r\n");
        EXPECT_FALSE(parser.next()) << "a stream whose framing is lost must not recover";
    }
}

// A length header is a claim, not a reservation: memory follows the bytes
// that arrive, so a hostile or corrupt header cannot exhaust it.
TEST(RedisReplyParser, AHugeAnnouncedArrayCostsOnlyWhatArrives) {
    RedisReplyParser parser;
    // The header announces 2^31 - 1 members and two arrive. Waiting for the rest is the right
    // answer, not a protocol error.
    parser.feed("*2147483647\r\n:1\r\n:2\r\n");
    auto next = parser.next();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_FALSE(*next) << "the array is incomplete";
}

TEST(RedisReply, CheckedConversionsCarryRedisErrorsAndNameMismatches) {
    // An error reply fails the conversion with the server's own text, not with a message about
    // mismatched kinds.
    EXPECT_EQ(RedisReply::error("ERR boom").as_string().error().message(), "ERR boom");
    EXPECT_EQ(RedisReply::integer(3).as_string().error().message(),
              "Redis reply: expected string, got integer");
    // The outer * takes the value of a successful result: nil is a valid answer that holds
    // nothing, not a failure.
    EXPECT_EQ(*RedisReply::nil().as_optional_string(), std::nullopt);
    EXPECT_EQ(*RedisReply::status("OK").as_string(), "OK");
    EXPECT_TRUE(RedisReply::status("OK").as_ok());
    EXPECT_FALSE(RedisReply::status("QUEUED").as_ok());

    auto mget = RedisReply::array({RedisReply::string("a"), RedisReply::nil()});
    auto values = mget.as_optional_string_list();
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
    EXPECT_FALSE(mget.as_string_list()) << "a nil member is not a text";
}

TEST(RedisCommandEncoding, WritesEachArgumentAsALengthPrefixedBulkString) {
    std::string out;
    // The key looks like protocol text on purpose. Its 7 bytes are k, CR, LF, *, 1, CR and LF, and
    // the length in front keeps them from being read as a new command.
    append_redis_command(out, {"SET", "k\r\n*1\r\n", "v\0\xff"s});
    EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$7\r\nk\r\n*1\r\n\r\n$3\r\nv\0\xff\r\n"s);
    // Appends behind the SET already in the buffer, hence the check of the end only. An empty
    // argument still gets its $0 header and its closing CRLF.
    append_redis_command(out, {"GET", ""});
    EXPECT_TRUE(out.ends_with("*2\r\n$3\r\nGET\r\n$0\r\n\r\n"));
}

// In the table {} stands for an absent username or password, which is not the same as an empty
// one.
struct UrlCase {
    const char* url;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::int64_t db;
};

TEST(RedisUrl, ReadsHostPortCredentialsAndDatabase) {
    // Without a port 6379 applies, without a path database 0. User info with no colon is a
    // password. The last @ ends the user info, so u:a@b@h:1 gives the password a@b and the host h.
    // Escapes are decoded after the split at the colon, so %3A stays part of the password.
    const std::vector<UrlCase> cases = {
        {"redis://localhost:32459", "localhost", 32459, {}, {}, 0},
        {"redis://127.0.0.1", "127.0.0.1", 6379, {}, {}, 0},
        {"REDIS://h:1/", "h", 1, {}, {}, 0},
        {"redis://h:6380/15", "h", 6380, {}, {}, 15},
        {"redis://:s3cret@h:1/2", "h", 1, {}, "s3cret", 2},
        {"redis://alice:s3cret@h:1", "h", 1, "alice", "s3cret", 0},
        {"redis://onlypass@h:1", "h", 1, {}, "onlypass", 0},
        {"redis://u:p%40ss%3Aw%2Frd@h:1", "h", 1, "u", "p@ss:w/rd", 0},
        {"redis://u:a@b@h:1", "h", 1, "u", "a@b", 0},
        {"redis://[::1]:7000/3", "::1", 7000, {}, {}, 3},
        {"redis://[::1]", "::1", 6379, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto config = parse_redis_url(c.url);
        ASSERT_TRUE(config) << config.error().message();
        EXPECT_EQ(config->host, c.host);
        EXPECT_EQ(config->port, c.port);
        EXPECT_EQ(config->username, c.username);
        EXPECT_EQ(config->password, c.password);
        EXPECT_EQ(config->db, c.db);
    }
}

TEST(RedisUrl, RefusesWhatItCannotServeWithoutEchoingThePassword) {
    // Among these are ports outside 1 to 65535, a port left empty after its colon, a database that
    // is negative or not a number, a query, an unclosed bracket and a broken percent escape.
    for (const char* url : {"rediss://h:1", "http://h:1", "redis://", "redis://:pw@", "redis://h:0",
                            "redis://h:70000", "redis://h:x", "redis://h:", "redis://h/-1",
                            "redis://h/db", "redis://h:1?db=2", "redis://[::1", "redis://u:%zz@h",
                            "unix:///tmp/redis.sock"}) {
        SCOPED_TRACE(url);
        auto config = parse_redis_url(url);
        ASSERT_FALSE(config);
        EXPECT_TRUE(config.error().message().starts_with("Redis URL: "));
        EXPECT_EQ(config.error().message().find("pw"), std::string::npos);
    }
    EXPECT_EQ(parse_redis_url("rediss://h").error().message(),
              "Redis URL: TLS (rediss://) is not supported");
}

TEST(RedisConfig, EndpointTextBracketsIpv6) {
    // The host is kept without brackets, as ::1, so they have to be put back: ::1:5 would not show
    // where the port starts.
    EXPECT_EQ(parse_redis_url("redis://[::1]:5")->endpoint_text(), "[::1]:5");
    EXPECT_EQ(parse_redis_url("redis://h:5")->endpoint_text(), "h:5");
}

}  // namespace
