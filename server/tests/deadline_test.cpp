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

struct Guarded {
    asio::io_context io;
    int expiries = 0;
    Deadline deadline{io.get_executor(), [this] { ++expiries; }};

    // Runs the loop for `period` of wall time.
    void run_for(std::chrono::milliseconds period) {
        io.restart();
        io.run_for(period);
    }
};

TEST(Deadline, StepsThatEndInTimeAreNeverCutOffHoweverLongTheConnectionLasts) {
    Guarded g;
    // Six steps of 40 ms under a 100 ms limit: the connection outlives the
    // first wait more than twice.
    for (int step = 0; step < 6; ++step) {
        g.deadline.arm(100ms);
        g.run_for(40ms);
        g.deadline.disarm();
        EXPECT_FALSE(g.deadline.expired());
    }
    g.run_for(250ms);  // nothing guarded now: the pending wait ends quietly
    EXPECT_EQ(g.expiries, 0);
}

TEST(Deadline, AStepIsCutOffAtItsOwnDeadline) {
    Guarded g;
    g.deadline.arm(150ms);
    g.run_for(100ms);
    g.deadline.disarm();
    g.deadline.arm(150ms);  // due 250 ms from the start, after the first wait ends
    g.run_for(100ms);
    EXPECT_EQ(g.expiries, 0) << "cut off at the first step's deadline";
    for (int i = 0; i < 40 && g.expiries == 0; ++i) g.run_for(50ms);
    EXPECT_EQ(g.expiries, 1);
    EXPECT_TRUE(g.deadline.expired());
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
