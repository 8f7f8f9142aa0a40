// The guard of a connection's steps keeps one timer wait across many steps;
// each step must still be cut off at its own deadline, never at an earlier
// step's.
#include "http/deadline.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kalvero_server::Deadline;

using Clock = std::chrono::steady_clock;

struct Guarded {
    asio::io_context io;
    int expiries = 0;
    Clock::time_point expired_at{};
    Deadline deadline{io.get_executor(), [this] {
                          ++expiries;
                          expired_at = Clock::now();
                      }};

    // Runs the loop for `period` of wall time.
    void run_for(std::chrono::milliseconds period) {
        io.restart();
        io.run_for(period);
    }
};

// The steps are far shorter than the limit, so that a loaded machine does not
// make one of them late.
TEST(Deadline, StepsThatEndInTimeAreNeverCutOffHoweverLongTheConnectionLasts) {
    Guarded g;
    // Four steps of 300 ms under a 1 s limit: the connection outlives the
    // first wait.
    for (int step = 0; step < 4; ++step) {
        g.deadline.arm(1s);
        g.run_for(300ms);
        g.deadline.disarm();
        EXPECT_FALSE(g.deadline.expired());
    }
    g.run_for(1100ms);  // nothing guarded now: the pending wait ends quietly
    EXPECT_EQ(g.expiries, 0);
}

TEST(Deadline, AStepIsCutOffAtItsOwnDeadline) {
    Guarded g;
    g.deadline.arm(150ms);
    g.run_for(100ms);
    g.deadline.disarm();
    const auto second_armed = Clock::now();
    g.deadline.arm(150ms);  // due after the wait for the first step ends
    for (int i = 0; i < 400 && g.expiries == 0; ++i) g.run_for(50ms);
    ASSERT_EQ(g.expiries, 1);
    EXPECT_TRUE(g.deadline.expired());
    // Never before its own deadline: at the first step's it would be.
    EXPECT_GE(g.expired_at - second_armed, 150ms);
    g.run_for(100ms);
    EXPECT_EQ(g.expiries, 1) << "one step, one expiry";
}

TEST(Deadline, AShorterLimitBringsThePendingWaitForward) {
    Guarded g;
    g.deadline.arm(60s);
    g.run_for(10ms);
    g.deadline.disarm();
    g.deadline.arm(50ms);
    const auto start = std::chrono::steady_clock::now();
    while (g.expiries == 0 && std::chrono::steady_clock::now() - start < 20s) g.run_for(50ms);
    EXPECT_EQ(g.expiries, 1) << "waited for the earlier, longer limit";
}

TEST(Deadline, AGuardGoneBeforeItsWaitEndsCallsNothing) {
    asio::io_context io;
    int expiries = 0;
    {
        Deadline deadline(io.get_executor(), [&] { ++expiries; });
        deadline.arm(20ms);
    }
    io.run_for(100ms);
    EXPECT_EQ(expiries, 0);
}

}  // namespace
