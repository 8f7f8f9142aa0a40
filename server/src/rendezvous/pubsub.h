// The subscriber of an instance: rendezvous messages that another instance
// (or this one) published for a connection it did not hold, and status
// changes for the subscribers connected here. Messages are handled one at a
// time, in arrival order, each delivery awaited before the next.
//
// When the Redis connection is lost the task logs it, waits a pause that
// grows with each failed attempt (capped at a few seconds) and subscribes
// again, so delivery across instances resumes by itself. Publications made
// while it was away are lost: Redis keeps none for an absent subscriber.
#pragma once

#include "rendezvous/server.h"
#include "store/redis_subscriber.h"
#include "store/subscriptions.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace kalvero_server {

// Rendezvous messages for a connection of whichever instance holds it; the
// status changes come on notify_channel.
inline constexpr std::string_view relay_channel = "kalvero";

struct PubsubPauses {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds max{5000};
};

// Runs until the process ends; without a subscription connection (a slave)
// it ends at once and says nothing.
boost::asio::awaitable<void> run_pubsub(std::shared_ptr<RedisSubscriber> subscriber, std::shared_ptr<Server> server,
                                        PubsubPauses pauses = {});

// One message as the loop handles it (exposed for tests and fuzzing).
boost::asio::awaitable<void> handle_pubsub_message(Server& server, const RedisMessage& message);

}  // namespace kalvero_server
