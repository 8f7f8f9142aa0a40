// A blocking reader-writer lock that knows who holds and who waits, so that
// check_deadlock() can find threads waiting on each other in a cycle.
//
// RwLock meets the SharedMutex requirements: use it with std::unique_lock and
// std::shared_lock. Readers are preferred (a reader gets in while only readers
// hold the lock, even with a writer waiting), as with std::shared_mutex.
// Never hold one across a suspension point: a hold belongs to a thread.
//
// Cost: every acquisition records itself in a per-thread table (no shared
// write beyond the mutex itself). A thread that cannot get the lock at once
// waits a short moment unrecorded; only a thread still waiting after that
// captures its backtrace and shows up as waiting, so brief contention costs
// no unwinding.
//
// A thread that re-locks exclusively a lock it already holds exclusively gets
// std::system_error (resource_deadlock_would_occur) instead of hanging.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kalvero_server {

class RwLock {
public:
    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    std::shared_timed_mutex mutex_;
};

struct DeadlockedThread {
    std::uint64_t thread_id;  // the system's thread id (gettid)
    std::string backtrace;    // multi-line, where the thread waits
};

// The threads of one deadlock: each waits for a lock that another of them holds.
using Deadlock = std::vector<DeadlockedThread>;

// The deadlocks that exist now; empty when there is none. A deadlock that
// lasts is reported again by every later check. Safe from any thread.
std::vector<Deadlock> check_deadlock();

}  // namespace kalvero_server
