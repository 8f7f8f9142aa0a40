#include "store/postgres_ops.h"

#include <fmt/format.h>

#include <algorithm>

namespace kalvero_server::pg_ops {

namespace {

// SQLSTATE classes 22 (data exception) and 23 (integrity constraint
// violation): the statement was refused for a value it carried.
bool refused_for_a_value(const std::string& sqlstate) {
    return sqlstate.rfind("22", 0) == 0 || sqlstate.rfind("23", 0) == 0;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<RowFailure>>> run_batch(std::shared_ptr<PgPool> pool, std::string sql,
                                                                  std::vector<std::size_t> indices,
                                                                  BatchParams params_for) {
    std::vector<RowFailure> failures;
    if (indices.empty()) co_return failures;
    std::string sqlstate;
    {
        auto lease = co_await pool->acquire();
        if (!lease) co_return lease.error();
        auto params = params_for(indices);
        auto result = co_await (*lease)->query(sql, params);
        if (result) co_return failures;
        sqlstate = (*lease)->last_sqlstate();
        if (!refused_for_a_value(sqlstate) || indices.size() == 1) {
            if (indices.size() == 1 && refused_for_a_value(sqlstate)) {
                failures.push_back({indices.front(), result.error().text_with_causes()});
                co_return failures;
            }
            co_return result.error();
        }
    }
    // Row by row on one connection: a refused row leaves it idle and usable.
    std::optional<PgLease> lease;
    for (std::size_t index : indices) {
        if (!lease) {
            auto fresh = co_await pool->acquire();
            if (!fresh) co_return fresh.error();
            lease.emplace(std::move(*fresh));
        }
        auto params = params_for({index});
        auto result = co_await (*lease)->query(sql, params);
        if (result) continue;
        sqlstate = (*lease)->last_sqlstate();
        if (!refused_for_a_value(sqlstate)) co_return result.error();
        failures.push_back({index, result.error().text_with_causes()});
    }
    co_return failures;
}

Error batch_error(const std::string& operation, const std::string& what, std::size_t total,
                  const std::vector<RowFailure>& failures, const std::function<std::string(std::size_t)>& label) {
    constexpr std::size_t shown = 10;
    std::string text = fmt::format("{}: {} of {} {} not stored: ", operation, failures.size(), total, what);
    for (std::size_t i = 0; i < failures.size() && i < shown; ++i) {
        if (i) text += "; ";
        text += label(failures[i].index) + ": " + failures[i].why;
    }
    if (failures.size() > shown) text += fmt::format("; and {} more", failures.size() - shown);
    return Error(std::move(text));
}

}  // namespace kalvero_server::pg_ops
