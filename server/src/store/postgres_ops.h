// Small pieces shared by the PostgreSQL store's operation files: the hop to
// the pool's strand and one parameterised statement on a pooled connection.
#pragma once

#include "base/error.h"
#include "store/pg_pool.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalvero_server::pg_ops {

// Runs `work` on the pool's strand, where all libpq work happens, and
// resumes the caller on its own executor with the result.
template <class T>
boost::asio::awaitable<Result<T>> on_strand(const std::shared_ptr<PgPool>& pool,
                                            boost::asio::awaitable<Result<T>> work) {
    co_return co_await boost::asio::co_spawn(pool->strand(), std::move(work), boost::asio::use_awaitable);
}

// On the strand: one statement on a connection taken for it alone.
inline boost::asio::awaitable<Result<PgResult>> run_one(std::shared_ptr<PgPool> pool, std::string sql,
                                                        std::vector<PgParam> params) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    co_return co_await (*lease)->query(sql, params);
}

inline PgParam text_param(std::string value) { return {pg_type::text, std::move(value)}; }
inline PgParam text_param(std::optional<std::string> value) { return {pg_type::text, std::move(value)}; }


// A row of a batch that was not stored, and why.
struct RowFailure {
    std::size_t index;
    std::string why;
};

// The parameters of the batch statement for the rows at `indices`.
using BatchParams = std::function<std::vector<PgParam>(const std::vector<std::size_t>& indices)>;

// On the strand: runs the batch statement `sql` once for the rows at
// `indices`. When the database refuses the batch for a value it cannot take
// (a data or integrity error: a text over a column's limit, a NOT NULL
// column), each row is sent again on its own, so only the rows at fault are
// left out; they come back as failures. Any other error fails the whole call.
boost::asio::awaitable<Result<std::vector<RowFailure>>> run_batch(std::shared_ptr<PgPool> pool, std::string sql,
                                                                  std::vector<std::size_t> indices,
                                                                  BatchParams params_for);

// "<operation>: K of N <what> not stored: <label>: <why>; ..." (the first ten).
Error batch_error(const std::string& operation, const std::string& what, std::size_t total,
                  const std::vector<RowFailure>& failures, const std::function<std::string(std::size_t)>& label);

}  // namespace kalvero_server::pg_ops
