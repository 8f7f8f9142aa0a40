// The relay watchdog: one long-running task that reports the traffic and the
// activity of every relayed session to the store and forgets the sessions of
// which a side has gone.
#pragma once

#include "rendezvous/server.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace kalvero_server {

inline constexpr std::chrono::steady_clock::duration relay_watchdog_period = std::chrono::seconds(60);

// One pass: the report (a failed store call is logged), then the removal.
boost::asio::awaitable<void> relay_watchdog_pass(Server& server);

// A pass at once, then one every `period`. A late pass runs at once and the
// next keeps its place in the schedule: none is skipped. Never returns.
boost::asio::awaitable<void> run_relay_watchdog(std::shared_ptr<Server> server,
                                                std::chrono::steady_clock::duration period = relay_watchdog_period);

// Starts `run_relay_watchdog` as a task of its own on `executor`.
void start_relay_watchdog(std::shared_ptr<Server> server, const boost::asio::any_io_executor& executor,
                          std::chrono::steady_clock::duration period = relay_watchdog_period);

}  // namespace kalvero_server
