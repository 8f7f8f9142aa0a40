#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tftp/server/ack_spin.h"

namespace kalvero_pxe::tftp {
namespace {

// Waits that do not poll before the next one does.
std::uint32_t pause_length(AckSpin& spin) {
    std::uint32_t skipped = 0;
    while (!spin.begin_wait()) ++skipped;
    return skipped;
}

// Runs one polling wait per outcome ('C' caught, 'M' missed), sitting out
// every pause on the way, and gives the pause that follows the last.
std::uint32_t pause_after(const std::string& outcomes) {
    AckSpin spin;
    for (char outcome : outcomes) {
        pause_length(spin);
        if (outcome == 'C') {
            spin.caught();
        } else {
            spin.missed();
        }
    }
    return pause_length(spin);
}

std::string misses(std::size_t n) { return std::string(n, 'M'); }

TEST(TftpAckSpin, MissesInARowPausePollingForLongerAndLongerAndOneCatchEndsThat) {
    struct Case {
        std::string outcomes;
        std::uint32_t pause;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"CCCC", 0},
        {misses(3), 0},
        {misses(4), AckSpin::first_pause_waits},
        // A catch between misses starts the count again.
        {misses(3) + "C" + misses(3), 0},
        {misses(3) + "C" + misses(4), AckSpin::first_pause_waits},
        // Each further run of misses doubles the pause, up to its bound.
        {misses(8), 2 * AckSpin::first_pause_waits},
        {misses(12), 4 * AckSpin::first_pause_waits},
        {misses(4 * 7), AckSpin::longest_pause_waits},
        {misses(4 * 9), AckSpin::longest_pause_waits},
        // A catch after a pause brings the pause back to its first length.
        {misses(12) + "C" + misses(4), AckSpin::first_pause_waits},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pause_after(c.outcomes), c.pause) << c.outcomes;
    }
}

}  // namespace
}  // namespace kalvero_pxe::tftp
