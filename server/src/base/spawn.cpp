#include "base/spawn.h"

#include "base/panic.h"

#include <exception>

namespace kalvero_server {

boost::asio::awaitable<void> contained(boost::asio::awaitable<void> task, std::source_location spawned_at) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) log_panic(panic_info(failure, spawned_at));
}

}  // namespace kalvero_server
