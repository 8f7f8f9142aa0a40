// Status subscriptions between peers, kept in Redis so that every instance of
// the installation sees them, and the announcement of a status change to all
// instances on the channel "notify_subs".
//
// "sub_by:<id>" holds the peers that watch id (its subscribers); "sub_for:<id>"
// the peers that id watches (keys made with cache_key; the members are the
// ids as they are). The two mirror each other as far as these
// operations keep them. Neither expires: subscriptions last until the
// subscriber's connection ends or Redis is emptied at start-up.
//
// A Redis failure ends an operation with the client's own error, no text of
// ours around it; nothing is retried. Arguments are taken by value, so a call
// owns them before it first suspends; no lock is held.
#pragma once

#include "store/database.h"
#include "store/redis_client.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero_server {

inline constexpr std::string_view notify_channel = "notify_subs";

// A status change as it travels on "notify_subs": `notifier_id` came online or
// went offline, and `to_notify` are the subscribers to tell.
struct SubsToNotify {
    std::string notifier_id;
    bool is_online = false;
    std::vector<std::string> to_notify;

    friend bool operator==(const SubsToNotify&, const SubsToNotify&) = default;
};

// Compact JSON with the members notifier_id, is_online, to_notify in that
// order; cannot fail.
std::string serialize_subs_to_notify(const SubsToNotify& message);
// Takes the members in any order (unknown ones skipped); anything else fails
// with a text naming "struct SubsToNotify" or the member at fault.
Result<SubsToNotify> parse_subs_to_notify(std::string_view json);

// "OnConnect" or "OnDisconnect".
std::string_view subscription_action_name(SubscriptionAction action);

// subscribe: id starts watching every peer of `ids` (added to what it watches
// already). Otherwise id is removed from the subscribers of each of `ids` and
// stops watching anyone ("sub_for:<id>" is deleted whatever `ids` holds). The
// commands run as one transaction, so no client sees half a change; when
// there is nothing to send (subscribing to no peer) nothing is sent.
DbResult<void> update_subscriptions(std::shared_ptr<RedisClient> redis, std::string id,
                                    std::vector<std::string> ids, bool subscribe);

// OnConnect: tells the subscribers of id that it is online. OnDisconnect: id
// stops watching the peers it watched, then its subscribers are told it is
// offline; they stay subscribed, to hear when it comes back. Nothing is
// published when id has no subscribers. The reads, the change and the
// publication are separate steps: a subscription arriving in between may miss
// this announcement, and a failed step leaves the later ones undone.
DbResult<void> notify_subscribers(std::shared_ptr<RedisClient> redis, std::string id, SubscriptionAction action);

}  // namespace kalvero_server
