// The asynchronous main of kalvero-server.
#pragma once

#include "options/options.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace kalvero_server {

// Reads the options from `args` (the process's arguments) and the
// environment, then runs the server. A failure to read them ends the
// process with "Can't parse options".
boost::asio::awaitable<void> start_server(std::vector<std::string> args);

// Brings the server up with the options read and runs it until its
// listeners end.
boost::asio::awaitable<void> run_server(Options options);

}  // namespace kalvero_server
