#include "rendezvous/relay_request.h"

#include "log_target.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kalvero_server {

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }

// The side's attachment, in one locked step, so that a chunk the server side
// forwards meanwhile is either in the stash taken here or finds the client's
// queue already set. What the client side takes is written after the lock
// is released.
std::optional<std::deque<Chunk>> attach(Locked<RelayState>& relay, bool client_side, const OutgoingSender& sender) {
    std::unique_lock lock(relay.lock);
    RelayState& state = relay.value;
    if (!client_side) {
        // The stash holds what this very side sent: handing it back would
        // echo the controlled peer's own bytes to it. It stays for the client.
        state.server = sender;
        return std::nullopt;
    }
    state.client = sender;
    std::optional<std::deque<Chunk>> taken = std::exchange(state.stash, std::nullopt);
    state.stash_bytes = 0;
    return taken;
}

}  // namespace

HandlerResult handle_request_relay(MessageContext& ctx, const qrt::RequestRelay& message) {
    const std::string uuid = message.uuid();
    // A request that names the controlled peer comes from the controlling one.
    const bool client_side = !message.server_id().empty();
    auto log = server_log();
    const RelayState fresh =
        RelayState::make(uuid, ctx.server->options().this_server, message.server_id(), message.client_id());
    auto [relay, created] = ctx.server->find_or_add_relay(uuid, fresh);
    if (created) log->debug("Creating relay state: {}", fresh.fmt_debug());
    log->debug("{}: Relay created by {} request {}", ctx.label, client_side ? "client" : "server", uuid);
    std::optional<std::deque<Chunk>> stash = attach(*relay, client_side, ctx.sender);
    if (stash) {
        for (auto& chunk : *stash) {
            log->debug("{}: Send {} bytes from stash to client.", ctx.label, chunk.size());
            auto sent = co_await ctx.stream.send_raw(std::move(chunk));
            if (!sent) co_return fail<ConnectionMode>(from_common(sent.error()));
        }
    }
    co_return client_side ? ConnectionMode::client_relay(uuid) : ConnectionMode::server_relay(uuid);
}

}  // namespace kalvero_server
