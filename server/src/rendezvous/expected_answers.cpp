#include "rendezvous/expected_answers.h"

#include "base/socket_addr.h"
#include "log_target.h"

#include <algorithm>

namespace kalvero_server {

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }

}  // namespace

ExpectedAnswers::ExpectedAnswers(Limits limits) : limits_(limits) {}

void ExpectedAnswers::expect(const SocketAddr& target, const SocketAddr& requester, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    if (by_age_.size() >= limits_.total) {
        drop(by_age_.front());
        by_age_.pop_front();
    }
    auto& pairs = targets_[target];
    std::erase_if(pairs, [&](const Pending& p) { return p.requester == requester; });
    if (pairs.size() >= limits_.per_connection) {
        server_log()->warn("{}: Requests waiting for its answer over {}: the oldest, of {}, is forgotten",
                           format_socket_addr(target), limits_.per_connection,
                           format_socket_addr(pairs.front().requester));
        pairs.erase(pairs.begin());
    }
    const Clock::time_point expires = now + limits_.lifetime;
    const std::uint64_t serial = ++serial_;
    pairs.push_back({requester, expires, serial});
    by_age_.push_back({target, serial, expires});
}

bool ExpectedAnswers::expected(const SocketAddr& target, const SocketAddr& requester, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto it = targets_.find(target);
    if (it == targets_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Pending& p) { return p.requester == requester && p.expires > now; });
}

void ExpectedAnswers::forget(const SocketAddr& target) {
    std::lock_guard lock(mutex_);
    targets_.erase(target);
}

std::size_t ExpectedAnswers::size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [target, pairs] : targets_) n += pairs.size();
    return n;
}

// Drops the pair `issued` made, unless it has since been renewed, pushed out
// or forgotten.
void ExpectedAnswers::drop(const Issued& issued) {
    auto it = targets_.find(issued.target);
    if (it == targets_.end()) return;
    std::erase_if(it->second, [&](const Pending& p) { return p.serial == issued.serial; });
    if (it->second.empty()) targets_.erase(it);
}

void ExpectedAnswers::drop_expired(Clock::time_point now) {
    while (!by_age_.empty() && by_age_.front().expires <= now) {
        drop(by_age_.front());
        by_age_.pop_front();
    }
}

void expect_answer_to(ExpectedAnswers& answers, const SocketAddr& target, const qrt::RendezvousMessage& message) {
    const std::string* requester = nullptr;
    if (message.has_punch_hole()) {
        requester = &message.punch_hole().client_public_addr();
    } else if (message.has_request_relay()) {
        requester = &message.request_relay().socket_addr();
    } else {
        return;
    }
    // This server wrote the address; one that does not parse opens nothing.
    if (auto addr = parse_socket_addr(*requester)) answers.expect(target, *addr, ExpectedAnswers::Clock::now());
}

}  // namespace kalvero_server
