/*
 * Checks the table that says which connection may answer which requester, and for how long. A pair
 * is opened by expect(), asked about by expected() and dropped by its age, by forget() or by the
 * bounds on how many pairs are kept. Times are handed in as offsets from one fixed point, so these
 * tests run without sleeping; only the last one, which goes through expect_answer_to, uses the
 * real clock.
 */
#include "rendezvous/expected_answers.h"

#include "base/socket_addr.h"

#include <gtest/gtest.h>

#include <string>

namespace kalvero_test {
namespace {

using kalvero_server::ExpectedAnswers;
using kalvero_server::SocketAddr;
using kalvero_server::parse_socket_addr;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only literals that parse.
SocketAddr at(const std::string& text) { return *parse_socket_addr(text); }

// A point on the pairs' own clock; the tests hand times in, none is measured.
const ExpectedAnswers::Clock::time_point t0{std::chrono::hours(1)};

const SocketAddr target = at("10.0.0.2:2000");
const SocketAddr other_target = at("10.0.0.3:2000");
const SocketAddr alice = at("10.0.1.1:1000");
const SocketAddr bob = at("10.0.1.2:1000");

TEST(ExpectedAnswers, APairLetsOnlyThatConnectionAnswerThatRequesterUntilItExpires) {
    // The settings are the lifetime of a pair, the bound on pairs of one connection and the bound
    // on all pairs together.
    ExpectedAnswers answers({10s, 8, 100});
    answers.expect(target, alice, t0);
    EXPECT_TRUE(answers.expected(target, alice, t0 + 1s));
    EXPECT_TRUE(answers.expected(target, alice, t0 + 2s)) << "answering does not use the pair up";
    EXPECT_FALSE(answers.expected(target, bob, t0 + 1s)) << "a requester that did not ask";
    EXPECT_FALSE(answers.expected(other_target, alice, t0 + 1s)) << "a connection that was not asked";
    // The end is exclusive: a pair made at t0 with 10 s to live is already gone at exactly t0 +
    // 10s.
    EXPECT_FALSE(answers.expected(target, alice, t0 + 10s));
    EXPECT_EQ(answers.size(), 0u) << "an expired pair is not kept";

    // A request made again starts the time again.
    answers.expect(target, bob, t0 + 20s);
    // Renewing at 25 s moves the end from 30 s to 35 s, so 32 s is still inside and 35 s is not.
    answers.expect(target, bob, t0 + 25s);
    EXPECT_TRUE(answers.expected(target, bob, t0 + 32s));
    EXPECT_FALSE(answers.expected(target, bob, t0 + 35s));
}

TEST(ExpectedAnswers, AConnectionThatEndsTakesItsPairsAlong) {
    ExpectedAnswers answers({10s, 8, 100});
    answers.expect(target, alice, t0);
    answers.expect(other_target, alice, t0);
    answers.forget(target);
    EXPECT_FALSE(answers.expected(target, alice, t0 + 1s)) << "a later connection from its address was not asked";
    EXPECT_TRUE(answers.expected(other_target, alice, t0 + 1s));
    // forget() bars nothing for the future: a new request to the same address opens a pair as
    // usual.
    answers.expect(target, bob, t0 + 2s);
    EXPECT_TRUE(answers.expected(target, bob, t0 + 3s));
}

// Requesters choose how many requests they send: the oldest pairs give way,
// first those of the flooded connection, then anybody's.
TEST(ExpectedAnswers, TheBoundsPushOutTheOldestPairs) {
    ExpectedAnswers answers({60s, 3, 5});
    const auto requester = [](int n) { return at("10.0.2." + std::to_string(n) + ":1"); };
    // With room for 3 pairs per connection, the fourth request pushes out requester 1 and leaves
    // 2, 3 and 4.
    for (int n = 1; n <= 4; ++n) answers.expect(target, requester(n), t0 + std::chrono::seconds(n));
    EXPECT_FALSE(answers.expected(target, requester(1), t0 + 5s)) << "over the connection's bound";
    for (int n = 2; n <= 4; ++n) EXPECT_TRUE(answers.expected(target, requester(n), t0 + 5s)) << n;

    // Over the bound of all pairs the oldest goes, whichever connection it is of.
    answers.expect(other_target, alice, t0 + 6s);
    answers.expect(other_target, bob, t0 + 7s);
    // Three pairs of target and two of other_target fill the bound of 5. This sixth one keeps
    // other_target within its own bound of 3, so only the overall bound acts, and it removes
    // requester 2, made at 2 s.
    answers.expect(other_target, requester(9), t0 + 8s);
    EXPECT_FALSE(answers.expected(target, requester(2), t0 + 9s));
    EXPECT_LE(answers.size(), 5u);
    EXPECT_TRUE(answers.expected(other_target, alice, t0 + 9s));
}

// A pair renewed again and again is kept however often it was made: what its
// earlier forms left behind never drops it.
TEST(ExpectedAnswers, RenewingAPairOftenNeitherDropsItNorGrowsTheTables) {
    ExpectedAnswers answers({60s, 3, 4});
    // Fifty renewals far exceed both bounds, 3 and 4, so counting each as a pair of its own would
    // show in the size or push the pair out.
    for (int i = 0; i < 50; ++i) answers.expect(target, alice, t0 + std::chrono::milliseconds(i));
    EXPECT_TRUE(answers.expected(target, alice, t0 + 1s));
    EXPECT_EQ(answers.size(), 1u);
    answers.expect(target, bob, t0 + 2s);
    EXPECT_TRUE(answers.expected(target, alice, t0 + 3s));
    EXPECT_TRUE(answers.expected(target, bob, t0 + 3s));
}

TEST(ExpectedAnswers, PunchHolesAndRelayRequestsOpenAPairForTheRequesterTheyName) {
    qrt::RendezvousMessage punch_hole;
    punch_hole.mutable_punch_hole()->set_client_public_addr("10.0.1.1:1000");
    qrt::RendezvousMessage relay_request;
    relay_request.mutable_request_relay()->set_socket_addr("10.0.1.1:1000");
    qrt::RendezvousMessage answer;
    answer.mutable_punch_hole_response()->set_client_public_addr("10.0.1.1:1000");
    qrt::RendezvousMessage unparsable;
    unparsable.mutable_punch_hole()->set_client_public_addr("not an address");
    const struct {
        const char* what;
        const qrt::RendezvousMessage& message;
        bool opens;
    } cases[] = {
        {"a punch hole", punch_hole, true},
        {"a relay request", relay_request, true},
        {"an answer to a requester", answer, false},
        {"an address that does not parse", unparsable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh table for each case, so that a pair opened by one message cannot make the next
        // case pass.
        ExpectedAnswers answers;
        kalvero_server::expect_answer_to(answers, target, c.message);
        // expect_answer_to is given no time, so the question has to be asked with the current time
        // of the clock, not with t0.
        EXPECT_EQ(answers.expected(target, alice, ExpectedAnswers::Clock::now()), c.opens);
    }
}

}  // namespace
}  // namespace kalvero_test
