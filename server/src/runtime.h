// The process entry's runtime: one io_context served by a pool of worker
// threads, on which every listener, connection and background task runs.
#pragma once

#include "base/environment.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <functional>
#include <source_location>
#include <string>

namespace kalvero_server {

inline constexpr const char* worker_threads_variable = "KALVERO_WORKER_THREADS";

// Makes the process safe to run as a server: SIGPIPE ignored, so that a
// write to a vanished peer fails with EPIPE instead of killing the process,
// and descriptors 0 to 2 open (on /dev/null where closed), so that the
// first socket or file never lands on a standard stream's number.
void prepare_process();

// KALVERO_WORKER_THREADS when set (a whole number above 0), else the
// processors available to the process. The error names the variable.
boost::system::result<std::size_t, std::string> worker_count(const Environment& env);

// Runs `async_main` on a runtime of `worker_threads` threads until it
// completes, then stops every task still alive and returns the exit
// status: 0 when it returned, the status of a ProcessExit it threw, 101 for
// any other failure (or when the runtime cannot be built).
int run_runtime(std::size_t worker_threads, std::function<boost::asio::awaitable<void>()> async_main);

// Starts a background task on `executor` (through spawn() of spawn.h). A
// failure that escapes it ends that task alone and is written by the panic
// hook; the runtime and every other task go on.
void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                std::source_location spawned_at = std::source_location::current());

}  // namespace kalvero_server
