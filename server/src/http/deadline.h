// A guard that closes a connection whose step (a TLS handshake, a request
// head) outlasts its limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kalvero_server {

// Closes the stream if the guarded step has not finished by the deadline. Runs
// on the connection's strand, like the step itself. One guard serves every
// step of a connection in turn, and its timer is not cancelled and re-armed
// for each one: a wait that ends before the current step's deadline waits
// again for the rest, so a busy keep-alive connection costs one timer wait
// per limit period instead of one per request. A completion that arrives
// while no step runs, or after the guard is gone, does nothing.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline(boost::asio::any_io_executor ex, std::function<void()> on_expiry)
        : state_(std::make_shared<State>(State{std::move(on_expiry)})), timer_(std::move(ex)) {
        state_->timer = &timer_;
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        // A completion still to come finds the guard inactive and leaves the
        // timer, which is gone by then, alone.
        state_->active = false;
        timer_.cancel();
    }

    // Starts guarding the next step.
    void arm(Clock::duration limit) {
        State& s = *state_;
        s.active = true;
        s.expired = false;
        s.deadline = Clock::now() + limit;
        // A pending wait that ends later than this deadline is brought forward.
        if (s.waiting && timer_.expiry() > s.deadline) timer_.cancel();
        if (!s.waiting) wait(state_);
    }
    // The step ended in time, or not: either way nothing more happens to it.
    void disarm() { state_->active = false; }
    bool expired() const { return state_->expired; }

private:
    struct State {
        std::function<void()> on_expiry;
        boost::asio::steady_timer* timer = nullptr;  // the guard's, valid while active
        Clock::time_point deadline{};
        bool active = false;
        bool waiting = false;
        bool expired = false;
    };

    static void wait(const std::shared_ptr<State>& state) {
        state->waiting = true;
        state->timer->expires_at(state->deadline);
        state->timer->async_wait([state](boost::system::error_code ec) {
            state->waiting = false;
            if (!state->active) return;
            if (ec != boost::asio::error::operation_aborted && Clock::now() >= state->deadline) {
                state->active = false;
                state->expired = true;
                state->on_expiry();
                return;
            }
            wait(state);  // cancelled to be brought forward, or the step is a later one
        });
    }

    std::shared_ptr<State> state_;
    boost::asio::steady_timer timer_;
};

}  // namespace kalvero_server
