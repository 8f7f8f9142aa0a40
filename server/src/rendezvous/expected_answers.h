// The answers a target peer may give. A punch-hole or relay request
// delivered to a connection of this instance lets that connection answer the
// requester the request names, for a while; an answer naming any other
// requester is a forgery (any registered peer could otherwise hand any
// requester an address of its choosing) and is dropped. Delivery to a
// connection always happens on the instance that holds it, so the pairs that
// instance keeps are all that an answer arriving there is checked against.
//
// A pair is not used up by its first answer: a target that answered a punch
// hole with punch_hole_sent may still fall back to a relay and answer
// relay_response for the same requester. It lasts until it expires, its
// connection ends, or the bounds below push it out.
//
// Thread safety: every member may be called from any thread. One mutex guards
// the tables; it is taken with no other lock held and held only inside a call.
#pragma once

#include "rendezvous/server.h"

#include "rendezvous.pb.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kalvero_server {

// How long a target has to answer a request it was handed: longer than a
// requester waits for the answer, with room for a relay fallback after a
// failed punch hole.
inline constexpr std::chrono::seconds expected_answer_lifetime_secs{60};
// Requests one connection may have waiting for its answers. Requesters choose
// how many they send; past the bound the oldest is forgotten, so that a flood
// costs the flooded connection its oldest pairs and nobody else anything.
inline constexpr std::size_t max_expected_answers_per_connection = 64;
// All pairs of this instance; past it the oldest goes, whichever connection
// it belongs to.
inline constexpr std::size_t max_expected_answers = 65536;

// The bounds above; tests make them small.
struct ExpectedAnswerLimits {
    std::chrono::steady_clock::duration lifetime = expected_answer_lifetime_secs;
    std::size_t per_connection = max_expected_answers_per_connection;
    std::size_t total = max_expected_answers;
};

class ExpectedAnswers {
public:
    using Clock = std::chrono::steady_clock;
    using Limits = ExpectedAnswerLimits;

    explicit ExpectedAnswers(Limits limits = {});
    ExpectedAnswers(const ExpectedAnswers&) = delete;
    ExpectedAnswers& operator=(const ExpectedAnswers&) = delete;

    // The connection at `target` was handed a request of `requester`: it may
    // answer that requester until `now` + the lifetime (a pair it already
    // had starts again).
    void expect(const SocketAddr& target, const SocketAddr& requester, Clock::time_point now);
    // Whether the connection at `target` may answer `requester` at `now`.
    bool expected(const SocketAddr& target, const SocketAddr& requester, Clock::time_point now);
    // The connection at `target` has ended: whatever it was asked, a later
    // connection from the same address and port was not.
    void forget(const SocketAddr& target);

    // Pairs kept, for tests of the bounds.
    std::size_t size() const;

private:
    struct Pending {
        SocketAddr requester;
        Clock::time_point expires;
        std::uint64_t serial;  // names the pair in `by_age_`
    };
    struct Issued {
        SocketAddr target;
        std::uint64_t serial;
        Clock::time_point expires;
    };
    using Targets = std::unordered_map<SocketAddr, std::vector<Pending>, SocketAddrHash>;

    void drop(const Issued& issued);
    void drop_expired(Clock::time_point now);

    const Limits limits_;
    mutable std::mutex mutex_;
    // Each connection's pairs, oldest first.
    Targets targets_;
    // Every pair in the order it was made, which with one lifetime for all is
    // the order they expire in. An entry whose pair was pushed out, renewed or
    // forgotten stays until it comes to the front and then drops nothing; the
    // bound on this list is what bounds the memory.
    std::deque<Issued> by_age_;
    std::uint64_t serial_ = 0;
};

// Records the pair that a message delivered to the connection at `target`
// opens: a punch hole or a relay request names its requester. Other messages
// open nothing.
void expect_answer_to(ExpectedAnswers& answers, const SocketAddr& target, const qrt::RendezvousMessage& message);

}  // namespace kalvero_server
