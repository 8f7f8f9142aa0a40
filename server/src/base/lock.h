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
// std::system_error (resource_deadlock_would_occur) instead of hanging. A
// thread that releases a hold it does not have (another thread's, or none at
// all) panics with a PanicError naming both threads; the hold stays where it
// was, so the detector never sees a holder that is gone.
//
// Waits go through std::mutex and std::condition_variable, which
// ThreadSanitizer understands, so a sanitized build checks what the locks
// guard as well as the detector's own tables.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>  // std::shared_lock, the way to take a shared hold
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
    std::mutex state_mutex_;
    std::condition_variable released_;
    // Guarded by state_mutex_: the exclusive holder's thread id (0: none),
    // the number of shared holds, and of threads waiting for the lock (a
    // release with none waiting skips the wake-up).
    std::uint64_t writer_ = 0;
    std::uint32_t readers_ = 0;
    std::uint32_t waiting_ = 0;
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
