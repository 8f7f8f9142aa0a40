// One PostgreSQL connection on libpq's asynchronous interface, driven by
// Asio: the connection is started with PQconnectStartParams and advanced by
// PQconnectPoll, statements are sent with PQsendPrepare/PQsendQueryPrepared
// and flushed with PQflush, and the socket is watched through a dup() of
// libpq's descriptor (libpq closes its own; we close only the copy). No call
// here waits on the network in the calling thread.
//
// Not thread-safe: a connection belongs to one strand (its pool's) and runs
// one statement at a time. Prepared statements live with the connection and
// are forgotten with it.
#pragma once

#include "base/error.h"
#include "store/pg_result.h"
#include "store/pg_settings.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kalvero_server {

// The log target of the PostgreSQL store.
inline constexpr const char* db_log_target = "kalvero_server::database";

// One bound parameter: its type OID and its text form, or NULL. With
// `binary` set, `text` holds the type's binary wire form instead (arrays are
// sent that way: each element carries its length, nothing is quoted).
struct PgParam {
    Oid type;
    std::optional<std::string> text;
    bool binary = false;
};

// Type OIDs of the parameters the store binds.
namespace pg_type {
inline constexpr Oid boolean = 16;
inline constexpr Oid int8 = 20;
inline constexpr Oid int4 = 23;
inline constexpr Oid text = 25;
inline constexpr Oid json = 114;
inline constexpr Oid float8 = 701;
inline constexpr Oid bool_array = 1000;
inline constexpr Oid text_array = 1009;
inline constexpr Oid int8_array = 1016;
}  // namespace pg_type

class PgConnection {
public:
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // Resolves the host without blocking, then connects within the
    // settings' connect_timeout; runs on the caller's executor, which the
    // connection keeps for its socket. A statement then fails when the
    // server stays silent for the settings' statement_timeout.
    static boost::asio::awaitable<Result<std::unique_ptr<PgConnection>>> open(const PgSettings& settings);

    // Prepares `sql` on first use on this connection, then runs it with
    // `params`; rows come in binary form. The error carries the server's
    // or libpq's text.
    boost::asio::awaitable<Result<PgResult>> query(const std::string& sql, const std::vector<PgParam>& params);

    // The SQLSTATE of the last statement that failed on the server ("22001"
    // ...), empty when the last one succeeded or failed on the client side.
    const std::string& last_sqlstate() const { return last_sqlstate_; }

    // Runs `sql` without parameters as an unnamed statement.
    boost::asio::awaitable<Result<PgResult>> execute(const std::string& sql);

    // Open, idle and outside any transaction: safe to hand to another caller.
    bool reusable() const;
    // For an idle connection: reads whatever the server sent meanwhile and
    // tells whether the connection survived it (a server that shut down or
    // ended the session has closed it).
    bool still_open();
    // The connection is gone (closed, reset, failed); `error_text` says why.
    bool closed() const;
    std::string error_text() const;

private:
    PgConnection(PGconn* conn, std::chrono::milliseconds statement_timeout)
        : conn_(conn), statement_timeout_(statement_timeout) {}

    void start_statement();

    Result<void> watch_socket(const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<Result<void>> wait(bool for_write);
    boost::asio::awaitable<Result<PgResult>> finish();
    Error libpq_error(const char* what) const;
    static void on_notice(void* self, const PGresult* notice);

    PGconn* conn_;
    const std::chrono::milliseconds statement_timeout_;
    // When the wait of the current connect or statement ends; set by its start.
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds deadline_span_{0};
    bool timed_out_ = false;  // a deadline passed: the connection's state is unknown
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
    bool in_statement_ = false;
    bool ended_by_server_ = false;  // a FATAL notice came while idle
    std::string last_sqlstate_;
};

}  // namespace kalvero_server
