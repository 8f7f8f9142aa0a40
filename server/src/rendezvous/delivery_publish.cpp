#include "rendezvous/delivery.h"

#include "rendezvous/pubsub.h"
#include "store/redis_client.h"

#include <fmt/format.h>

namespace kalvero_server {

boost::asio::awaitable<Result<void>> publish_relayed(Server& server, const qrt::RelayedRendezvousMessage& message) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        co_return fail<void>(fmt::format("cannot encode a relayed message of {} bytes", message.ByteSizeLong()));
    }
    RedisCommand publish{"PUBLISH", std::string(relay_channel), std::move(bytes)};
    auto published = co_await server.pub_conn()->command(std::move(publish));
    if (!published) co_return fail<void>(published.error());
    co_return Result<void>();
}

}  // namespace kalvero_server
