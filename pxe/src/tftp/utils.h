// Awaitable helpers shared by the transfers: a time-out around an operation
// and blocking work moved to the file thread pool.
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace kalvero_pxe::tftp {

template <typename T>
using IoResult = boost::system::result<T, boost::system::error_code>;

// The operation's own result, or the error timed_out when the duration
// passes first (the operation is then cancelled and waited for).
template <typename T>
boost::asio::awaitable<IoResult<T>> with_timeout(std::chrono::steady_clock::duration duration,
                                                 boost::asio::awaitable<IoResult<T>> operation) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    auto first = co_await (std::move(operation) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return boost::system::error_code(boost::asio::error::timed_out);
}

inline bool is_timeout(const boost::system::error_code& error) { return error == boost::asio::error::timed_out; }

// Runs work() on the pool and resumes the awaiting coroutine on its own
// executor with the result; the coroutine's thread is free meanwhile.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(boost::asio::thread_pool& pool, Work work) {
    using Result = std::invoke_result_t<Work&>;
    // Not a coroutine itself: the work travels inside the initiation, never
    // as a temporary of a co_await expression.
    auto initiation = [&pool](auto handler, Work work) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work),
                                 guard = std::move(guard)]() mutable {
            Result result = work();
            auto executor = guard.get_executor();
            boost::asio::dispatch(executor, [handler = std::move(handler), result = std::move(result),
                                             guard = std::move(guard)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
        std::move(initiation), boost::asio::use_awaitable, std::move(work));
}

}  // namespace kalvero_pxe::tftp
