#include "rendezvous/pubsub.h"

#include "base/socket_addr.h"
#include "log_target.h"
#include "rendezvous/delivery.h"
#include "rendezvous/code_location.h"
#include "store/subscriptions.h"
#include "wire/readable_text.h"
#include "wire/wire_codec.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include <algorithm>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }

std::string fmt_debug(const SubsToNotify& subs) {
    std::string ids;
    for (const auto& id : subs.to_notify) ids += (ids.empty() ? "\"" : ", \"") + id + "\"";
    return fmt::format("SubsToNotify {{ notifier_id: \"{}\", is_online: {}, to_notify: [{}] }}", subs.notifier_id,
                       subs.is_online, ids);
}

asio::awaitable<void> notify(Server& server, const SubsToNotify& subs) {
    server_log()->trace("Notifying: {}", fmt_debug(subs));
    for (const auto& id : subs.to_notify) {
        auto state = co_await server.database().get_server(id);
        if (!state) {
            server_log()->error("{}", with_code_location(state.error().text_with_causes()));
            co_return;
        }
        if (!*state) {
            server_log()->trace("Peer with id {} not found", id);
            continue;
        }
        qrt::RendezvousMessage changed;
        auto* status = changed.mutable_peer_status_changed();
        status->set_id(subs.notifier_id);
        status->set_online(subs.is_online);
        // Whether it arrived does not matter: a subscriber that has just gone
        // has nothing to be told.
        (void)co_await send_local(server, (*state)->addr, changed);
    }
}

asio::awaitable<void> relay(Server& server, const std::string& payload) {
    auto relayed = qrt_common::decode<qrt::RelayedRendezvousMessage>(std::string_view(payload));
    if (!relayed) {
        server_log()->error("Invalid pubsub message: {}", relayed.error().message());
        co_return;
    }
    std::string why;
    const auto addr = parse_socket_addr(relayed->remote_addr(), &why);
    if (!addr) {
        server_log()->error("{}", with_code_location(why));
        co_return;
    }
    // An absent message is delivered as an empty one.
    const qrt::RendezvousMessage& message = relayed->relayed_message();
    // The readable form shows a master key the message carries as MASKED.
    server_log()->debug("Pubsub message: {}", qrt_common::readable_text(message));
    if (auto delivered = co_await send_local(server, *addr, message); !delivered) {
        server_log()->error("{}", with_code_location(delivered.error().text_with_causes()));
    }
}

// Subscribes and handles messages until the connection fails; the error says why.
asio::awaitable<Error> subscribe_and_serve(RedisSubscriber& subscriber, Server& server, bool& subscribed) {
    server_log()->debug("Subscribe for channels: {}, {}", relay_channel, notify_channel);
    std::vector<std::string> channels{std::string(relay_channel), std::string(notify_channel)};
    if (auto done = co_await subscriber.subscribe(std::move(channels)); !done) {
        co_return Error(done.error()).context(std::string("Subscribe"));
    }
    subscribed = true;
    for (;;) {
        auto message = co_await subscriber.next_message();
        if (!message) co_return Error(std::string("Redis connection closed"));
        co_await handle_pubsub_message(server, *message);
    }
}

}  // namespace

asio::awaitable<void> handle_pubsub_message(Server& server, const RedisMessage& message) {
    if (message.channel == notify_channel) {
        auto subs = parse_subs_to_notify(message.payload);
        if (!subs) {
            server_log()->error("Invalid pubsub message: {}", subs.error().text_with_causes());
            co_return;
        }
        co_await notify(server, *subs);
    } else if (message.channel == relay_channel) {
        co_await relay(server, message.payload);
    }
}

asio::awaitable<void> run_pubsub(std::shared_ptr<RedisSubscriber> subscriber, std::shared_ptr<Server> server,
                                 PubsubPauses pauses) {
    if (!subscriber) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = pauses.first;
    for (;;) {
        bool subscribed = false;
        const Error ended = co_await subscribe_and_serve(*subscriber, *server, subscribed);
        qrt_common::logger("kalvero_server")->error("Redis error: {}", ended.text_with_causes());
        if (subscribed) pause = pauses.first;
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, pauses.max);
    }
}

}  // namespace kalvero_server
