// Starting tasks on the runtime. Every task of the server starts here, so a
// failure that escapes one is written to the log by the panic hook and ends
// that task alone, while the runtime and every other task go on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <source_location>
#include <utility>

namespace kalvero_server {

// Gives the event loop on which the next connection or task is to run (the
// runtime's worker loops in turn). An empty one means "where the caller
// runs".
using LoopPicker = std::function<boost::asio::any_io_executor()>;

// Runs `task` and logs any failure that escapes it (location: the failure's
// own, else `spawned_at`). Completes normally either way.
boost::asio::awaitable<void> contained(boost::asio::awaitable<void> task, std::source_location spawned_at);

// Starts a detached task.
template <class ExecutionContextOrExecutor>
void spawn(ExecutionContextOrExecutor&& where, boost::asio::awaitable<void> task,
           std::source_location spawned_at = std::source_location::current()) {
    boost::asio::co_spawn(std::forward<ExecutionContextOrExecutor>(where), contained(std::move(task), spawned_at),
                          boost::asio::detached);
}

// Starts a detached task on a strand of its own on `executor`. What the task
// makes from `co_await this_coro::executor` (a socket, a timer, a stream two
// of its branches share) then completes one handler at a time, however many
// threads run the loop.
template <class Executor>
void spawn_on_strand(const Executor& executor, boost::asio::awaitable<void> task,
                     std::source_location spawned_at = std::source_location::current()) {
    spawn(boost::asio::make_strand(executor), std::move(task), spawned_at);
}

// Starts a task whose end `token` learns of (e.g. use_awaitable or a
// handler taking std::exception_ptr); a failure has been logged by then and
// does not reach the token.
template <class ExecutionContextOrExecutor, class CompletionToken>
auto spawn(ExecutionContextOrExecutor&& where, boost::asio::awaitable<void> task, CompletionToken&& token,
           std::source_location spawned_at = std::source_location::current()) {
    return boost::asio::co_spawn(std::forward<ExecutionContextOrExecutor>(where),
                                 contained(std::move(task), spawned_at), std::forward<CompletionToken>(token));
}

}  // namespace kalvero_server
