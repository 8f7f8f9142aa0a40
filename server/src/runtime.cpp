#include "runtime.h"

#include "base/decimal.h"
#include "base/fatal.h"
#include "options/processors.h"
#include "base/spawn.h"
#include "unicode_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kalvero_server {
namespace {

void serve(boost::asio::io_context& context) {
    // A handler that throws ends only what it was doing; the thread goes
    // on serving the other tasks.
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            report_task_failure(std::current_exception());
        }
    }
}

int status_of(const std::exception_ptr& outcome) {
    if (!outcome) return 0;
    try {
        std::rethrow_exception(outcome);
    } catch (const ProcessExit& exit) {
        return exit.status;
    } catch (const std::exception& failure) {
        write_fatal_message(std::string("start-up failed: ") + failure.what());
    } catch (...) {
        write_fatal_message("start-up failed with an unknown exception");
    }
    return exit_status_fatal;
}

}  // namespace

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free number, which is this one.
            ::open("/dev/null", O_RDWR);
        }
    }
}

boost::system::result<std::size_t, std::string> worker_count(const Environment& env) {
    const std::string name = worker_threads_variable;
    auto raw = env(name);
    if (!raw) return available_processors();
    if (!qrt_common::is_valid_utf8(*raw)) return name + " must be valid unicode";
    auto count = parse_unsigned_decimal<std::size_t>(*raw);
    if (!count) {
        return name + " must be a whole number above 0, error: " + count.error() + ", value: " + *raw;
    }
    if (*count == 0) return name + " cannot be set to 0";
    return *count;
}

void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                std::source_location spawned_at) {
    spawn(executor, std::move(task), spawned_at);
}

int run_runtime(std::size_t worker_threads,
                std::function<boost::asio::awaitable<void>()> async_main) {
    std::optional<boost::asio::io_context> context;
    std::vector<std::thread> workers;
    std::promise<std::exception_ptr> finished;
    auto outcome = finished.get_future();
    try {
        context.emplace(static_cast<int>(std::min<std::size_t>(worker_threads, 1 << 20)));
        auto work = boost::asio::make_work_guard(*context);
        // Every worker exists before the main starts, so that a pool that
        // cannot be built fails before anything of start-up has run.
        for (std::size_t i = 0; i < worker_threads; ++i) {
            workers.emplace_back([&context] { serve(*context); });
        }
        boost::asio::co_spawn(*context, async_main(),
                              [&finished](std::exception_ptr failure) {
                                  finished.set_value(failure);
                              });
        const std::exception_ptr failure = outcome.get();
        // Every task still alive is dropped where it stands: stopping the
        // context and destroying it releases their frames and sockets.
        context->stop();
        for (auto& worker : workers) worker.join();
        work.reset();
        context.reset();
        return status_of(failure);
    } catch (const std::system_error& failure) {
        write_fatal_message(std::string("Failed building the Runtime: ") + failure.what());
        if (context) context->stop();
        for (auto& worker : workers) worker.join();
        return exit_status_fatal;
    }
}

}  // namespace kalvero_server
