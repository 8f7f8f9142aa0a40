// The status updater's batch: update_servers of ROWS changed peers (rows/s)
// against a plain COPY of the same rows (the same eight columns, as text)
// into a scratch table, on the same server, in the same run. Repetitions
// alternate which of the two goes first. Prints each repetition and the
// median of the per-repetition ratios update_servers / COPY.
//
//   update_servers_bench HOST PORT DBNAME USER ROWS REPS   (password: PGPASSWORD)
//
// The peers_server rows p1..pROWS must exist (update_servers_vs_copy.sh makes them).
#include "base/socket_addr.h"
#include "store/postgres_database.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace kalvero_server;

namespace {

using Clock = std::chrono::steady_clock;

// Ids depend on n alone, so each repetition addresses the same rows p1 to pROWS. Address, version,
// status, hostname and uname carry rep, so consecutive repetitions never send the same values for
// them and the update has real changes to write; username and domain stay the same.
std::vector<ServerState> changed_peers(int rows, int rep) {
    std::vector<ServerState> peers;
    peers.reserve(static_cast<std::size_t>(rows));
    for (int n = 1; n <= rows; ++n) {
        ServerState s = ServerState::make_default();
        s.id = "p" + std::to_string(n);
        // The last octet stays within 1 to 250: n = 249 gives 250 and n = 250 wraps to 1. The port
        // is 1000 + rep, so it also differs per repetition. The parse result is dereferenced
        // unchecked, which needs rep to be small enough for a valid port.
        s.addr = *parse_socket_addr("198.51.100." + std::to_string(n % 250 + 1) + ":" + std::to_string(1000 + rep));
        s.username = "user-" + std::to_string(n);
        s.version = "1.4." + std::to_string(rep);
        s.status = rep % 2 ? "online" : "offline";
        s.hostname = "host-" + std::to_string(n) + "-" + std::to_string(rep);
        s.uname = "Linux 6.1.0-" + std::to_string(rep);
        // Peers 3, 6, 9 and so on keep no domain, so both sides also carry NULLs.
        if (n % 3) s.domain = "example.org";
        peers.push_back(std::move(s));
    }
    return peers;
}

// COPY's text format: tab-separated, \N for NULL; our values hold no tab,
// newline or backslash.
std::string copy_text(const std::vector<ServerState>& peers) {
    // The column order here has to match the CREATE TABLE in main, because the COPY statement
    // names no columns.
    std::string out;
    for (const auto& s : peers) {
        out += s.id + '\t' + format_socket_addr(s.addr) + '\t' + s.username + '\t' + s.version + '\t' + s.status +
               '\t' + s.hostname + '\t' + s.uname + '\t' + (s.domain ? *s.domain : std::string("\\N")) + '\n';
    }
    return out;
}

// Accepts statements with and without a result set, and frees the result on both paths. The
// message is printed before PQclear, since its text belongs to the result.
bool exec_ok(PGconn* conn, const char* sql) {
    PGresult* r = PQexec(conn, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "%s: %s", sql, PQresultErrorMessage(r));
    PQclear(r);
    return ok;
}

// Seconds for the COPY alone (the scratch table is emptied before, untimed).
double timed_copy(PGconn* conn, const std::string& data) {
    // Emptying the table first makes each COPY start from the same state, whatever earlier
    // repetitions loaded.
    if (!exec_ok(conn, "TRUNCATE bench_copy_scratch")) std::exit(1);
    const auto start = Clock::now();
    PGresult* r = PQexec(conn, "COPY bench_copy_scratch FROM STDIN");
    if (PQresultStatus(r) != PGRES_COPY_IN) {
        std::fprintf(stderr, "COPY: %s", PQresultErrorMessage(r));
        std::exit(1);
    }
    PQclear(r);
    // A return of 1 only means that the data was accepted for sending. The null error text ends
    // the COPY normally; a message there would make the server abort it.
    if (PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(conn, nullptr) != 1) {
        std::fprintf(stderr, "COPY: %s", PQerrorMessage(conn));
        std::exit(1);
    }
    // The server's verdict on the rows arrives as a further result, so waiting for it keeps the
    // whole load inside the measured time.
    r = PQgetResult(conn);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "COPY: %s", PQresultErrorMessage(r));
    // libpq wants results read until it returns null before the connection takes another command,
    // so the rest is drained too.
    PQclear(r);
    while ((r = PQgetResult(conn))) PQclear(r);
    if (!ok) std::exit(1);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the coroutine on a private loop in the calling thread, while the pool's loop runs on its
// own thread. The peers are already built when the clock starts. run() returns once the coroutine
// has finished, so get() finds its result ready.
double timed_update(PostgresDatabase& store, std::vector<ServerState> peers) {
    asio::io_context caller;
    const auto start = Clock::now();
    auto done = asio::co_spawn(caller, store.update_servers(std::move(peers)), asio::use_future);
    caller.run();
    auto r = done.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) {
        std::fprintf(stderr, "update_servers: %s\n", r.error().text_with_causes().c_str());
        std::exit(1);
    }
    return seconds;
}

// Sorts its own copy, so the caller's order survives. {3, 1, 2} gives 2 and {1, 2, 3, 4} gives
// 2.5. The vector must hold at least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || !std::getenv("PGPASSWORD")) {
        std::fprintf(stderr, "usage: PGPASSWORD=... %s HOST PORT DBNAME USER ROWS REPS\n", argv[0]);
        return 2;
    }
    Options options;
    options.db_host = argv[1];
    options.db_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    options.db_name = argv[3];
    options.db_user = argv[4];
    options.db_pass = std::getenv("PGPASSWORD");
    // One pooled connection sets a single session against the single session of the COPY.
    options.db_pool_size = 1;
    const int rows = std::atoi(argv[5]);
    const int reps = std::atoi(argv[6]);

    const std::string info = "host=" + options.db_host + " port=" + argv[2] + " dbname=" + options.db_name +
                             " user=" + options.db_user + " password=" + options.db_pass;
    PGconn* conn = PQconnectdb(info.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "%s", PQerrorMessage(conn));
        return 1;
    }
    if (!exec_ok(conn, "CREATE TABLE IF NOT EXISTS bench_copy_scratch (server_id text, addr text, username text, "
                       "version text, status text, hostname text, uname text, domain text)")) {
        return 1;
    }

    asio::io_context pool_loop;
    // Without the guard, run() could return before the pool has posted any work.
    auto guard = asio::make_work_guard(pool_loop);
    std::thread pool_thread([&] { pool_loop.run(); });
    auto store = PostgresDatabase::create_pool(options, pool_loop.get_executor());
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().text_with_causes().c_str());
        return 1;
    }
    // A first batch opens the connection and prepares the statement.
    (void)timed_update(**store, changed_peers(rows, 0));

    std::vector<double> ours, reference, ratios;
    for (int rep = 1; rep <= reps; ++rep) {
        auto peers = changed_peers(rows, rep);
        // The text is made before the peers are moved into timed_update, and outside both timings.
        const std::string data = copy_text(peers);
        double u = 0, c = 0;
        if (rep % 2) {
            u = timed_update(**store, std::move(peers));
            c = timed_copy(conn, data);
        } else {
            c = timed_copy(conn, data);
            u = timed_update(**store, std::move(peers));
        }
        // With 10000 rows, 0.5 s for the update and 0.1 s for the COPY, the rates are 20000 and
        // 100000 rows/s and the ratio is 0.2.
        const double u_rate = rows / u, c_rate = rows / c;
        std::printf("rep %d: update_servers %.0f rows/s, COPY %.0f rows/s, ratio %.3f\n", rep, u_rate, c_rate,
                    u_rate / c_rate);
        ours.push_back(u_rate);
        reference.push_back(c_rate);
        ratios.push_back(u_rate / c_rate);
    }
    std::printf("median: update_servers %.0f rows/s, COPY %.0f rows/s\n", median(ours), median(reference));
    // This is not the quotient of the two medians above. Rates {10, 20, 30} against {100, 50, 60}
    // give ratios 0.1, 0.4 and 0.5, so 0.4 here, while the medians 20 and 60 would give 0.333.
    std::printf("median ratio (update_servers / COPY): %.3f\n", median(ratios));

    exec_ok(conn, "DROP TABLE bench_copy_scratch");
    PQfinish(conn);
    // The store is released while its loop still runs; only then does dropping the guard let run()
    // return, which the join waits for.
    store->reset();
    guard.reset();
    pool_thread.join();
    return 0;
}
