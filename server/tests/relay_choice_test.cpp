#include "brokering_database.h"
#include "log_capture.h"

#include "rendezvous/relay_choice.h"
#include "rendezvous/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace kalvero_test {
namespace {

namespace asio = boost::asio;
using kalvero_server::choose_relay;
using kalvero_server::nearest_relay_candidates;
using kalvero_server::Options;
using kalvero_server::relay_distance_mm;
using kalvero_server::RelayChoice;

const SocketAddr peer_addr{asio::ip::make_address("10.1.2.3"), 40000};
const std::string peer_host = "rv.example:8443";

geolocate::GeoLocation at(double lat, double lon) { return {lat, lon, "City", "Region", "Country", "CC"}; }

const geolocate::GeoLocation moscow = at(55.75, 37.6);
const Relay near_a{"near-a", 55.7, 37.5};
const Relay near_b{"near-b", 55.7, 37.5};  // the same place as near-a
const Relay far{"far", 43.1, 131.9};

class RelayChoiceTest : public ::testing::Test {
protected:
    void make_server(Options options = {}) {
        server_ = std::make_shared<kalvero_server::Server>(std::move(options), "config-id", db_, nullptr);
        server_->add_connection(peer_addr, peer_host, kalvero_server::make_outgoing_queue(io_.get_executor()).first);
    }
    void SetUp() override { make_server(); }

    kalvero_server::Result<std::optional<RelayChoice>> choose(SocketAddr addr = peer_addr) {
        auto done = asio::co_spawn(io_, choose_relay(*server_, addr), asio::use_future);
        io_.restart();
        io_.run();
        return done.get();
    }
    std::string chosen_host() {
        auto choice = choose();
        EXPECT_TRUE(choice && *choice);
        if (!choice || !*choice) return {};
        EXPECT_FALSE((*choice)->is_public);
        return (*choice)->host;
    }

    LogCapture logs_;
    asio::io_context io_;
    std::shared_ptr<BrokeringDatabase> db_ = std::make_shared<BrokeringDatabase>();
    std::shared_ptr<kalvero_server::Server> server_;
};

TEST_F(RelayChoiceTest, WithoutRelaysOrWithPublicIpThisServerIsTheRelayUnderThePeersHost) {
    struct Case {
        const char* what;
        std::vector<Relay> relays;
        bool use_public_ip;
        bool use_geo_relay;
    };
    const Case cases[] = {
        {"no relays", {}, false, false},
        {"no relays, geographic choice on", {}, false, true},
        {"relays listed, public address forced", {near_a, far}, true, true},
    };
    for (const auto& c : cases) {
        Options options;
        options.use_public_ip = c.use_public_ip;
        options.use_geo_relay = c.use_geo_relay;
        make_server(options);
        db_->set_relays(c.relays);
        db_->set_location(moscow);
        auto choice = choose();
        ASSERT_TRUE(choice) << c.what;
        ASSERT_TRUE(*choice) << c.what;
        EXPECT_EQ(**choice, (RelayChoice{peer_host, true})) << c.what;

        auto elsewhere = choose({asio::ip::make_address("10.9.9.9"), 1});
        ASSERT_TRUE(elsewhere) << c.what << ": a peer on another instance is no store failure";
        EXPECT_FALSE(*elsewhere) << c.what << ": its host is not known here";
        EXPECT_EQ(server_->relay_counter().load(), 0u) << c.what;
    }
}

TEST_F(RelayChoiceTest, AnUnreadableRelayListIsTheError) {
    db_->fail_relays(true);
    auto choice = choose();
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().message(), "get_relays not implemented");
}

TEST_F(RelayChoiceTest, RoundRobinWalksTheListFromTheStartAndSharesOneCounter) {
    db_->set_relays({{"r1", 1, 1}, {"r2", 2, 2}, {"r3", 3, 3}});
    std::vector<std::string> hosts;
    for (int i = 0; i < 4; ++i) hosts.push_back(chosen_host());
    EXPECT_EQ(hosts, (std::vector<std::string>{"r1", "r2", "r3", "r1"}));
    EXPECT_NE(logs_.text().find("debug kalvero_server::server Use next relay (round-robin)"), std::string::npos);

    // A shorter list does not restart the order: the counter is at 4.
    db_->set_relays({{"r1", 1, 1}, {"r2", 2, 2}});
    EXPECT_EQ(chosen_host(), "r1");
    EXPECT_EQ(chosen_host(), "r2");
    EXPECT_EQ(server_->relay_counter().load(), 6u);
}

TEST_F(RelayChoiceTest, AnUnknownLocationFallsBackToRoundRobin) {
    struct Case {
        const char* what;
        bool geo;
        std::optional<geolocate::GeoLocation> location;
        bool fail;
    };
    const Case cases[] = {
        {"geographic choice off", false, moscow, false},
        {"no location", true, std::nullopt, false},
        {"location lookup fails", true, moscow, true},
    };
    for (const auto& c : cases) {
        Options options;
        options.use_geo_relay = c.geo;
        make_server(options);
        db_->set_relays({far, near_a});
        db_->set_location(c.location, c.fail);
        EXPECT_EQ(chosen_host(), "far") << c.what;
        EXPECT_EQ(chosen_host(), "near-a") << c.what;
        EXPECT_EQ(server_->relay_counter().load(), 2u) << c.what;
    }
}

TEST_F(RelayChoiceTest, NearestPicksAtRandomAmongRelaysAtItsExactCoordinates) {
    Options options;
    options.use_geo_relay = true;
    make_server(options);
    db_->set_relays({far, near_a, {"near-but-elsewhere", 55.6, 37.5}, near_b});
    db_->set_location(moscow);
    std::map<std::string, int> seen;
    for (int i = 0; i < 200; ++i) ++seen[chosen_host()];
    EXPECT_GT(seen["near-a"], 0);
    EXPECT_GT(seen["near-b"], 0);
    EXPECT_EQ(seen.size(), 2u) << "only relays at the nearest one's coordinates";
    EXPECT_EQ(server_->relay_counter().load(), 0u) << "the round-robin order is not advanced";

    const std::string text = logs_.text();
    EXPECT_NE(text.find("info kalvero_server::server Select nearest relay for " + geolocate::to_string(moscow) +
                        ": near-a (55.7 37.5)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("debug kalvero_server::server Use closest relay"), std::string::npos);
}

TEST_F(RelayChoiceTest, EqualDistancesElsewhereGoToTheFirstInListOrder) {
    const auto origin = at(0, 0);
    const Relay east{"east", 0, 10};
    const Relay west{"west", 0, -10};
    ASSERT_EQ(relay_distance_mm(origin, east), relay_distance_mm(origin, west)) << "the fixture needs a tie";
    EXPECT_EQ(nearest_relay_candidates({east, west}, origin), std::vector<std::size_t>{0});
    EXPECT_EQ(nearest_relay_candidates({west, east}, origin), std::vector<std::size_t>{0});

    Options options;
    options.use_geo_relay = true;
    make_server(options);
    db_->set_location(origin);
    db_->set_relays({west, east});
    for (int i = 0; i < 20; ++i) EXPECT_EQ(chosen_host(), "west");
}

TEST_F(RelayChoiceTest, DistancesAreWholeMillimetresAndInvalidPointsCountAsZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 0.01 degree along the meridian from the equator is 1105.7427 m:
    // truncated to whole millimetres, not rounded.
    EXPECT_EQ(relay_distance_mm(at(0, 0), {"n", 0.01, 0}), 1105742);
    EXPECT_EQ(relay_distance_mm(at(10, 20), {"same", 10, 20}), 0);
    EXPECT_EQ(relay_distance_mm(at(0, 0), {"bad-lat", 91, 0}), 0);
    EXPECT_EQ(relay_distance_mm(at(0, 0), {"nan", nan, 0}), 0);
    EXPECT_EQ(relay_distance_mm(at(nan, 0), {"n", 1, 1}), 0);

    struct Case {
        const char* what;
        std::vector<Relay> relays;
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"an invalid relay is nearest", {far, {"bad", 95, 0}, near_a}, {1}},
        {"the first of two invalid relays", {{"bad1", 95, 0}, far, {"bad2", 96, 0}}, {0}},
        {"the same place, one after another", {near_a, far, near_b}, {0, 2}},
        {"an empty list", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_relay_candidates(c.relays, moscow), c.expected) << c.what;
}

}  // namespace
}  // namespace kalvero_test
