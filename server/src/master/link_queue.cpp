#include "master/link_queue.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

// One wait of the link: a timer on the link's strand that never expires and
// is cancelled to wake it. Touched on that strand alone.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& where)
        : executor(where), timer(where, asio::steady_timer::time_point::max()) {}
    const asio::any_io_executor executor;
    asio::steady_timer timer;
};

void wake(std::shared_ptr<Waiter> waiter) {
    if (!waiter) return;
    const auto executor = waiter->executor;
    asio::post(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
}

}  // namespace

struct LinkQueueState {
    std::mutex mutex;  // guards everything below
    // Oldest first; only the receiver removes, so a reference to the oldest
    // stays valid while senders append.
    std::deque<qrt::ServerMessage> reports;
    std::shared_ptr<Waiter> waiter;  // the receiver's wait, while it waits
    bool senders_gone = false;
    bool receiver_gone = false;
};

struct LinkSender::Token {
    std::shared_ptr<LinkQueueState> state;
    ~Token() {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(state->mutex);
            state->senders_gone = true;
            waiter = std::move(state->waiter);
        }
        wake(std::move(waiter));
    }
};

std::optional<std::string_view> LinkSender::try_send(qrt::ServerMessage message) const {
    LinkQueueState& state = *token_->state;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(state.mutex);
        if (state.receiver_gone) return "channel closed";
        if (state.reports.size() >= link_queue_capacity) return "no available capacity";
        state.reports.push_back(std::move(message));
        waiter = std::move(state.waiter);
    }
    wake(std::move(waiter));
    return std::nullopt;
}

LinkReceiver::~LinkReceiver() {
    if (!state_) return;
    std::deque<qrt::ServerMessage> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->waiter.reset();
    dropped.swap(state_->reports);
}

asio::awaitable<const qrt::ServerMessage*> LinkReceiver::front() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto waiter = std::make_shared<Waiter>(executor);
        const qrt::ServerMessage* oldest = nullptr;
        bool closed = false;
        {
            std::lock_guard lock(state_->mutex);
            closed = state_->senders_gone;
            if (!closed && !state_->reports.empty()) oldest = &state_->reports.front();
            if (!closed && !oldest) state_->waiter = waiter;
        }
        if (closed) co_return nullptr;
        if (oldest) co_return oldest;
        // Withdrawn however the wait ends, the frame's destruction included,
        // so that no sender posts to an executor that may be gone.
        struct Withdraw {
            LinkQueueState& state;
            const std::shared_ptr<Waiter>& mine;
            ~Withdraw() {
                std::lock_guard lock(state.mutex);
                if (state.waiter == mine) state.waiter.reset();
            }
        } withdraw{*state_, waiter};
        (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A push and the cancellation of the wait both end it the same way.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return nullptr;
    }
}

void LinkReceiver::pop() {
    std::lock_guard lock(state_->mutex);
    if (!state_->reports.empty()) state_->reports.pop_front();
}

std::pair<LinkSender, LinkReceiver> make_link_queue() {
    auto state = std::make_shared<LinkQueueState>();
    auto token = std::make_shared<LinkSender::Token>();
    token->state = state;
    return {LinkSender(std::move(token)), LinkReceiver(std::move(state))};
}

}  // namespace kalvero_server
