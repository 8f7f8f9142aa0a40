#include "rendezvous/relay_forwarding.h"

#include "common_error.h"
#include "log_target.h"

namespace kalvero_server {

boost::asio::awaitable<Result<void>> forward_relay_data(Server& /*server*/, std::string uuid, std::string label,
                                                        Chunk chunk, RelayDirection /*direction*/) {
    qrt_common::logger("kalvero_server::server")
        ->debug("{}: No relay forwarding yet; {} bytes of relay {} dropped", label, chunk.size(), qrt_common::quoted_literal(uuid));
    co_return Result<void>();
}

}  // namespace kalvero_server
