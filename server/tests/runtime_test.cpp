#include "options/processors.h"
#include "runtime.h"

#include "base/fatal.h"
#include "test_environment.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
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
        std::function<asio::awaitable<void>()> async_main;
        int status;
    };
    const Case cases[] = {
        {"returned", []() -> asio::awaitable<void> { co_return; }, 0},
        {"fatal stop",
         []() -> asio::awaitable<void> {
             fatal_stop("Can't parse options", Error("bad"));
             co_return;
         },
         101},
        {"command line exit",
         []() -> asio::awaitable<void> {
             throw ProcessExit{2};
             co_return;
         },
         2},
        {"other failure",
         []() -> asio::awaitable<void> {
             throw std::runtime_error("unexpected");
             co_return;
         },
         101},
    };
    for (const auto& c : cases) EXPECT_EQ(run_runtime(2, c.async_main), c.status) << c.what;
}

TEST(RunRuntimeTest, TasksStillAliveAreReleasedWhenTheMainReturns) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    auto sleeper = [](std::shared_ptr<int> token) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await timer.async_wait(asio::use_awaitable);
        (void)token;
    };
    const int status = run_runtime(2, [&]() -> asio::awaitable<void> {
        spawn_task(co_await asio::this_coro::executor, sleeper(std::move(held)));
        co_return;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(watch.expired());
}

// One worker thread: a failure of one task or handler must not take the
// thread, and with it everything else, down.
TEST(RunRuntimeTest, FailureOfOneTaskLeavesTheOthersRunning) {
    std::atomic<int> failures{0};
    bool later_task_ran = false;
    const int status = run_runtime(1, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        spawn_task(executor, [](std::atomic<int>& count) -> asio::awaitable<void> {
            ++count;
            throw std::runtime_error("task failure");
            co_return;
        }(failures));
        asio::post(executor, [&failures] {
            ++failures;
            throw std::runtime_error("handler failure");
        });
        while (failures < 2) co_await asio::post(executor, asio::use_awaitable);
        spawn_task(executor, [](bool& ran) -> asio::awaitable<void> {
            ran = true;
            co_return;
        }(later_task_ran));
        while (!later_task_ran) co_await asio::post(executor, asio::use_awaitable);
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(later_task_ran);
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
