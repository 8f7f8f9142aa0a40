// The asynchronous main of kalvero-server.
#pragma once

#include "options/options.h"
#include "runtime.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace kalvero_server {

// Reads the options from `args` (the process's arguments) and the
// environment, then runs the server. A failure to read them ends the
// process with "Can't parse options". Runs on the runtime's main loop: its
// blocking steps (file reads, the city database load) hold up no worker,
// and every task it starts goes to a worker loop.
boost::asio::awaitable<void> start_server(std::vector<std::string> args, Runtime& runtime);

// Brings the server up with the options read and runs it until its
// listeners end.
boost::asio::awaitable<void> run_server(Options options, Runtime& runtime);

}  // namespace kalvero_server
