// A pool of at most `max_size` PostgreSQL connections, none opened before an
// operation asks for one. Callers are served first come, first served; an
// idle connection is checked for having been closed by the server before it
// is handed out again, and replaced when it was.
//
// Everything the pool does (libpq and the sockets) happens on its strand:
// acquire() and the lease's release must run there. Callers on other
// executors co_spawn their work onto strand() (see PostgresDatabase).
#pragma once

#include "base/error.h"
#include "store/pg_connection.h"
#include "store/pg_settings.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

namespace kalvero_server {

class PgPool;

// A connection lent by the pool; it goes back when the lease ends, or is
// dropped there when it is not in a known, idle state (a statement was
// abandoned half-way or missed its deadline, a transaction is left open).
// A statement the server refused does not count: its connection is idle.
class PgLease {
public:
    PgLease(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn);
    PgLease(PgLease&&) noexcept = default;
    PgLease& operator=(PgLease&&) = delete;
    ~PgLease();

    PgConnection& operator*() const { return *conn_; }
    PgConnection* operator->() const { return conn_.get(); }

private:
    std::shared_ptr<PgPool> pool_;
    std::unique_ptr<PgConnection> conn_;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
public:
    using strand_type = boost::asio::strand<boost::asio::any_io_executor>;

    // How long a caller waits for a connection while all are lent. Bounded,
    // so that when every connection waits on one lock, work that does not
    // touch the locked rows fails quickly instead of queueing behind it.
    static constexpr std::chrono::milliseconds default_acquire_wait{std::chrono::seconds(5)};

    PgPool(const boost::asio::any_io_executor& executor, PgSettings settings, std::size_t max_size,
           std::chrono::milliseconds acquire_wait = default_acquire_wait);
    ~PgPool();

    const strand_type& strand() const { return strand_; }

    // On the strand: a connection, waiting at most `acquire_wait` while all
    // are lent; or the error of opening one. A wait that ends by
    // cancellation or time-out leaves nothing behind: no queued waiter, no
    // slot, no connection.
    boost::asio::awaitable<Result<PgLease>> acquire();

    // On the strand: connections that exist now (idle, lent or opening).
    std::size_t open_count() const { return open_; }

private:
    friend class PgLease;
    struct Waiter;

    void give_back(std::unique_ptr<PgConnection> conn);
    void free_slot();
    boost::asio::awaitable<Result<PgLease>> open_new();

    strand_type strand_;
    const PgSettings settings_;
    const std::size_t max_size_;
    const std::chrono::milliseconds acquire_wait_;
    std::size_t open_ = 0;  // idle + lent + being opened, never above max_size_
    std::deque<std::unique_ptr<PgConnection>> idle_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kalvero_server
