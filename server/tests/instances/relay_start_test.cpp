// Relayed sessions of a kalvero-server started as peers start them: both
// sides join at once and then both send at once, over real WebSockets.
#include "instance_fixture.h"

#include <atomic>
#include <barrier>
#include <latch>

namespace kalvero_test {
namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using RelayStart = InstancesTest;

// Every round, both sides of every session send a chunk at the same moment
// and then read the other's. A session whose two connection tasks each wait
// for the other to take its chunk would never deliver either.
TEST_F(RelayStart, SessionsWhoseSidesSendAtTheSameMomentDeliverBothWays) {
    constexpr int sessions = 60;
    constexpr int rounds = 5;
    auto& server = start_server();

    struct Side {
        std::unique_ptr<PeerClient> peer;
        std::string uuid;
        bool controlling = false;
        int session = 0;
    };
    std::vector<Side> sides;
    for (int s = 0; s < sessions; ++s) {
        const std::string uuid = "5e551011-0000-4000-8000-" + std::to_string(100000000000 + s);
        for (const bool controlling : {false, true}) {
            const std::string address = "10.20." + std::to_string(controlling ? 2 : 1) + "." + std::to_string(s + 1) +
                                        ":1000";
            sides.push_back({connect(server, address), uuid, controlling, s});
        }
    }

    const auto all = static_cast<std::ptrdiff_t>(sides.size());
    std::latch joined(all + 1);
    std::latch go(1);
    std::barrier round(all);
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (auto& side : sides) {
        threads.emplace_back([&] {
            side.peer->send(attach_relay(side.uuid, side.controlling));
            joined.count_down();
            go.wait();
            for (int r = 0; r < rounds; ++r) {
                const auto chunk = [&](bool controlling) {
                    return std::string(controlling ? "c" : "s") + std::to_string(side.session) + "-" +
                           std::to_string(r);
                };
                round.arrive_and_wait();
                side.peer->send_binary(chunk(side.controlling));
                const auto got = side.peer->read();
                if (got != chunk(!side.controlling)) ++lost;
            }
        });
    }
    joined.arrive_and_wait();
    // Chunks are sent only once every side is in its relay mode, so that
    // none is stashed or dropped for a side that has not joined yet.
    const bool all_joined = eventually([&] {
        return count_of(server.log(), ": Connection mode now ") >= static_cast<std::size_t>(all);
    });
    go.count_down();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(all_joined) << server.log();
    EXPECT_EQ(lost.load(), 0) << "of " << all * rounds << " chunks";
    EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace kalvero_test
