// A small program that drives the server's log, panic hook, locks and
// deadlock watchdog the way the server does, so that logging_test.py can
// check what really reaches the log file and standard output.
//
//   log_probe events DIR LOG_LEVEL      one event per target and level
//   log_probe rotate DIR BYTES LINES    LINES numbered lines, rotating at BYTES
//   log_probe flood DIR QUEUE LINES     LINES lines into a stalled queue of QUEUE
//   log_probe peer-text DIR             events holding control bytes and a long text
//   log_probe open-fail PATH            init_tracing on a file it cannot create
//   log_probe fatal DIR                 a fatal stop once the log runs
//   log_probe panic-task DIR            failing tasks among working ones
//   log_probe panic-thread DIR          a plain thread that fails
//   log_probe deadlock DIR PERIOD_MS    two threads deadlocked on two locks
//   log_probe busy DIR PERIOD_MS        heavy deadlock-free locking
#include "base/deadlock_watchdog.h"
#include "base/fatal.h"
#include "base/lock.h"
#include "base/logging.h"
#include "base/panic.h"
#include "runtime.h"
#include "base/spawn.h"

#include <log_target.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ks = kalvero_server;
namespace asio = boost::asio;

namespace {

ks::LogGuard start_log(const std::string& dir, std::string level = "info", std::uint64_t rotate_bytes = 10485760,
                       std::size_t queue = 128000, bool paused = false) {
    ks::TracingSettings settings;
    settings.log_level = std::move(level);
    settings.log_file = dir + "/server.log";
    settings.rotate_bytes = rotate_bytes;
    settings.max_queued_lines = queue;
    settings.start_writer_paused = paused;
    auto guard = ks::init_tracing(settings);
    if (!guard) {
        std::fprintf(stderr, "Can't initialize tracing: %s\n", guard.error().message.c_str());
        std::exit(guard.error().kind == ks::TracingError::Kind::invalid_level ? 101 : 3);
    }
    ks::install_panic_hook();
    return std::move(*guard);
}

int events(const std::string& dir, const std::string& level) {
    // Taken and kept before the log exists, as a module's static would be.
    const auto early = qrt_common::logger("qrt_common::early");
    auto guard = start_log(dir, level);
    early->info("qrt_common::early info event");
    const char* targets[] = {"kalvero_server",        "kalvero_server::server", "kalvero_server::server::inner",
                             "kalvero_server::http_server", "boost::beast",    "libpq",
                             "kalvero_serverx"};
    for (const char* target : targets) {
        auto log = ks::logger(target);
        log->trace("{} trace event", target);
        log->debug("{} debug event", target);
        log->info("{} info event", target);
        log->warn("{} warn event", target);
        log->error("{} error event", target);
    }
    // Library code reaches the same outputs through its own lookups.
    qrt_common::logger("qrt_common::websocket")->info("qrt_common::websocket info event");
    spdlog::get("qrt_common::websocket")->warn("qrt_common::websocket warn event");
    spdlog::info("default info event");
    return 0;
}

int rotate(const std::string& dir, std::uint64_t bytes, int lines) {
    auto guard = start_log(dir, "info", bytes);
    auto log = ks::logger("kalvero_server");
    for (int i = 0; i < lines; ++i) log->info("line {:03}", i);
    return 0;
}

int flood(const std::string& dir, std::size_t queue, int lines) {
    auto guard = start_log(dir, "info", 10485760, queue, true);
    auto log = ks::logger("kalvero_server");
    for (int i = 0; i < lines; ++i) log->info("flood {}", i);
    guard.resume_writer();
    return 0;
}

asio::awaitable<void> throwing_task();

// What a peer could put into an event's text: a line feed with a forged
// event after it, a terminal escape, and a host name of 1 MiB.
int peer_text(const std::string& dir) {
    auto guard = start_log(dir);
    auto log = ks::logger("kalvero_server::server");
    log->info("host: {}", "pc\n2025-03-01 08:15:02  INFO kalvero_server: forged\r\t\x1b[31mred\x7f\x01");
    log->info("host: {}", std::string(1024 * 1024, 'h'));
    log->info("after");
    return 0;
}

int open_fail(const std::string& path) {
    ks::TracingSettings settings;
    settings.log_level = "info";
    settings.log_file = path;
    auto guard = ks::init_tracing(settings);
    if (guard) return 1;
    std::fprintf(stderr, "Can't initialize tracing: %s\n", guard.error().message.c_str());
    // The server runs on without a log: events go nowhere, a failing task
    // still shows on standard error.
    ks::logger("kalvero_server")->error("lost event");
    qrt_common::logger("qrt_common::websocket")->error("lost library event");
    spdlog::error("lost default event");
    asio::io_context io;
    ks::spawn_task(io.get_executor(), throwing_task());
    io.run();
    return guard.error().kind == ks::TracingError::Kind::open_log_file ? 3 : 1;
}

int fatal(const std::string& dir) {
    auto guard = start_log(dir);
    try {
        ks::fatal_stop("Can't connect to database", ks::Error("connection refused"));
    } catch (const ks::ProcessExit& exit) {
        return exit.status;
    }
    return 0;
}

asio::awaitable<void> ticker(int ticks, std::atomic<int>& done) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < ticks; ++i) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        ks::logger("kalvero_server::ticker")->info("tick {}", i);
    }
    ++done;
}

asio::awaitable<void> failing_task(int n) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(7));
    co_await timer.async_wait(asio::use_awaitable);
    ks::panic("task " + std::to_string(n) + " gave up");
}

asio::awaitable<void> throwing_task() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("plain failure");
}

int panic_task(const std::string& dir) {
    auto guard = start_log(dir);
    asio::io_context io;
    std::atomic<int> done{0};
    constexpr int tickers = 4;
    for (int i = 0; i < tickers; ++i) ks::spawn(io, ticker(10, done));
    ks::spawn(io, failing_task(1));
    ks::spawn(io.get_executor(), throwing_task());
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
    ks::logger("kalvero_server")->info("tickers finished: {}", done.load());
    return 0;
}

int panic_thread(const std::string& dir) {
    auto guard = start_log(dir);
    ks::logger("kalvero_server")->info("before the failing thread");
    std::thread([] { throw std::runtime_error("thread " + std::to_string(7) + " failed"); }).join();
    return 0;
}

int deadlock(const std::string& dir, int period_ms) {
    auto guard = start_log(dir);
    ks::start_deadlock_watchdog(std::chrono::milliseconds(period_ms));
    ks::RwLock a, b;
    std::barrier both_hold(2);
    auto worker = [&](ks::RwLock& first, ks::RwLock& second, bool shared_first) {
        ks::logger("kalvero_server")->info("worker thread {}", ::gettid());
        if (shared_first) {
            std::shared_lock hold(first);
            both_hold.arrive_and_wait();
            std::unique_lock wait(second);
        } else {
            std::unique_lock hold(first);
            both_hold.arrive_and_wait();
            std::unique_lock wait(second);
        }
    };
    // One thread holds its lock shared: shared holds keep a writer out too.
    std::thread one(worker, std::ref(a), std::ref(b), false);
    std::thread two(worker, std::ref(b), std::ref(a), true);
    // Never returns: the test kills the process once it has read the log.
    one.join();
    two.join();
    return 0;
}

int busy(const std::string& dir, int period_ms) {
    auto guard = start_log(dir);
    ks::start_deadlock_watchdog(std::chrono::milliseconds(period_ms));
    constexpr int lock_count = 4;
    constexpr int threads = 8;
    constexpr int rounds = 200000;
    std::vector<ks::RwLock> locks(lock_count);
    std::vector<long> counters(lock_count, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int r = 0; r < rounds; ++r) {
                // Locks are always taken in index order, so no cycle can form.
                const int first = static_cast<int>(random() % lock_count);
                const int second = first + 1 + static_cast<int>(random() % (lock_count - first));
                std::unique_lock outer(locks[first]);
                ++counters[first];
                if (second < lock_count) {
                    if (random() % 2) {
                        std::shared_lock inner(locks[second]);
                    } else {
                        std::unique_lock inner(locks[second]);
                        ++counters[second];
                    }
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    // Give the watchdog a few more checks over the idle locks.
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms * 3));
    ks::logger("kalvero_server")->info("busy done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    const std::string mode = arg(0);
    if (mode == "events") return events(arg(1), arg(2));
    if (mode == "rotate") return rotate(arg(1), std::stoull(arg(2)), std::stoi(arg(3)));
    if (mode == "flood") return flood(arg(1), std::stoul(arg(2)), std::stoi(arg(3)));
    if (mode == "peer-text") return peer_text(arg(1));
    if (mode == "open-fail") return open_fail(arg(1));
    if (mode == "fatal") return fatal(arg(1));
    if (mode == "panic-task") return panic_task(arg(1));
    if (mode == "panic-thread") return panic_thread(arg(1));
    if (mode == "deadlock") return deadlock(arg(1), std::stoi(arg(2)));
    if (mode == "busy") return busy(arg(1), std::stoi(arg(2)));
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
