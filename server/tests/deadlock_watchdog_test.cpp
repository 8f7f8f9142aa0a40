/*
 * Checks the log text written for a list of detected deadlocks, using made-up threads and
 * backtraces, so no real deadlock is needed.
 */
#include "base/deadlock_watchdog.h"

#include "log_capture.h"

#include <gtest/gtest.h>

namespace kalvero_server {
namespace {

TEST(DeadlockWatchdogTest, EachDeadlockIsNumberedWithItsThreadsAndBacktraces) {
    kalvero_test::LogCapture capture;
    const std::vector<Deadlock> deadlocks = {
        {{101, "0# wait_a\n1# start_a"}, {102, "0# wait_b\n1# start_b"}},
        {{203, "0# wait_c"}, {204, "0# wait_d"}, {205, "0# wait_e"}},
    };
    log_deadlocks(deadlocks);
    // A backtrace is logged as one record, so its second line, such as "1# start_a", carries no
    // level or target. Deadlocks are numbered from 0, while the first line gives their count.
    const std::string expected =
        "error kalvero_server 2 deadlocks detected\n"
        "error kalvero_server Deadlock #0\n"
        "error kalvero_server Thread Id 101\n"
        "error kalvero_server 0# wait_a\n1# start_a\n"
        "error kalvero_server Thread Id 102\n"
        "error kalvero_server 0# wait_b\n1# start_b\n"
        "error kalvero_server Deadlock #1\n"
        "error kalvero_server Thread Id 203\n"
        "error kalvero_server 0# wait_c\n"
        "error kalvero_server Thread Id 204\n"
        "error kalvero_server 0# wait_d\n"
        "error kalvero_server Thread Id 205\n"
        "error kalvero_server 0# wait_e\n";
    EXPECT_EQ(capture.text(), expected);

    // Without this the lines of the first call would still be there. An empty list logs nothing at
    // all, not even a count of zero.
    capture.clear();
    log_deadlocks({});
    EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace kalvero_server
