#include "options/processors.h"
#include "runtime.h"

#include "base/fatal.h"
#include "test_environment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace kalvero_server {
namespace {

namespace fs = std::filesystem;
using testing::fixed_environment;

TEST(WorkerCountTest, VariableFirstElseAvailableProcessors) {
    auto unset = worker_count(fixed_environment({}));
    ASSERT_TRUE(unset);
    EXPECT_EQ(*unset, available_processors());
    EXPECT_GE(available_processors(), 1u);
    auto four = worker_count(fixed_environment({{"KALVERO_WORKER_THREADS", "4"}}));
    ASSERT_TRUE(four);
    EXPECT_EQ(*four, 4u);

    struct Case {
        const char* value;
        const char* message;
    };
    const Case rejected[] = {
        {"0", "KALVERO_WORKER_THREADS cannot be set to 0"},
        {"-1",
         "KALVERO_WORKER_THREADS must be a whole number above 0, error: invalid digit found in "
         "string, value: -1"},
        {" 4",
         "KALVERO_WORKER_THREADS must be a whole number above 0, error: invalid digit found in "
         "string, value:  4"},
        {"four",
         "KALVERO_WORKER_THREADS must be a whole number above 0, error: invalid digit found in "
         "string, value: four"},
        {"", "KALVERO_WORKER_THREADS must be a whole number above 0, error: cannot parse integer "
             "from empty string, value: "},
        {"\xff", "KALVERO_WORKER_THREADS must be valid unicode"},
    };
    for (const auto& c : rejected) {
        auto count = worker_count(fixed_environment({{"KALVERO_WORKER_THREADS", c.value}}));
        ASSERT_FALSE(count) << c.value;
        EXPECT_EQ(count.error(), c.message);
    }
}

namespace asio = boost::asio;

TEST(RunRuntimeTest, OutcomeOfTheAsyncMainIsTheExitStatus) {
    struct Case {
        const char* what;
        std::function<asio::awaitable<void>(Runtime&)> async_main;
        int status;
    };
    const Case cases[] = {
        {"returned", [](Runtime&) -> asio::awaitable<void> { co_return; }, 0},
        {"fatal stop",
         [](Runtime&) -> asio::awaitable<void> {
             fatal_stop("Can't parse options", Error("bad"));
             co_return;
         },
         101},
        {"command line exit",
         [](Runtime&) -> asio::awaitable<void> {
             throw ProcessExit{2};
             co_return;
         },
         2},
        {"other failure",
         [](Runtime&) -> asio::awaitable<void> {
             throw std::runtime_error("unexpected");
             co_return;
         },
         101},
    };
    for (const auto& c : cases) EXPECT_EQ(run_runtime(2, c.async_main), c.status) << c.what;
}

TEST(RunRuntimeTest, TasksStillAliveAreReleasedWhenTheMainReturns) {
    auto on_worker = std::make_shared<int>(7);
    auto on_main = std::make_shared<int>(8);
    std::weak_ptr<int> watch_worker = on_worker;
    std::weak_ptr<int> watch_main = on_main;
    auto sleeper = [](std::shared_ptr<int> token) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await timer.async_wait(asio::use_awaitable);
        (void)token;
    };
    const int status = run_runtime(2, [&](Runtime& runtime) -> asio::awaitable<void> {
        spawn_task(runtime.next_loop(), sleeper(std::move(on_worker)));
        spawn_task(co_await asio::this_coro::executor, sleeper(std::move(on_main)));
        co_return;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(watch_worker.expired());
    EXPECT_TRUE(watch_main.expired());
}

// One worker thread: a failure of one task or handler must not take the
// thread, and with it everything else, down.
TEST(RunRuntimeTest, FailureOfOneTaskLeavesTheOthersRunning) {
    std::atomic<int> failures{0};
    std::atomic<bool> later_task_ran{false};
    const int status = run_runtime(1, [&](Runtime& runtime) -> asio::awaitable<void> {
        auto main_loop = co_await asio::this_coro::executor;
        auto worker = runtime.loops().at(0);
        spawn_task(worker, [](std::atomic<int>& count) -> asio::awaitable<void> {
            ++count;
            throw std::runtime_error("task failure");
            co_return;
        }(failures));
        asio::post(worker, [&failures] {
            ++failures;
            throw std::runtime_error("handler failure");
        });
        while (failures < 2) co_await asio::post(main_loop, asio::use_awaitable);
        spawn_task(worker, [](std::atomic<bool>& ran) -> asio::awaitable<void> {
            ran = true;
            co_return;
        }(later_task_ran));
        while (!later_task_ran) co_await asio::post(main_loop, asio::use_awaitable);
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(later_task_ran);
}

// Start-up blocks its thread on file reads and the city database; with a
// single worker, a task it started (the master link) must run meanwhile.
TEST(RunRuntimeTest, MainRunsOnTheCallingThreadWhileTheWorkerServes) {
    const auto caller = std::this_thread::get_id();
    std::thread::id main_thread, task_thread;
    bool main_loop_is_current = false, worker_loop_is_current = false;
    bool task_ran_while_main_blocked = false;
    const int status = run_runtime(1, [&](Runtime& runtime) -> asio::awaitable<void> {
        main_thread = std::this_thread::get_id();
        main_loop_is_current = Runtime::current_loop() == runtime.main_loop();
        std::promise<void> ran;
        // The task's frame outlives this statement: what it touches comes in
        // as parameters, not as captures of a temporary lambda.
        spawn_task(runtime.next_loop(),
                   [](Runtime& rt, std::thread::id& thread, bool& on_worker, std::promise<void>& done)
                       -> asio::awaitable<void> {
                       thread = std::this_thread::get_id();
                       on_worker = Runtime::current_loop() == rt.loops().at(0);
                       done.set_value();
                       co_return;
                   }(runtime, task_thread, worker_loop_is_current, ran));
        // Blocking, not co_await: the way a synchronous load holds the thread.
        task_ran_while_main_blocked = ran.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        co_return;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(main_thread, caller);
    EXPECT_TRUE(main_loop_is_current);
    EXPECT_TRUE(task_ran_while_main_blocked);
    EXPECT_NE(task_thread, caller);
    EXPECT_TRUE(worker_loop_is_current);
    EXPECT_FALSE(Runtime::current_loop()) << "outside the runtime no loop is current";
}

// Each loop is served by one thread of its own; next_loop() visits them in
// turn; an operation run on another loop hands its result back to the
// caller's loop.
TEST(RunRuntimeTest, OneThreadPerLoopInTurnAndCallsAcrossLoops) {
    constexpr std::size_t workers = 3;
    std::vector<std::thread::id> threads;
    std::vector<bool> in_turn;
    int answer = 0;
    bool back_on_main = false;
    const int status = run_runtime(workers, [&](Runtime& runtime) -> asio::awaitable<void> {
        const auto& loops = runtime.loops();
        for (std::size_t i = 0; i < 2 * workers; ++i) in_turn.push_back(runtime.next_loop() == loops[i % workers]);
        for (const auto& loop : loops) {
            for (int twice = 0; twice < 2; ++twice) {
                threads.push_back(co_await asio::co_spawn(
                    loop, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
                    asio::use_awaitable));
            }
        }
        answer = co_await asio::co_spawn(
            loops[1], [](int value) -> asio::awaitable<int> { co_return value * 2; }(21), asio::use_awaitable);
        back_on_main = Runtime::current_loop() == runtime.main_loop();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(in_turn, std::vector<bool>(2 * workers, true));
    ASSERT_EQ(threads.size(), 2 * workers);
    std::set<std::thread::id> distinct;
    for (std::size_t i = 0; i < workers; ++i) {
        EXPECT_EQ(threads[2 * i], threads[2 * i + 1]) << "loop " << i << " moved between threads";
        EXPECT_NE(threads[2 * i], std::this_thread::get_id());
        distinct.insert(threads[2 * i]);
    }
    EXPECT_EQ(distinct.size(), workers);
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(back_on_main);
}

// A fake /proc/self/cgroup, /proc/self/mountinfo and cgroup tree.
class CgroupLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kalvero-cgroup-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text;
    }
    std::optional<std::size_t> limit(std::string_view cgroup, std::string_view mountinfo) {
        return cgroup_cpu_limit(cgroup, mountinfo, root_);
    }

    fs::path root_;
};

constexpr std::string_view v2_mounts =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr std::string_view v1_mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST_F(CgroupLimitTest, QuotaRoundsUpAndTheTightestAncestorWins) {
    write("sys/fs/cgroup/cpu.max", "max 100000\n");
    write("sys/fs/cgroup/app/cpu.max", "150000 100000\n");
    write("sys/fs/cgroup/app/worker/cpu.max", "max 100000\n");
    EXPECT_EQ(limit("0::/app/worker\n", v2_mounts), 2u);
    EXPECT_EQ(limit("0::/app\n", v2_mounts), 2u);
    EXPECT_EQ(limit("0::/\n", v2_mounts), std::nullopt);

    write("sys/fs/cgroup/app/worker/cpu.max", "50000 100000\n");
    EXPECT_EQ(limit("0::/app/worker\n", v2_mounts), 1u);
}

TEST_F(CgroupLimitTest, VersionOneControllerIsFound) {
    const std::string_view cgroup = "4:memory:/x\n2:cpu,cpuacct:/job\n0::/\n";
    write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
    write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(limit(cgroup, v1_mounts), std::nullopt);

    write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n");
    EXPECT_EQ(limit(cgroup, v1_mounts), 3u);
    EXPECT_EQ(limit("", v1_mounts), std::nullopt);
}

}  // namespace
}  // namespace kalvero_server
