#include "rendezvous/bound_requester.h"

namespace kalvero_server {

boost::asio::awaitable<Result<std::optional<std::string>>> bound_requester(Server& server, SocketAddr sender,
                                                                           std::string claimed) {
    using Bound = std::optional<std::string>;
    if (claimed.empty()) co_return Bound();
    if (server.registered_id(sender) == claimed) co_return Bound(std::move(claimed));
    auto record = co_await server.database().get_server(claimed);
    if (!record) co_return record.error();
    // Only the host is compared: the peer's registration and this request
    // travel on connections of their own.
    const bool same_host = *record && (*record)->status == "online" && (*record)->addr.address() == sender.address();
    co_return same_host ? Bound(std::move(claimed)) : Bound();
}

}  // namespace kalvero_server
