// A plain thread that looks for deadlocks among the server's locks and writes
// each one to the log with its threads' ids and backtraces. It only reports:
// it breaks nothing and never ends the process.
#pragma once

#include "base/lock.h"

#include <chrono>
#include <vector>

namespace kalvero_server {

inline constexpr std::chrono::milliseconds deadlock_check_period{10000};

// Writes the ERROR events of one check's findings (nothing when empty).
void log_deadlocks(const std::vector<Deadlock>& deadlocks);

// The watchdog thread's body: sleeps `period`, checks, reports; forever.
[[noreturn]] void run_deadlock_watchdog(std::chrono::milliseconds period = deadlock_check_period);

// Starts run_deadlock_watchdog on a new detached thread.
void start_deadlock_watchdog(std::chrono::milliseconds period = deadlock_check_period);

}  // namespace kalvero_server
