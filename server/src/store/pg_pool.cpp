#include "store/pg_pool.h"

#include "base/logging.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace kalvero_server {

namespace asio = boost::asio;

// A caller queued for a connection. Whoever serves it leaves either a
// connection or a slot (the right to open one, already counted in open_)
// and cancels its timer, which otherwise ends the wait at its deadline.
struct PgPool::Waiter {
    Waiter(const strand_type& strand, std::chrono::milliseconds wait) : timer(strand, wait) {}
    asio::steady_timer timer;
    std::unique_ptr<PgConnection> conn;
    bool slot = false;
    bool served = false;
};

namespace {

// Hands back what an abandoned wait or open was given, so that a caller
// that goes away mid-way cannot leak a connection or a slot.
template <class F>
struct OnExit {
    F f;
    bool armed = true;
    ~OnExit() {
        if (armed) f();
    }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

PgLease::PgLease(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PgLease::~PgLease() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

PgPool::PgPool(const asio::any_io_executor& executor, PgSettings settings, std::size_t max_size,
               std::chrono::milliseconds acquire_wait)
    : strand_(asio::make_strand(executor)),
      settings_(std::move(settings)),
      max_size_(max_size),
      acquire_wait_(acquire_wait) {}

PgPool::~PgPool() = default;

asio::awaitable<Result<PgLease>> PgPool::acquire() {
    // Newcomers queue behind earlier waiters even when a slot looks free.
    if (waiters_.empty()) {
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());  // the most recent is the least likely to be stale
            idle_.pop_back();
            if (conn->still_open()) co_return PgLease(shared_from_this(), std::move(conn));
            logger(db_log_target)->debug("An idle connection was closed by the server: {}", conn->error_text());
            conn.reset();
            --open_;
        }
        if (open_ < max_size_) {
            ++open_;
            co_return co_await open_new();
        }
    }

    auto waiter = std::make_shared<Waiter>(strand_, acquire_wait_);
    waiters_.push_back(waiter);
    OnExit abandon{[this, waiter] {
        auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (found != waiters_.end()) waiters_.erase(found);
        if (waiter->conn) give_back(std::move(waiter->conn));
        if (waiter->slot) free_slot();
    }};
    if (!waiter->served) {
        auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Served, the timer was cancelled; unserved, the wait either reached
        // its deadline or was cancelled by the caller, and the waiter leaves
        // the queue (through `abandon`) without having had a slot.
        if (!waiter->served) {
            if (ec == asio::error::operation_aborted) {
                co_return Error("PostgreSQL pool: the wait for a connection was cancelled");
            }
            const auto seconds = std::chrono::duration<double>(acquire_wait_).count();
            auto error = fmt::format("PostgreSQL pool: no free connection within {} s", seconds);
            logger(db_log_target)->warn("{} ({} in use)", error, open_);
            co_return Error(std::move(error));
        }
    }
    abandon.armed = false;
    if (waiter->conn) {
        if (waiter->conn->still_open()) co_return PgLease(shared_from_this(), std::move(waiter->conn));
        waiter->conn.reset();  // its place in open_ becomes our slot
    }
    co_return co_await open_new();
}

// Opens a connection whose place in open_ the caller already holds.
asio::awaitable<Result<PgLease>> PgPool::open_new() {
    OnExit release{[this] { free_slot(); }};
    auto conn = co_await PgConnection::open(settings_);
    if (!conn) {
        logger(db_log_target)->warn("Connection error: {}", conn.error().text_with_causes());
        co_return conn.error();
    }
    release.armed = false;
    co_return PgLease(shared_from_this(), std::move(*conn));
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
    if (!conn->reusable()) {
        if (conn->closed()) logger(db_log_target)->warn("Connection error: {}", conn->error_text());
        conn.reset();
        free_slot();
        return;
    }
    if (!waiters_.empty()) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        waiter->conn = std::move(conn);
        waiter->served = true;
        waiter->timer.cancel();
        return;
    }
    idle_.push_back(std::move(conn));
}

void PgPool::free_slot() {
    if (!waiters_.empty()) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        waiter->slot = true;
        waiter->served = true;
        waiter->timer.cancel();
        return;
    }
    --open_;
}

}  // namespace kalvero_server
