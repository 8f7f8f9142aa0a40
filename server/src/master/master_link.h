// The slave's link to its master: log in with the installation's API key,
// forward the session reports of the link queue once the master has taken
// the login, read the master's answers, and after any failure wait and
// connect again, for the life of the process. Reports wait in the queue, in
// order, while the master is away or refuses the login; one whose write
// fails stays first for the next connection.
//
// The link alone uses its connection. Its reader and its report writer share
// one WebSocket stream, so the whole link (coroutines, socket, timers) runs on
// one strand of the executor it is started on, however many threads run that
// executor.
#pragma once

#include "master/link_queue.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace kalvero_server {

// Time limits of the link. A master may accept and then fall silent, stop
// reading, or vanish without closing; each limit turns such a wait into a
// connection error, logged and followed by the retry, instead of a link
// that hangs for good while the queue fills and reports are refused.
struct MasterLinkLimits {
    // One address's TCP connect, TLS handshake and WebSocket handshake together.
    std::chrono::milliseconds connect_timeout{30'000};
    // One message (the login or a report) written whole. A master that stops
    // reading fills the socket buffers, and the next write then runs out.
    std::chrono::milliseconds write_timeout{30'000};
    // From the login written to the master's answer; no report goes out
    // before it.
    std::chrono::milliseconds login_answer_timeout{30'000};
    // The link sends no pings of its own, so TCP keep-alive finds a path that
    // died without a word: the first probe after `keep_alive_idle` without
    // traffic, then one every `keep_alive_interval`, and the connection fails
    // after `keep_alive_probes` unanswered ones. Data the master does not
    // acknowledge fails it after the same total time.
    std::chrono::seconds keep_alive_idle{30};
    std::chrono::seconds keep_alive_interval{10};
    int keep_alive_probes = 3;
    // The pause between a failed connection and the next attempt.
    float retry_delay_secs = 5.0f;
};

// `certificate` is the PEM text of the installation's CA: the master's
// certificate must be issued by it and name the URL's host, or the login
// (with the key) is never sent. Never completes.
boost::asio::awaitable<void> run_master_link(std::string url, std::string certificate, std::string api_key,
                                             LinkReceiver queue, MasterLinkLimits limits = {});

}  // namespace kalvero_server
