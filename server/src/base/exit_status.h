// The exit statuses of the server process, apart from 0.
#pragma once

namespace kalvero_server {

// A fatal stop of start-up or a failure that reached std::terminate.
inline constexpr int exit_status_fatal = 101;
// The command line could not be read.
inline constexpr int exit_status_usage = 2;

}  // namespace kalvero_server
