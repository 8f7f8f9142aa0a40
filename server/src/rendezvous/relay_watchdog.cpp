#include "rendezvous/relay_watchdog.h"

#include "base/spawn.h"
#include "rendezvous/code_location.h"
#include "log_target.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <source_location>
#include <string_view>
#include <utility>

namespace kalvero_server {

namespace {

namespace asio = boost::asio;

constexpr const char* target = "kalvero_server::server";

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger(target); }

// A side that has attached and whose connection has ended. One that has not
// attached yet is not closed.
bool side_closed(const std::optional<OutgoingSender>& side) { return side && side->closed(); }

qrt::ConnectionsTraffic snapshot(const Server& server) {
    qrt::ConnectionsTraffic report;
    server.for_each_relay([&report](const std::string& uuid, const RelayState& state) {
        auto* one = report.add_connections();
        one->set_uuid(uuid);
        one->set_active(!side_closed(state.server) && !side_closed(state.client));
        one->set_traffic(state.traffic);
    });
    return report;
}

}  // namespace

asio::awaitable<void> relay_watchdog_pass(Server& server) {
    auto log = server_log();
    qrt::ConnectionsTraffic report = snapshot(server);
    if (auto stored = co_await server.database().update_connections(std::move(report)); !stored) {
        log->error("{}", with_code_location(stored.error().text_with_causes()));
    }
    server.remove_relays_if([&log](const std::string& uuid, const RelayState& state) {
        if (side_closed(state.server)) {
            log->debug("Relay {} server closed, droppped.", uuid);
            return true;
        }
        if (side_closed(state.client)) {
            log->debug("Relay {} client closed, droppped.", uuid);
            return true;
        }
        return false;
    });
}

asio::awaitable<void> run_relay_watchdog(std::shared_ptr<Server> server, std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        co_await relay_watchdog_pass(*server);
        next += period;
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // cancelled: the process is going down
    }
}

void start_relay_watchdog(std::shared_ptr<Server> server, const asio::any_io_executor& executor,
                          std::chrono::steady_clock::duration period) {
    spawn(executor, run_relay_watchdog(std::move(server), period));
}

}  // namespace kalvero_server
