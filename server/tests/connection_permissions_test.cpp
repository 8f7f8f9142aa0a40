// The permissions of live connections under "addr_perms:" in the shared Redis.
#include "store/connection_permissions.h"

#include "redis_store_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kalvero_server;
using kalvero_test::RedisStoreTest;
using testing::HasSubstr;

namespace {

using ConnectionPermissionsTest = RedisStoreTest;
using Commands = std::vector<RedisCommand>;

// An IPv4 socket address as a key part: its ':' escaped.
std::string key_part(const SocketAddr& addr) { return format_socket_addr(addr); }

TEST_F(ConnectionPermissionsTest, WrittenSetReadsBackUnderItsAddressWithoutExpiry) {
    const std::string key = "addr_perms:" + key_part(addr);
    // The two names go in out of order and the stored JSON array is sorted, so equal sets give the
    // same text whatever order the caller used. watched hands back the commands sent along with
    // the result.
    auto [stored, set_commands] = watched(set_connection_permissions(redis, addr, {"peers.connect", "auth.view"}));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(set_commands, (Commands{{"SET", key, R"(["auth.view","peers.connect"])"}}));
    // Redis answers -1 for a key that exists without an expiry and -2 for a missing one, so this
    // also shows that the key was written.
    EXPECT_EQ(ttl_of(key), -1);

    auto [read, get_commands] = watched(get_connection_permissions(redis, addr));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, (PermissionSet{"auth.view", "peers.connect"}));
    EXPECT_EQ(get_commands, (Commands{{"GET", key}}));

    // The same host from another port is another connection.
    const SocketAddr other(addr.address(), static_cast<std::uint16_t>(addr.port() + 1));
    ASSERT_TRUE(run(set_connection_permissions(redis, other, {"only.other"})));
    EXPECT_EQ(*run(get_connection_permissions(redis, addr)), (PermissionSet{"auth.view", "peers.connect"}));
    EXPECT_EQ(*run(get_connection_permissions(redis, other)), PermissionSet{"only.other"});

    // A later write replaces the set; an empty one (the clearing at the end
    // of a connection) deletes the key, which reads as the empty set.
    auto [cleared, clear_commands] = watched(set_connection_permissions(redis, addr, {}));
    ASSERT_TRUE(cleared) << cleared.error().message();
    // Exactly one command is expected: the empty set is not written as "[]", so a cleared address
    // leaves no key behind.
    EXPECT_EQ(clear_commands, (Commands{{"DEL", key}}));
    EXPECT_EQ(get(key), std::nullopt);
    auto empty = run(get_connection_permissions(redis, addr));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    // DEL of a key that does not exist replies 0, which is no error, so the clearing may run again
    // without harm.
    ASSERT_TRUE(run(set_connection_permissions(redis, addr, {})));  // clearing twice is no fault
}

TEST_F(ConnectionPermissionsTest, IPv6KeysAreBracketedWithTheirScope) {
    // The port in hex is at most four digits, so it always fits as one IPv6 group: port 5000 gives
    // "2001:db8::1388".
    const std::string group = fmt::format("{:x}", addr.port());
    auto v6 = boost::asio::ip::make_address_v6("2001:db8::" + group);
    auto [stored, commands] = watched(set_connection_permissions(redis, SocketAddr(v6, 21116), {"a.b"}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(commands.at(0).at(1), "addr_perms:[2001:db8::" + group + "]:21116");
    v6.scope_id(7);
    auto [scoped, scoped_commands] = watched(get_connection_permissions(redis, SocketAddr(v6, 21116)));
    // Nothing is stored under the scoped address; only the key asked for matters. The scope is
    // part of it, so the same IPv6 address with and without "%7" names two different keys.
    EXPECT_EQ(scoped_commands.at(0).at(1), "addr_perms:[2001:db8::" + group + "%7]:21116");
}

TEST_F(ConnectionPermissionsTest, AMissingKeyOrAnUnreadableValueIsTheEmptySet) {
    auto missing = run(get_connection_permissions(redis, addr));
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_TRUE(missing->empty());

    const std::string key = "addr_perms:" + key_part(addr);
    // In turn: no JSON at all, an object, an array of numbers, a bare string, and a good array
    // with text after it. A value that can't be read in full grants nothing, not even the "a.b" at
    // its front.
    for (const char* value : {"not json", R"({"a":1})", "[1,2]", R"("a.b")", R"(["a.b"] x)"}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(command({"SET", key, value}));
        auto read = run(get_connection_permissions(redis, addr));
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_TRUE(read->empty());
    }
    // Three elements with a repeat and out of order read back as a set of two.
    ASSERT_TRUE(command({"SET", key, R"(["b.c","a.b","b.c"])"}));
    EXPECT_EQ(*run(get_connection_permissions(redis, addr)), (PermissionSet{"a.b", "b.c"}));

    // A key of another kind fails the GET itself.
    ASSERT_TRUE(command({"DEL", key}));
    // SADD needs the DEL before it: on a key that still holds a string it would itself fail with
    // WRONGTYPE.
    ASSERT_TRUE(command({"SADD", key, "x"}));
    auto wrong = run(get_connection_permissions(redis, addr));
    ASSERT_FALSE(wrong);
    // The message names the operation, and the reply from Redis stands among the causes.
    EXPECT_EQ(wrong.error().message(), "Redis get connection permission");
    EXPECT_THAT(wrong.error().causes().at(0), HasSubstr("WRONGTYPE"));
    command({"DEL", key});
}

TEST_F(ConnectionPermissionsTest, RedisDownFailsBothWithTheirTexts) {
    // Unlike a missing key, an unreachable Redis is an error, so a caller can tell "no
    // permissions" from "could not ask".
    const auto down = unreachable();
    auto set = run(set_connection_permissions(down, addr, {"a.b"}));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "Redis set connection permissions");
    EXPECT_FALSE(set.error().causes().empty());
    auto get = run(get_connection_permissions(down, addr));
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message(), "Redis get connection permission");
    EXPECT_FALSE(get.error().causes().empty());
}

}  // namespace
