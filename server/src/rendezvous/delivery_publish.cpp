#include "rendezvous/delivery.h"

#include "rendezvous/message_limits.h"
#include "rendezvous/pubsub.h"
#include "store/redis_client.h"

#include <fmt/format.h>

namespace kalvero_server {

boost::asio::awaitable<Result<void>> publish_relayed(Server& server, const qrt::RelayedRendezvousMessage& message) {
    // Checked before encoding: one message past Redis's output limit for
    // subscribers would cut every instance off from its deliveries.
    const std::size_t size = message.ByteSizeLong();
    if (size > max_published_message_bytes) {
        co_return fail<void>(fmt::format("refused to publish a relayed message of {} bytes (limit {})", size,
                                         max_published_message_bytes));
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        co_return fail<void>(fmt::format("cannot encode a relayed message of {} bytes", size));
    }
    RedisCommand publish{"PUBLISH", std::string(relay_channel), std::move(bytes)};
    auto published = co_await server.pub_conn()->command(std::move(publish));
    if (!published) co_return fail<void>(published.error());
    co_return Result<void>();
}

}  // namespace kalvero_server
