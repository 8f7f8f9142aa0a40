#include "rendezvous/relay_forwarding.h"

#include "log_target.h"

#include <mutex>
#include <optional>
#include <utility>

namespace kalvero_server {

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }

// What the locked step decided: hand the chunk to `target`, or stop with
// `outcome` (success when the chunk was stashed or discarded).
struct Decision {
    std::optional<OutgoingSender> target;
    Result<void> outcome;
};

Decision decide(Locked<RelayState>& relay, const std::string& label, Chunk& chunk, RelayDirection direction) {
    std::unique_lock lock(relay.lock);
    RelayState& state = relay.value;
    state.traffic += static_cast<std::int64_t>(chunk.size());
    if (direction == RelayDirection::to_server) {
        if (!state.server) return {};  // nobody to give it to yet: dropped, as the controlling side expects
        if (state.server->closed()) return {std::nullopt, Error(label + " relay closed")};
        return {state.server, Result<void>()};
    }
    if (state.client) {
        if (state.client->closed()) return {std::nullopt, Error(label + " relay closed")};
        return {state.client, Result<void>()};
    }
    if (!state.stash) return {std::nullopt, Error(label + ": Stash already sent.")};
    const std::size_t cost = stash_cost(chunk);
    if (state.stash_bytes + cost > max_relay_stash_bytes) {
        // Given up for good: the memory goes now, and the side that filled it
        // learns why its connection ends.
        state.stash.reset();
        state.stash_bytes = 0;
        return {std::nullopt, Error(fmt::format("{}: Relay {} dropped: the client side did not attach before {} "
                                                "bytes were waiting for it.",
                                                label, state.uuid, max_relay_stash_bytes))};
    }
    server_log()->debug("{} relay peer not ready, put {} bytes to stash.", label, chunk.size());
    state.stash_bytes += cost;
    state.stash->push_back(std::move(chunk));
    return {};
}

}  // namespace

boost::asio::awaitable<Result<void>> forward_relay_data(Server& server, std::string uuid, std::string label,
                                                        Chunk chunk, RelayDirection direction) {
    Decision decision;
    {
        auto relay = server.get_relay(uuid);
        if (!relay) co_return Error(label + " relay id not found");
        decision = decide(**relay, label, chunk, direction);
    }
    if (!decision.target) co_return decision.outcome;
    if (!co_await decision.target->send(std::move(chunk))) co_return Error("channel closed");
    co_return Result<void>();
}

}  // namespace kalvero_server
