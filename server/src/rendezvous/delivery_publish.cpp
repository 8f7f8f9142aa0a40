#include "rendezvous/delivery.h"

#include "log_target.h"

namespace kalvero_server {

boost::asio::awaitable<Result<void>> publish_relayed(Server& /*server*/,
                                                     const qrt::RelayedRendezvousMessage& message) {
    qrt_common::logger("kalvero_server::server")
        ->debug("No publishing to other instances yet; the message for {} is dropped", message.remote_addr());
    co_return Result<void>();
}

}  // namespace kalvero_server
