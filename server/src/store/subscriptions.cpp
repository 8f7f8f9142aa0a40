#include "store/subscriptions.h"

#include "base/logging.h"
#include "store/cache_keys.h"
#include "store/redis_command.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "kalvero_server::cached_database";
constexpr std::string_view message_type = "struct SubsToNotify";

std::string sub_by_key(std::string_view id) { return cache_key("sub_by", {id}); }
std::string sub_for_key(std::string_view id) { return cache_key("sub_for", {id}); }

std::vector<RedisCommand> subscription_commands(const std::string& id, const std::vector<std::string>& ids,
                                                bool subscribe) {
    std::vector<RedisCommand> commands;
    for (const auto& peer : ids) commands.push_back({subscribe ? "SADD" : "SREM", sub_by_key(peer), id});
    if (!subscribe) {
        commands.push_back({"DEL", sub_for_key(id)});
    } else if (!ids.empty()) {
        RedisCommand watched{"SADD", sub_for_key(id)};
        watched.insert(watched.end(), ids.begin(), ids.end());
        commands.push_back(std::move(watched));
    }
    return commands;
}

asio::awaitable<Result<std::vector<std::string>>> members(std::shared_ptr<RedisClient> redis, std::string key) {
    RedisCommand smembers{"SMEMBERS", std::move(key)};
    auto reply = co_await redis->command(std::move(smembers));
    if (!reply) co_return std::move(reply).error();
    co_return reply->as_string_list();
}

asio::awaitable<Result<void>> publish(std::shared_ptr<RedisClient> redis, SubsToNotify message) {
    RedisCommand command{"PUBLISH", std::string(notify_channel), serialize_subs_to_notify(message)};
    auto reply = co_await redis->command(std::move(command));
    if (!reply) co_return std::move(reply).error();
    co_return Result<void>();
}

Error member_error(std::string_view member, std::string_view expected, const nlohmann::json& value) {
    return Error(fmt::format("member `{}`: invalid type: {}, expected {}", member, value.type_name(), expected));
}

}  // namespace

std::string serialize_subs_to_notify(const SubsToNotify& message) {
    nlohmann::ordered_json json;
    json["notifier_id"] = message.notifier_id;
    json["is_online"] = message.is_online;
    json["to_notify"] = message.to_notify;
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<SubsToNotify> parse_subs_to_notify(std::string_view text) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return fail<SubsToNotify>(e.what());
    }
    if (!json.is_object()) {
        return fail<SubsToNotify>(fmt::format("invalid type: {}, expected {}", json.type_name(), message_type));
    }
    SubsToNotify message;
    const auto notifier = json.find("notifier_id");
    const auto online = json.find("is_online");
    const auto to_notify = json.find("to_notify");
    for (const auto& [it, name] : {std::pair{notifier, "notifier_id"}, std::pair{online, "is_online"},
                                   std::pair{to_notify, "to_notify"}}) {
        if (it == json.end()) return fail<SubsToNotify>(fmt::format("missing field `{}`", name));
    }
    if (!notifier->is_string()) return fail<SubsToNotify>(member_error("notifier_id", "a string", *notifier));
    if (!online->is_boolean()) return fail<SubsToNotify>(member_error("is_online", "a boolean", *online));
    if (!to_notify->is_array()) return fail<SubsToNotify>(member_error("to_notify", "a sequence", *to_notify));
    message.notifier_id = notifier->get<std::string>();
    message.is_online = online->get<bool>();
    for (const auto& peer : *to_notify) {
        if (!peer.is_string()) return fail<SubsToNotify>(member_error("to_notify", "a string", peer));
        message.to_notify.push_back(peer.get<std::string>());
    }
    return message;
}

std::string_view subscription_action_name(SubscriptionAction action) {
    return action == SubscriptionAction::OnConnect ? "OnConnect" : "OnDisconnect";
}

DbResult<void> update_subscriptions(std::shared_ptr<RedisClient> redis, std::string id,
                                    std::vector<std::string> ids, bool subscribe) {
    auto commands = subscription_commands(id, ids, subscribe);
    ids.clear();
    if (commands.empty()) co_return Result<void>();
    // The replies of the single commands carry nothing we act on.
    auto replies = co_await redis->transaction(std::move(commands));
    if (!replies) co_return std::move(replies).error();
    co_return Result<void>();
}

DbResult<void> notify_subscribers(std::shared_ptr<RedisClient> redis, std::string id, SubscriptionAction action) {
    logger(log_target)->trace("Notify subscribers of {}, action: {}", id, subscription_action_name(action));
    if (action == SubscriptionAction::OnConnect) {
        std::string subscribers_key = sub_by_key(id);
        auto subscribers = co_await members(redis, std::move(subscribers_key));
        if (!subscribers) co_return std::move(subscribers).error();
        if (subscribers->empty()) co_return Result<void>();
        SubsToNotify message{std::move(id), true, std::move(*subscribers)};
        co_return co_await publish(std::move(redis), std::move(message));
    }
    std::string watched_key = sub_for_key(id), subscribers_key = sub_by_key(id);
    auto watched = co_await members(redis, std::move(watched_key));
    if (!watched) co_return std::move(watched).error();
    auto subscribers = co_await members(redis, std::move(subscribers_key));
    if (!subscribers) co_return std::move(subscribers).error();
    auto unsubscribed = co_await update_subscriptions(redis, id, std::move(*watched), false);
    if (!unsubscribed) co_return unsubscribed;
    if (subscribers->empty()) co_return Result<void>();
    SubsToNotify message{std::move(id), false, std::move(*subscribers)};
    co_return co_await publish(std::move(redis), std::move(message));
}

}  // namespace kalvero_server
