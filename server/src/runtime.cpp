#include "runtime.h"

#include "base/decimal.h"
#include "base/fatal.h"
#include "options/processors.h"
#include "base/spawn.h"
#include "unicode_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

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

// An io_context whose services can be shut down before any context is
// destroyed: a task released on one loop may own a socket or timer of
// another, whose destructor must still find that loop's services.
struct Runtime::Loop : boost::asio::io_context {
    Loop() : io_context(1), work(boost::asio::make_work_guard(*this)) {}
    using io_context::shutdown;
    boost::asio::executor_work_guard<io_context::executor_type> work;
};

namespace {
thread_local const Runtime::executor_type* this_thread_loop = nullptr;
}

Runtime::Runtime(std::size_t worker_threads) : main_(std::make_unique<Loop>()) {
    const std::size_t count = std::max<std::size_t>(worker_threads, 1);
    workers_.reserve(count);
    loop_executors_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        workers_.push_back(std::make_unique<Loop>());
        loop_executors_.emplace_back(workers_.back()->get_executor());
    }
    try {
        // Every worker exists before the main starts, so that a runtime that
        // cannot be built fails before anything of start-up has run.
        for (std::size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this, i] {
                this_thread_loop = &loop_executors_[i];
                serve(*workers_[i]);
            });
        }
    } catch (...) {
        stop_and_release();
        throw;
    }
}

Runtime::~Runtime() { stop_and_release(); }

void Runtime::stop_and_release() {
    for (auto& loop : workers_) loop->stop();
    main_->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    // Every task still alive is dropped where it stands: its frame, sockets
    // and timers are released while every loop's services still exist.
    for (auto& loop : workers_) loop->shutdown();
    main_->shutdown();
}

Runtime::executor_type Runtime::next_loop() {
    return loop_executors_[next_.fetch_add(1, std::memory_order_relaxed) % loop_executors_.size()];
}

Runtime::executor_type Runtime::main_loop() const { return main_->get_executor(); }

std::optional<Runtime::executor_type> Runtime::current_loop() {
    if (this_thread_loop == nullptr) return std::nullopt;
    return *this_thread_loop;
}

std::exception_ptr Runtime::run_main(std::function<boost::asio::awaitable<void>(Runtime&)> async_main) {
    const executor_type main_executor = main_loop();
    const executor_type* outer = this_thread_loop;
    this_thread_loop = &main_executor;
    std::exception_ptr outcome;
    bool finished = false;
    boost::asio::co_spawn(*main_, async_main(*this), [this, &outcome, &finished](std::exception_ptr failure) {
        outcome = failure;
        finished = true;
        main_->stop();
    });
    while (!finished) {
        serve(*main_);
        if (!finished) main_->restart();
    }
    this_thread_loop = outer;
    return outcome;
}

int run_runtime(std::size_t worker_threads,
                std::function<boost::asio::awaitable<void>(Runtime&)> async_main) {
    std::optional<Runtime> runtime;
    try {
        runtime.emplace(worker_threads);
    } catch (const std::system_error& failure) {
        write_fatal_message(std::string("Failed building the Runtime: ") + failure.what());
        return exit_status_fatal;
    }
    const std::exception_ptr failure = runtime->run_main(std::move(async_main));
    runtime.reset();
    return status_of(failure);
}

}  // namespace kalvero_server
