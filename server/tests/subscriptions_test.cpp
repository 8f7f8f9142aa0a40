// Status subscriptions in the sets "sub_by:" and "sub_for:" of the shared
// Redis, and the announcements on "notify_subs", checked through the
// commands MONITOR shows and the sets they leave.
#include "store/subscriptions.h"

#include "log_capture.h"
#include "redis_store_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace kalvero_server;
using kalvero_test::RedisStoreTest;
using testing::UnorderedElementsAreArray;
namespace asio = boost::asio;

namespace {

class SubscriptionsTest : public RedisStoreTest {
protected:
    std::string id(const std::string& name) { return prefix + name; }
    std::vector<std::string> members(const std::string& key) {
        auto list = command({"SMEMBERS", key})->as_string_list().value();
        std::sort(list.begin(), list.end());
        return list;
    }
    using Commands = std::vector<RedisCommand>;
};

TEST_F(SubscriptionsTest, SubscribingAddsBothDirectionsInOneTransaction) {
    const auto a = id("A"), b = id("B"), c = id("C"), d = id("D");
    auto [done, commands] = watched(update_subscriptions(redis, a, {b, c}, true));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(commands, (Commands{{"MULTI"},
                                  {"SADD", "sub_by:" + b, a},
                                  {"SADD", "sub_by:" + c, a},
                                  {"SADD", "sub_for:" + a, b, c},
                                  {"EXEC"}}));
    EXPECT_EQ(members("sub_by:" + b), std::vector<std::string>{a});
    EXPECT_EQ(members("sub_by:" + c), std::vector<std::string>{a});
    EXPECT_EQ(members("sub_for:" + a), (std::vector<std::string>{b, c}));

    // Adds to what is there; a peer watched twice is there once.
    ASSERT_TRUE(run(update_subscriptions(redis, a, {c, d}, true)));
    EXPECT_EQ(members("sub_for:" + a), (std::vector<std::string>{b, c, d}));
    EXPECT_EQ(members("sub_by:" + c), std::vector<std::string>{a});

    // Nothing to subscribe to: nothing is sent.
    auto [empty, none] = watched(update_subscriptions(redis, a, {}, true));
    EXPECT_TRUE(empty);
    EXPECT_EQ(none, Commands{});

    // A key of one id keeps it as it is, whatever it holds.
    const auto odd = id("a:b%"), other = id("c:d");
    auto [escaped, escaped_commands] = watched(update_subscriptions(redis, odd, {other}, true));
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped_commands, (Commands{{"MULTI"},
                                          {"SADD", "sub_by:" + other, odd},
                                          {"SADD", "sub_for:" + odd, other},
                                          {"EXEC"}}));
}

TEST_F(SubscriptionsTest, UnsubscribingRemovesTheListedAndDropsTheWholeWatchList) {
    const auto a = id("A"), b = id("B"), c = id("C"), e = id("E");
    ASSERT_TRUE(run(update_subscriptions(redis, a, {b, c}, true)));
    ASSERT_TRUE(run(update_subscriptions(redis, e, {b}, true)));
    auto [done, commands] = watched(update_subscriptions(redis, a, {b}, false));
    ASSERT_TRUE(done);
    EXPECT_EQ(commands, (Commands{{"MULTI"}, {"SREM", "sub_by:" + b, a}, {"DEL", "sub_for:" + a}, {"EXEC"}}));
    EXPECT_EQ(members("sub_by:" + b), std::vector<std::string>{e});
    EXPECT_EQ(members("sub_by:" + c), std::vector<std::string>{a});  // not listed, so left
    EXPECT_TRUE(members("sub_for:" + a).empty());

    auto [nobody, del_only] = watched(update_subscriptions(redis, a, {}, false));
    EXPECT_TRUE(nobody);
    EXPECT_EQ(del_only, (Commands{{"MULTI"}, {"DEL", "sub_for:" + a}, {"EXEC"}}));
}

TEST_F(SubscriptionsTest, ComingOnlineIsAnnouncedToTheSubscribersOnly) {
    const auto a = id("A"), b = id("B"), lonely = id("L");
    ASSERT_TRUE(run(update_subscriptions(redis, a, {b}, true)));
    auto [told, commands] = watched(notify_subscribers(redis, b, SubscriptionAction::OnConnect));
    ASSERT_TRUE(told) << told.error().message();
    EXPECT_EQ(commands,
              (Commands{{"SMEMBERS", "sub_by:" + b},
                        {"PUBLISH", "notify_subs",
                         R"({"notifier_id":")" + b + R"(","is_online":true,"to_notify":[")" + a + R"("]})"}}));

    auto [quiet, smembers_only] = watched(notify_subscribers(redis, lonely, SubscriptionAction::OnConnect));
    EXPECT_TRUE(quiet);
    EXPECT_EQ(smembers_only, (Commands{{"SMEMBERS", "sub_by:" + lonely}}));
}

TEST_F(SubscriptionsTest, GoingOfflineStopsWatchingAndTellsTheSubscribersWhoStay) {
    const auto a = id("A"), b = id("B"), c = id("C"), d = id("D"), f = id("F");
    ASSERT_TRUE(run(update_subscriptions(redis, a, {b, c}, true)));  // A watches B and C
    ASSERT_TRUE(run(update_subscriptions(redis, d, {a}, true)));     // D and F watch A
    ASSERT_TRUE(run(update_subscriptions(redis, f, {a}, true)));
    // to_notify keeps the order SMEMBERS gives, whatever it is.
    const auto subscribers = command({"SMEMBERS", "sub_by:" + a})->as_string_list().value();
    const auto watched_peers = command({"SMEMBERS", "sub_for:" + a})->as_string_list().value();

    auto [told, commands] = watched(notify_subscribers(redis, a, SubscriptionAction::OnDisconnect));
    ASSERT_TRUE(told) << told.error().message();
    Commands expected{{"SMEMBERS", "sub_for:" + a}, {"SMEMBERS", "sub_by:" + a}, {"MULTI"}};
    for (const auto& p : watched_peers) expected.push_back({"SREM", "sub_by:" + p, a});
    expected.push_back({"DEL", "sub_for:" + a});
    expected.push_back({"EXEC"});
    expected.push_back({"PUBLISH", "notify_subs",
                        serialize_subs_to_notify({a, false, subscribers})});
    EXPECT_EQ(commands, expected);
    EXPECT_THAT(subscribers, UnorderedElementsAreArray({d, f}));
    EXPECT_TRUE(members("sub_by:" + b).empty());
    EXPECT_TRUE(members("sub_by:" + c).empty());
    EXPECT_TRUE(members("sub_for:" + a).empty());
    EXPECT_EQ(members("sub_by:" + a), (std::vector<std::string>{d, f}));  // told again when A is back

    // Watching nobody and watched by nobody: only the DEL, nothing published.
    const auto g = id("G");
    auto [quiet, only_del] = watched(notify_subscribers(redis, g, SubscriptionAction::OnDisconnect));
    EXPECT_TRUE(quiet);
    EXPECT_EQ(only_del, (Commands{{"SMEMBERS", "sub_for:" + g},
                                  {"SMEMBERS", "sub_by:" + g},
                                  {"MULTI"},
                                  {"DEL", "sub_for:" + g},
                                  {"EXEC"}}));
}

TEST_F(SubscriptionsTest, EveryNotificationIsTracedWithItsAction) {
    kalvero_test::LogCapture logs;
    const auto a = id("A");
    ASSERT_TRUE(run(notify_subscribers(redis, a, SubscriptionAction::OnConnect)));
    ASSERT_TRUE(run(notify_subscribers(redis, a, SubscriptionAction::OnDisconnect)));
    EXPECT_EQ(logs.text(), "trace kalvero_server::cached_database Notify subscribers of " + a +
                               ", action: OnConnect\n"
                               "trace kalvero_server::cached_database Notify subscribers of " + a +
                               ", action: OnDisconnect\n");
}

TEST_F(SubscriptionsTest, RedisErrorsEndTheOperationWithTheClientsOwnErrorAndLeaveTheRestUndone) {
    const auto a = id("A"), b = id("B");
    ASSERT_TRUE(run(update_subscriptions(redis, a, {b}, true)));
    // A key of the wrong kind makes the second read fail.
    ASSERT_TRUE(command({"SET", "sub_by:" + a, "not a set"}));
    auto [failed, commands] = watched(notify_subscribers(redis, a, SubscriptionAction::OnDisconnect));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), testing::StartsWith("WRONGTYPE"));
    EXPECT_TRUE(failed.error().causes().empty());
    EXPECT_EQ(commands, (Commands{{"SMEMBERS", "sub_for:" + a}, {"SMEMBERS", "sub_by:" + a}}));
    EXPECT_EQ(members("sub_for:" + a), std::vector<std::string>{b});
    EXPECT_EQ(members("sub_by:" + b), std::vector<std::string>{a});

    const auto down = unreachable();
    auto refused = run(down->command({"PING"}));
    ASSERT_FALSE(refused);
    for (auto action : {SubscriptionAction::OnConnect, SubscriptionAction::OnDisconnect}) {
        auto r = run(notify_subscribers(down, a, action));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text_with_causes(), refused.error().text_with_causes());
    }
    auto r = run(update_subscriptions(down, a, {b}, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text_with_causes(), refused.error().text_with_causes());
}

TEST(SubsToNotifyJson, ReadsBackWhatItWritesAndNamesWhatIsWrong) {
    const SubsToNotify message{"peer \"1\"", true, {"a", "b\n"}};
    EXPECT_EQ(serialize_subs_to_notify(message),
              R"({"notifier_id":"peer \"1\"","is_online":true,"to_notify":["a","b\n"]})");
    EXPECT_EQ(serialize_subs_to_notify({"x", false, {}}), R"({"notifier_id":"x","is_online":false,"to_notify":[]})");
    auto back = parse_subs_to_notify(serialize_subs_to_notify(message));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, message);
    auto reordered = parse_subs_to_notify(R"( {"to_notify":["z"],"extra":1,"is_online":false,"notifier_id":"n"} )");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, (SubsToNotify{"n", false, {"z"}}));

    const struct {
        const char* text;
        const char* error_part;
    } bad[] = {
        {R"(["n",true,[]])", "struct SubsToNotify"},
        {"42", "struct SubsToNotify"},
        {R"({"is_online":true,"to_notify":[]})", "notifier_id"},
        {R"({"notifier_id":"n","to_notify":[]})", "is_online"},
        {R"({"notifier_id":"n","is_online":true})", "to_notify"},
        {R"({"notifier_id":1,"is_online":true,"to_notify":[]})", "notifier_id"},
        {R"({"notifier_id":"n","is_online":"yes","to_notify":[]})", "is_online"},
        {R"({"notifier_id":"n","is_online":true,"to_notify":[1]})", "to_notify"},
        {R"({"notifier_id":"n","is_online":true,"to_notify":[]} x)", "parse"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        auto r = parse_subs_to_notify(c.text);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message(), testing::HasSubstr(c.error_part));
    }
    EXPECT_EQ(subscription_action_name(SubscriptionAction::OnConnect), "OnConnect");
    EXPECT_EQ(subscription_action_name(SubscriptionAction::OnDisconnect), "OnDisconnect");
}

}  // namespace
