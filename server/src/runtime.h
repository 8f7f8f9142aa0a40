// The process entry's runtime: one event loop per worker thread, plus the
// main thread's own loop on which the asynchronous main runs.
//
// Each worker thread runs one io_context (concurrency hint 1) and nothing
// else, so a task on a loop never runs on two threads and needs no strand:
// what one connection owns (its socket, its Beast stream, its buffers) is
// touched by its loop's thread alone, without locks. A listener accepts on
// one loop and hands every accepted socket to `next_loop()` in turn; the
// connection stays on that loop for its whole life.
//
// Sharing between loops:
// - A service used by tasks on several loops (a PostgreSQL pool, a Redis
//   client, the master link) lives on one loop, chosen once with
//   `next_loop()`. A caller on another loop runs the operation there and
//   waits for it:
//       co_await co_spawn(owner, op(args by value), use_awaitable);
//   The operation owns copies of its arguments, since the caller's frame may
//   be on another thread while it runs; the result comes back to the
//   caller's loop.
// - A plain call into an object owned by another loop is posted to it
//   (asio::post(owner, ...)); state read and written by several loops
//   without a single owner is guarded by the lock facility (base/lock.h),
//   never held across a co_await.
// - A concurrent_channel (base/bounded_queue.h) may be sent to from any loop.
#pragma once

#include "base/environment.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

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

// The worker loops and the main loop. Built by run_runtime(), which hands it
// to the asynchronous main; safe to use from any thread while it exists.
class Runtime {
public:
    using executor_type = boost::asio::any_io_executor;

    // Starts `worker_threads` (at least 1) threads, each serving a loop of
    // its own. std::system_error when a thread cannot be started.
    explicit Runtime(std::size_t worker_threads);
    // Stops every loop, joins the workers and releases every task still
    // alive where it stands.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The worker loops, one per worker thread, in a fixed order.
    const std::vector<executor_type>& loops() const { return loop_executors_; }
    // The worker loops in turn; what it returns is the loop a new connection
    // or a new shared service goes to.
    executor_type next_loop();
    // The loop of the thread that built the Runtime (the asynchronous main).
    executor_type main_loop() const;
    // The loop of the calling thread when it is one of this runtime's
    // threads (a worker or the main thread), else nothing.
    static std::optional<executor_type> current_loop();

    // Runs the main loop on the calling thread until `async_main` completes;
    // the failure that escaped it, if any.
    std::exception_ptr run_main(std::function<boost::asio::awaitable<void>(Runtime&)> async_main);

private:
    struct Loop;
    void stop_and_release();

    std::unique_ptr<Loop> main_;
    std::vector<std::unique_ptr<Loop>> workers_;
    std::vector<executor_type> loop_executors_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// Builds a Runtime of `worker_threads` workers, runs `async_main` on the
// calling thread's loop until it completes, then stops every task still
// alive and returns the exit status: 0 when it returned, the status of a
// ProcessExit it threw, 101 for any other failure (or when the runtime
// cannot be built).
int run_runtime(std::size_t worker_threads, std::function<boost::asio::awaitable<void>(Runtime&)> async_main);

// Starts a background task on `executor` (through spawn() of spawn.h). A
// failure that escapes it ends that task alone and is written by the panic
// hook; the runtime and every other task go on.
void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                std::source_location spawned_at = std::source_location::current());

}  // namespace kalvero_server
