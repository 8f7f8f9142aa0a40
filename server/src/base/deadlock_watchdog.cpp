/*
 * Puts the cycles that check_deadlock finds into the log from a detached thread, keeping nothing
 * between rounds, so a deadlock that lasts is reported again after each period.
 */
#include "base/deadlock_watchdog.h"

#include "base/logging.h"

#include <thread>

namespace kalvero_server {

void log_deadlocks(const std::vector<Deadlock>& deadlocks) {
    if (deadlocks.empty()) return;
    const auto log = logger("kalvero_server");
    log->error("{} deadlocks detected", deadlocks.size());
    for (std::size_t i = 0; i < deadlocks.size(); ++i) {
        log->error("Deadlock #{}", i);
        for (const auto& thread : deadlocks[i]) {
            log->error("Thread Id {}", thread.thread_id);
            log->error("{}", thread.backtrace);
        }
    }
}

void run_deadlock_watchdog(std::chrono::milliseconds period) {
    while (true) {
        // sleep_for resumes after a signal, so every pause is a full period.
        std::this_thread::sleep_for(period);
        log_deadlocks(check_deadlock());
    }
}

void start_deadlock_watchdog(std::chrono::milliseconds period) {
    // The period is captured by value because the thread outlives this call; once detached it
    // can't be joined.
    std::thread([period] { run_deadlock_watchdog(period); }).detach();
}

}  // namespace kalvero_server
