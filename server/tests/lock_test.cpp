#include "base/lock.h"

#include "base/panic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kalvero_server {
namespace {

struct Move {
    int hold;
    bool hold_shared;
    int want;
    bool want_shared;
};

struct Scenario {
    const char* name;
    std::vector<Move> threads;
    int locks;
    // Each deadlock as indexes into `threads`.
    std::vector<std::set<int>> expected;
};

// Every thread takes its first lock; once all hold theirs, each asks for its
// second.
// Runs in a child process: the deadlocked threads never end.
[[noreturn]] void run_deadlocking(const Scenario& scenario) {
    auto* locks = new std::deque<RwLock>(static_cast<std::size_t>(scenario.locks));
    auto* all_hold = new std::barrier<>(static_cast<std::ptrdiff_t>(scenario.threads.size()));
    auto* ids = new std::vector<std::atomic<std::uint64_t>>(scenario.threads.size());
    for (std::size_t i = 0; i < scenario.threads.size(); ++i) {
        std::thread([=, move = scenario.threads[i]] {
            (*ids)[i] = static_cast<std::uint64_t>(::gettid());
            auto& held = (*locks)[static_cast<std::size_t>(move.hold)];
            auto& wanted = (*locks)[static_cast<std::size_t>(move.want)];
            move.hold_shared ? held.lock_shared() : held.lock();
            all_hold->arrive_and_wait();
            move.want_shared ? wanted.lock_shared() : wanted.lock();
        }).detach();
    }
    // Deadlocks form one after the other: wait (bounded) until as many exist
    // as expected, then compare which threads each holds.
    std::vector<Deadlock> found;
    for (int attempt = 0; attempt < 1000 && found.size() < scenario.expected.size(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        found = check_deadlock();
    }
    std::vector<std::set<std::uint64_t>> expected, got;
    for (const auto& members : scenario.expected) {
        std::set<std::uint64_t> threads;
        for (int i : members) threads.insert((*ids)[static_cast<std::size_t>(i)]);
        expected.push_back(threads);
    }
    for (const auto& deadlock : found) {
        std::set<std::uint64_t> threads;
        for (const auto& thread : deadlock) {
            threads.insert(thread.thread_id);
            // The backtrace is taken where the thread waits: inside this file's lambda.
            if (thread.backtrace.find('\n') == std::string::npos) std::_Exit(3);
        }
        got.push_back(threads);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    std::_Exit(got == expected ? 0 : 1);
}

TEST(RwLockTest, DetectorReportsEachCycleOfWaitingThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Scenario scenarios[] = {
        {"exclusive holds", {{0, false, 1, false}, {1, false, 0, false}}, 2, {{0, 1}}},
        // A shared hold keeps a writer waiting just as well.
        {"shared holds", {{0, true, 1, false}, {1, true, 0, false}}, 2, {{0, 1}}},
        {"readers wait for writers", {{0, false, 1, true}, {1, false, 0, true}}, 2, {{0, 1}}},
        // Asking for exclusive while holding shared waits on oneself.
        {"upgrade", {{0, true, 0, false}}, 1, {{0}}},
        {"three in a ring", {{0, false, 1, false}, {1, false, 2, false}, {2, false, 0, false}}, 3, {{0, 1, 2}}},
        {"two at once",
         {{0, false, 1, false}, {1, false, 0, false}, {2, true, 3, false}, {3, false, 2, false}},
         4,
         {{0, 1}, {2, 3}}},
        // A thread stuck behind a deadlock is not part of its cycle.
        {"bystander", {{0, false, 1, false}, {1, false, 0, false}, {2, false, 0, true}}, 3, {{0, 1}}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        EXPECT_EXIT(run_deadlocking(scenario), testing::ExitedWithCode(0), "");
    }
}

TEST(RwLockTest, WaitingBehindABusyHolderIsNoDeadlock) {
    RwLock lock;
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    std::atomic<bool> got_it{false};

    std::thread holder([&] {
        std::unique_lock hold(lock);
        std::unique_lock g(gate_mutex);
        gate.wait(g, [&] { return open; });
    });
    while (lock.try_lock_shared()) {  // until the holder has it
        lock.unlock_shared();
        std::this_thread::yield();
    }
    std::thread waiter([&] {
        std::shared_lock wait(lock);
        got_it = true;
    });
    // Well past the moment the waiter shows up as waiting.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(check_deadlock().empty());
    }
    EXPECT_FALSE(got_it);
    {
        std::lock_guard g(gate_mutex);
        open = true;
    }
    gate.notify_all();
    holder.join();
    waiter.join();
    EXPECT_TRUE(got_it);
}

TEST(RwLockTest, HeavyOrderedUseNeverLooksDeadlocked) {
    constexpr int lock_count = 3;
    constexpr int threads = 6;
    constexpr int rounds = 30000;
    std::deque<RwLock> locks(lock_count);
    std::vector<long> counters(lock_count, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::atomic<long> increments{0};
    std::thread checker([&] {
        while (!stop) reports += static_cast<int>(check_deadlock().size());
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            long mine = 0;
            for (int r = 0; r < rounds; ++r) {
                // Always in index order, with long enough holds that waits
                // outlast the short unrecorded phase now and then.
                const auto first = static_cast<std::size_t>(random() % lock_count);
                std::unique_lock outer(locks[first]);
                ++counters[first];
                ++mine;
                if (r % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                for (auto next = first + 1; next < lock_count; ++next) {
                    if (random() % 2) {
                        std::shared_lock inner(locks[next]);
                    } else {
                        std::unique_lock inner(locks[next]);
                        ++counters[next];
                        ++mine;
                    }
                }
            }
            increments += mine;
        });
    }
    for (auto& t : pool) t.join();
    stop = true;
    checker.join();
    EXPECT_EQ(reports, 0);
    // The locks excluded each other: no increment was lost.
    long total = 0;
    for (long c : counters) total += c;
    EXPECT_EQ(total, increments.load());
}

// Taking again, exclusively, a lock the thread already holds exclusively
// cannot succeed; it fails at once instead of hanging the thread, and leaves
// no trace of a wait behind.
TEST(RwLockTest, RelockingExclusivelyFailsInsteadOfHanging) {
    RwLock lock;
    lock.lock();
    EXPECT_THROW(lock.lock(), std::system_error);
    EXPECT_TRUE(check_deadlock().empty());
    lock.unlock();
    std::thread([&] {
        ASSERT_TRUE(lock.try_lock());
        lock.unlock();
    }).join();
}

// Releasing a hold the thread does not have is a fault of the caller: it
// fails loudly, naming the releasing and the holding thread, and the real
// hold stays in place (and in the detector's view) until its owner ends it.
TEST(RwLockTest, ReleaseWithoutTheHoldPanicsAndLeavesTheHoldAlone) {
    for (const bool shared : {false, true}) {
        RwLock lock;
        shared ? lock.lock_shared() : lock.lock();
        const std::string holder = std::to_string(::gettid());
        std::string message;
        std::string releaser;
        std::thread([&] {
            releaser = std::to_string(::gettid());
            try {
                shared ? lock.unlock_shared() : lock.unlock();
            } catch (const PanicError& e) {
                message = e.what();
            }
        }).join();
        EXPECT_NE(message.find("by thread " + releaser + ","), std::string::npos) << shared << ": " << message;
        EXPECT_NE(message.find("held by thread " + holder), std::string::npos) << shared << ": " << message;
        std::thread([&] { EXPECT_FALSE(lock.try_lock()) << shared; }).join();
        shared ? lock.unlock_shared() : lock.unlock();
        std::thread([&] {
            EXPECT_TRUE(lock.try_lock()) << shared;
            lock.unlock();
        }).join();
        EXPECT_TRUE(check_deadlock().empty());
    }
    RwLock never_taken;
    try {
        never_taken.unlock();
        ADD_FAILURE() << "a release of a free lock went unnoticed";
    } catch (const PanicError& e) {
        EXPECT_NE(std::string(e.what()).find("held by thread none"), std::string::npos) << e.what();
    }
}

TEST(RwLockTest, ReadersShareWritersExclude) {
    RwLock lock;
    std::shared_lock first(lock);
    EXPECT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    first.unlock();
    std::unique_lock writer(lock);
    std::thread([&] {
        EXPECT_FALSE(lock.try_lock_shared());
        EXPECT_FALSE(lock.try_lock());
    }).join();
}

}  // namespace
}  // namespace kalvero_server
