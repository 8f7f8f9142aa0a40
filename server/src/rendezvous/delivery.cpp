#include "rendezvous/delivery.h"

#include "base/socket_addr.h"
#include "debug.h"
#include "log_target.h"
#include "rendezvous/expected_answers.h"

#include <fmt/format.h>

#include <climits>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

// With trace 2 and more every message handed to delivery is logged, local or
// not, under the connection's id or else the address.
void trace_delivery(const Server& server, const std::optional<Server::FoundSender>& found, const SocketAddr& addr,
                    const qrt::RendezvousMessage& message) {
    if (server.options().trace < 2) return;
    qrt_common::debug::log_message(found ? found->id : format_socket_addr(addr), message);
}

Result<Chunk> encode_message(const qrt::RendezvousMessage& message) {
    const std::size_t size = message.ByteSizeLong();
    Chunk bytes(size);
    if (size > static_cast<std::size_t>(INT_MAX) || !message.SerializeToArray(bytes.data(), static_cast<int>(size))) {
        return fail<Chunk>(fmt::format("cannot encode a message of {} bytes", size));
    }
    return bytes;
}

// A request handed to a target lets it answer the requester; that is noted
// before the message can reach the peer, whose answer may be handled before
// this task runs again.
asio::awaitable<Result<void>> queue_locally(Server& server, const SocketAddr& addr, const OutgoingSender& sender,
                                            const qrt::RendezvousMessage& message) {
    auto bytes = encode_message(message);
    if (!bytes) co_return bytes.error();
    expect_answer_to(server.expected_answers(), addr, message);
    if (!co_await sender.send(std::move(*bytes))) co_return Error("channel closed");
    co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> send_to_addr(Server& server, SocketAddr addr, const qrt::RendezvousMessage& message) {
    auto found = server.get_sender(addr);
    trace_delivery(server, found, addr, message);
    if (found) co_return co_await queue_locally(server, addr, found->sender, message);

    qrt::RelayedRendezvousMessage relayed;
    relayed.set_remote_addr(format_socket_addr(addr));
    *relayed.mutable_relayed_message() = message;
    if (!server.pub_conn()) {
        qrt_common::logger("kalvero_server::server")->warn("Redis pub_conn is not set!");
        co_return Result<void>();
    }
    co_return co_await publish_relayed(server, relayed);
}

asio::awaitable<Result<void>> send_local(Server& server, SocketAddr addr, const qrt::RendezvousMessage& message) {
    auto found = server.get_sender(addr);
    trace_delivery(server, found, addr, message);
    if (!found) co_return Result<void>();
    co_return co_await queue_locally(server, addr, found->sender, message);
}

}  // namespace kalvero_server
