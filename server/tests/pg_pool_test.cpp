#include "log_capture.h"
#include "own_postgres.h"
#include "pg_test_db.h"
#include "store/pg_pool.h"
#include "store/postgres_database.h"
#include "test_util.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using kalvero_test::PoolThread;
using kalvero_test::run_caller;
using kalvero_test::TestDatabase;

#define REQUIRE_TEST_SERVERS() \
    if (!kalvero_test::have_test_servers()) GTEST_SKIP() << "scripts/services env not loaded"

// One statement through the pool, on its strand; the first column of the
// first row as text, read with the store's own readers. (Plain coroutine
// functions, not capturing lambdas: GCC 12 mishandles the copies of a
// coroutine lambda's captures.)
asio::awaitable<Result<std::string>> ask_on_strand(std::shared_ptr<PgPool> pool, std::string sql,
                                                   std::string column) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    auto result = co_await (*lease)->execute(sql);
    if (!result) co_return result.error();
    auto row = result->row(0);
    if (auto b = row.required<bool>(column.c_str())) {
        co_return Result<std::string>(boost::system::in_place_value, *b ? "t" : "f");
    }
    auto i = row.required<std::int32_t>(column.c_str());
    if (!i) co_return i.error();
    co_return Result<std::string>(boost::system::in_place_value, std::to_string(*i));
}

asio::awaitable<Result<std::string>> ask(std::shared_ptr<PgPool> pool, std::string sql, std::string column) {
    auto strand = pool->strand();
    co_return co_await asio::co_spawn(strand, ask_on_strand(std::move(pool), std::move(sql), std::move(column)),
                                      asio::use_awaitable);
}

asio::awaitable<void> hold_a_while(std::shared_ptr<PgPool> pool, std::string name, std::vector<std::string>* events) {
    auto lease = co_await pool->acquire();
    EXPECT_TRUE(lease) << lease.error().text_with_causes();
    if (!lease) co_return;
    events->push_back(name + " got");
    // A statement that takes a while, so that the others queue up.
    auto r = co_await (*lease)->execute("SELECT pg_sleep(0.2)");
    EXPECT_TRUE(r) << r.error().text_with_causes();
    events->push_back(name + " done");
}

asio::awaitable<void> three_callers(std::shared_ptr<PgPool> pool, std::vector<std::string>* events) {
    auto strand = pool->strand();
    co_await (asio::co_spawn(strand, hold_a_while(pool, "a", events), asio::use_awaitable) &&
              asio::co_spawn(strand, hold_a_while(pool, "b", events), asio::use_awaitable) &&
              asio::co_spawn(strand, hold_a_while(pool, "c", events), asio::use_awaitable));
}

std::shared_ptr<PgPool> make_pool(const Options& options, asio::any_io_executor executor) {
    auto settings = make_pg_settings(options);
    EXPECT_TRUE(settings) << settings.error().text_with_causes();
    return std::make_shared<PgPool>(executor, *settings, options.db_pool_size);
}

TEST(PgPool, OpensNothingUntilAnOperationNeedsIt) {
    REQUIRE_TEST_SERVERS();
    TestDatabase db(*kalvero_test::env("POSTGRES_PORT"));
    PoolThread thread;
    auto store = PostgresDatabase::create_pool(db.options(), thread.executor());
    ASSERT_TRUE(store) << store.error().text_with_causes();
    EXPECT_EQ(db.store_connections(), 0);
    auto option = run_caller((*store)->get_option("ABSENT", "fallback"));
    ASSERT_TRUE(option) << option.error().text_with_causes();
    EXPECT_EQ(*option, "fallback");
    EXPECT_EQ(db.store_connections(), 1);
}

TEST(PgPool, UnreachableServerFailsTheOperationNotTheCreation) {
    Options options;
    options.db_host = "127.0.0.1";
    options.db_port = 1;  // nothing listens there
    options.db_pass = "x";
    PoolThread thread;
    auto store = PostgresDatabase::create_pool(options, thread.executor());
    ASSERT_TRUE(store) << store.error().text_with_causes();
    auto servers = run_caller((*store)->load_servers());
    ASSERT_FALSE(servers);
    EXPECT_NE(servers.error().text_with_causes().find("Connection refused"), std::string::npos)
        << servers.error().text_with_causes();
}

// With one connection, a second caller waits until the first gives it
// back, and callers are served in the order they came.
TEST(PgPool, OneConnectionServesCallersOneAfterAnotherInArrivalOrder) {
    REQUIRE_TEST_SERVERS();
    TestDatabase db(*kalvero_test::env("POSTGRES_PORT"));
    PoolThread thread;
    auto pool = make_pool(db.options(1), thread.executor());
    std::vector<std::string> events;
    run_caller(three_callers(pool, &events));
    const std::vector<std::string> expected = {"a got", "a done", "b got", "b done", "c got", "c done"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(db.store_connections(), 1);
}

asio::awaitable<Result<int>> count_rows_on_strand(std::shared_ptr<PgPool> pool, std::string sql) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    auto result = co_await (*lease)->execute(sql);
    if (!result) co_return result.error();
    co_return result->rows();
}

// The statement deadline bounds the server's silence, not the statement: a
// result that keeps arriving for longer than it is read whole, and a server
// that says nothing for longer fails the call.
TEST(PgPool, TheStatementDeadlineEndsSilenceNotWork) {
    REQUIRE_TEST_SERVERS();
    TestDatabase db(*kalvero_test::env("POSTGRES_PORT"));
    PoolThread thread;
    auto settings = make_pg_settings(db.options(1));
    ASSERT_TRUE(settings);
    settings->statement_timeout = std::chrono::milliseconds(1000);
    auto pool = std::make_shared<PgPool>(thread.executor(), *settings, 1);
    const auto run = [&](const std::string& sql) {
        auto strand = pool->strand();
        return run_caller(asio::co_spawn(strand, count_rows_on_strand(pool, sql), asio::use_awaitable));
    };
    // Rows far larger than the server's output buffer go out one by one,
    // a quarter of the deadline apart: 2 s in all.
    const auto streamed = run("SELECT repeat('x', 200000) AS r, pg_sleep(0.25) FROM generate_series(1, 8)");
    ASSERT_TRUE(streamed) << streamed.error().text_with_causes();
    EXPECT_EQ(*streamed, 8);
    const auto silent = run("SELECT pg_sleep(3)");
    ASSERT_FALSE(silent);
    EXPECT_NE(silent.error().text_with_causes().find("no answer from the server within 1 s"), std::string::npos)
        << silent.error().text_with_causes();
}

// A connection that the server ends while it is idle is noticed when it is
// taken again and replaced; the caller never sees it.
TEST(PgPool, ReplacesAnIdleConnectionTheServerClosed) {
    REQUIRE_TEST_SERVERS();
    TestDatabase db(*kalvero_test::env("POSTGRES_PORT"));
    PoolThread thread;
    auto pool = make_pool(db.options(1), thread.executor());
    auto first = run_caller(ask(pool, "SELECT pg_backend_pid() AS pid", "pid"));
    ASSERT_TRUE(first) << first.error().text_with_causes();
    db.exec("SELECT pg_terminate_backend(" + *first + ")");
    // Wait until the backend is gone, so its goodbye has reached our socket.
    for (int i = 0; i < 100 && db.store_connections() > 0; ++i) ::usleep(20000);
    auto second = run_caller(ask(pool, "SELECT pg_backend_pid() AS pid", "pid"));
    ASSERT_TRUE(second) << second.error().text_with_causes();
    EXPECT_NE(*second, *first);
}

// A statement the server refuses gives its error to the caller; the
// connection, idle and healthy afterwards, stays in the pool.
TEST(PgPool, RefusedStatementsKeepTheirConnection) {
    REQUIRE_TEST_SERVERS();
    TestDatabase db(*kalvero_test::env("POSTGRES_PORT"));
    PoolThread thread;
    auto pool = make_pool(db.options(1), thread.executor());
    auto before = run_caller(ask(pool, "SELECT pg_backend_pid() AS pid", "pid"));
    ASSERT_TRUE(before);
    for (int i = 0; i < 20; ++i) {
        auto failed = run_caller(ask(pool, i % 2 ? "SELECT * FROM no_such_table" : "SELECT 1/0 AS x", "x"));
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message().find(i % 2 ? "no_such_table" : "division by zero"), std::string::npos)
            << failed.error().message();
    }
    auto after = run_caller(ask(pool, "SELECT pg_backend_pid() AS pid", "pid"));
    ASSERT_TRUE(after) << after.error().text_with_causes();
    EXPECT_EQ(*after, *before);
    EXPECT_EQ(db.store_connections(), 1);
}

// Holds a connection until `release` is set, polling on the strand.
asio::awaitable<void> hold_until(std::shared_ptr<PgPool> pool, std::atomic<bool>* release) {
    auto lease = co_await pool->acquire();
    EXPECT_TRUE(lease) << lease.error().text_with_causes();
    asio::steady_timer tick(pool->strand());
    while (!*release) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::use_awaitable);
    }
}

// An acquire on a full pool, cancelled while it waits (here by losing a
// race against a short timer).
asio::awaitable<bool> cancelled_acquire_on_strand(std::shared_ptr<PgPool> pool) {
    asio::steady_timer timer(pool->strand(), std::chrono::milliseconds(50));
    auto ended = co_await (pool->acquire() || timer.async_wait(asio::use_awaitable));
    co_return ended.index() == 1;
}

asio::awaitable<Result<std::string>> two_at_once_on_strand(std::shared_ptr<PgPool> pool) {
    auto a = co_await pool->acquire();
    if (!a) co_return a.error();
    auto b = co_await pool->acquire();
    if (!b) co_return b.error();
    co_return Result<std::string>(boost::system::in_place_value, std::to_string(pool->open_count()));
}

// A wait cancelled by its caller leaves no waiter in the queue and opens no
// connection: afterwards every slot can be taken again, by as many
// connections as the pool may have.
TEST(PgPool, CancelledWaitLeavesNeitherAWaiterNorAConnection) {
    REQUIRE_TEST_SERVERS();
    TestDatabase db(*kalvero_test::env("POSTGRES_PORT"));
    PoolThread thread;
    auto pool = make_pool(db.options(2), thread.executor());
    std::atomic<bool> release{false};
    auto held_a = asio::co_spawn(pool->strand(), hold_until(pool, &release), asio::use_future);
    auto held_b = asio::co_spawn(pool->strand(), hold_until(pool, &release), asio::use_future);
    for (int i = 0; i < 500 && db.store_connections() < 2; ++i) ::usleep(10000);
    ASSERT_EQ(db.store_connections(), 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(asio::co_spawn(pool->strand(), cancelled_acquire_on_strand(pool), asio::use_future).get());
    }
    release = true;
    held_a.get();
    held_b.get();
    auto both = asio::co_spawn(pool->strand(), two_at_once_on_strand(pool), asio::use_future).get();
    ASSERT_TRUE(both) << both.error().text_with_causes();
    EXPECT_EQ(*both, "2");
    EXPECT_EQ(db.store_connections(), 2);
}

asio::awaitable<Result<std::string>> update_row_on_strand(std::shared_ptr<PgPool> pool, int id) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    auto result = co_await (*lease)->execute("UPDATE lock_rows SET v = v + 1 WHERE id = " + std::to_string(id));
    if (!result) co_return result.error();
    co_return Result<std::string>(boost::system::in_place_value, "ok");
}

// When every connection waits on rows another session has locked, a
// further call does not queue behind them until the lock goes: it fails
// with a clear error; and once the lock goes, calls go on as before.
TEST(PgPool, CallsBlockedOnALockDoNotStarveTheRest) {
    REQUIRE_TEST_SERVERS();
    TestDatabase db(*kalvero_test::env("POSTGRES_PORT"));
    db.exec("CREATE TABLE lock_rows (id int PRIMARY KEY, v int NOT NULL)");
    db.exec("INSERT INTO lock_rows VALUES (1, 0), (2, 0)");
    PoolThread thread;
    auto settings = make_pg_settings(db.options(2));
    ASSERT_TRUE(settings);
    auto pool = std::make_shared<PgPool>(thread.executor(), *settings, 2, std::chrono::milliseconds(500));
    kalvero_test::PgSession locker(*kalvero_test::env("POSTGRES_PORT"), db.name(),
                                   *kalvero_test::env("POSTGRES_PASSWORD"));
    locker.exec("BEGIN");
    locker.exec("SELECT * FROM lock_rows WHERE id = 1 FOR UPDATE");
    auto first = asio::co_spawn(pool->strand(), update_row_on_strand(pool, 1), asio::use_future);
    auto second = asio::co_spawn(pool->strand(), update_row_on_strand(pool, 1), asio::use_future);
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                "AND wait_event_type = 'Lock'";
    for (int i = 0; i < 1000 && db.exec(waiting) != "2"; ++i) ::usleep(10000);
    ASSERT_EQ(db.exec(waiting), "2");

    auto starved = run_caller(ask(pool, "SELECT v FROM lock_rows WHERE id = 2", "v"));
    ASSERT_FALSE(starved);
    EXPECT_EQ(starved.error().message(), "PostgreSQL pool: no free connection within 0.5 s");

    locker.exec("COMMIT");
    auto done_first = first.get(), done_second = second.get();
    EXPECT_TRUE(done_first) << done_first.error().text_with_causes();
    EXPECT_TRUE(done_second) << done_second.error().text_with_causes();
    auto other = run_caller(ask(pool, "SELECT v FROM lock_rows WHERE id = 2", "v"));
    ASSERT_TRUE(other) << other.error().text_with_causes();
    EXPECT_EQ(*other, "0");
}

struct TlsCase {
    const char* name;
    bool tls_server;
    SslMode mode;
    const char* host;
    bool with_ca;
    const char* ssl;         // pg_stat_ssl.ssl when the connection succeeds
    const char* error_part;  // else part of the error
};

// Each TLS mode against a server with TLS (certificate for DNS localhost
// only, from a test CA) and one without.
TEST(PgPool, TlsModesGiveTheExpectedSessions) {
    REQUIRE_TEST_SERVERS();
    const TlsCase cases[] = {
        {"disable", true, SslMode::Disable, "127.0.0.1", false, "f", nullptr},
        {"allow", true, SslMode::Allow, "127.0.0.1", false, "t", nullptr},
        {"prefer", true, SslMode::Prefer, "127.0.0.1", false, "t", nullptr},
        {"require", true, SslMode::Require, "127.0.0.1", false, "t", nullptr},
        {"verify by name", true, SslMode::VerifyCa, "localhost", true, "t", nullptr},
        {"verify by address", true, SslMode::VerifyCa, "127.0.0.1", true, nullptr, "does not match host name"},
        {"verify, system CAs only", true, SslMode::VerifyCa, "localhost", false, nullptr, "certificate verify failed"},
        {"allow without TLS", false, SslMode::Allow, "127.0.0.1", false, "f", nullptr},
        {"prefer without TLS", false, SslMode::Prefer, "127.0.0.1", false, "f", nullptr},
        {"require without TLS", false, SslMode::Require, "127.0.0.1", false, nullptr, "does not support SSL"},
        {"verify without TLS", false, SslMode::VerifyCa, "localhost", true, nullptr, "does not support SSL"},
    };
    TestDatabase tls_db(*kalvero_test::env("KALVERO_TEST_PG_TLS_PORT"));
    TestDatabase plain_db(*kalvero_test::env("POSTGRES_PORT"));
    PoolThread thread;
    for (const auto& c : cases) {
        Options options = (c.tls_server ? tls_db : plain_db).options(1);
        options.db_host = c.host;
        options.db_ssl_mode = c.mode;
        if (c.with_ca) options.db_ca_cert = *kalvero_test::env("KALVERO_TEST_PG_TLS_CA");
        auto pool = make_pool(options, thread.executor());
        auto ssl = run_caller(ask(pool, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", "ssl"));
        if (c.ssl) {
            ASSERT_TRUE(ssl) << c.name << ": " << ssl.error().text_with_causes();
            EXPECT_EQ(*ssl, c.ssl) << c.name;
        } else {
            ASSERT_FALSE(ssl) << c.name;
            EXPECT_NE(ssl.error().text_with_causes().find(c.error_part), std::string::npos)
                << c.name << ": " << ssl.error().text_with_causes();
        }
    }
}

TEST(PgPool, UnreadableTrustedCertificateFailsCreation) {
    kalvero_test::TempDir dir;
    kalvero_test::write_file(dir.path() / "empty.pem", "no certificate here\n");
    for (const std::string& path : {dir.str("missing.pem"), dir.str("empty.pem")}) {
        Options options;
        options.db_ssl_mode = SslMode::VerifyCa;
        options.db_ca_cert = path;
        PoolThread thread;
        auto store = PostgresDatabase::create_pool(options, thread.executor());
        ASSERT_FALSE(store) << path;
        EXPECT_EQ(store.error().message(), "Loading trusted DB cert");
        EXPECT_FALSE(store.error().causes().empty());
    }
    // The file is read only by VerifyCa.
    Options require;
    require.db_ssl_mode = SslMode::Require;
    require.db_ca_cert = dir.str("missing.pem");
    PoolThread thread;
    EXPECT_TRUE(PostgresDatabase::create_pool(require, thread.executor()));
}

// Sets one environment variable (or unsets it, for nullopt) until the end
// of the scope. libpq and OpenSSL read HOME and SSL_CERT_FILE from the
// process's environment, so these tests must set them; they do it while no
// thread of theirs runs.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value)
        : name_(name), old_(kalvero_test::env(name)) {
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// A CA that signed nothing the test servers show, with an empty revocation
// list of its own: ca.pem, ca.crl.
void make_foreign_ca(const kalvero_test::TempDir& dir) {
    kalvero_test::make_test_pki(dir.str());
    const std::string cmd = "cd '" + dir.str() +
                            "' && touch index.txt && "
                            "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\ndefault_md=sha256\\n"
                            "default_crl_days=2\\n' > ca.cnf && "
                            "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out ca.crl 2>/dev/null";
    ASSERT_EQ(kalvero_test::run_command(cmd).status, 0) << "openssl failed to make the revocation list";
}

Options tls_options(const TestDatabase& db, SslMode mode, const char* host) {
    Options options = db.options(1);
    options.db_host = host;
    options.db_ssl_mode = mode;
    return options;
}

const char* const ssl_of_session = "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()";

// libpq looks in ~/.postgresql/ of the account it runs as unless told
// otherwise. Files there of another CA must change nothing: no mode but
// VerifyCa checks the server's certificate, so none refuses it or falls
// back to plain TCP, and VerifyCa checks against its own CAs only.
TEST(PgPool, TlsModesIgnoreCertificatesInTheHomeDirectory) {
    REQUIRE_TEST_SERVERS();
    kalvero_test::TempDir foreign;
    make_foreign_ca(foreign);
    const struct {
        const char* what;
        const char* file;    // in ~/.postgresql/
        const char* source;  // of the foreign CA's directory
    } homes[] = {
        {"root certificate of another CA", "root.crt", "ca.pem"},
        {"revocation list of another CA", "root.crl", "ca.crl"},
        {"client certificate without its key", "postgresql.crt", "ca.pem"},
    };
    const struct {
        SslMode mode;
        const char* host;
    } modes[] = {
        {SslMode::Allow, "127.0.0.1"},
        {SslMode::Prefer, "127.0.0.1"},
        {SslMode::Require, "127.0.0.1"},
        {SslMode::VerifyCa, "localhost"},
    };
    TestDatabase tls_db(*kalvero_test::env("KALVERO_TEST_PG_TLS_PORT"));
    for (const auto& home : homes) {
        kalvero_test::TempDir dir;
        kalvero_test::write_file(dir.path() / ".postgresql" / home.file,
                                 kalvero_test::read_file(foreign.path() / home.source));
        ScopedVariable home_variable("HOME", dir.str());
        PoolThread thread;
        for (const auto& m : modes) {
            Options options = tls_options(tls_db, m.mode, m.host);
            if (m.mode == SslMode::VerifyCa) options.db_ca_cert = *kalvero_test::env("KALVERO_TEST_PG_TLS_CA");
            auto ssl = run_caller(ask(make_pool(options, thread.executor()), ssl_of_session, "ssl"));
            const std::string name = std::string(home.what) + ", " + ssl_mode_name(m.mode);
            EXPECT_EQ(ssl ? *ssl : ssl.error().text_with_causes(), "t") << name;
        }
    }
}

// VerifyCa trusts the system's CAs and those of db_ca_cert together. The
// system's store is OpenSSL's default file, which SSL_CERT_FILE moves: here
// to the test servers' CA or to a foreign one.
TEST(PgPool, VerifyCaTrustsTheSystemCasBesideTheConfiguredFile) {
    REQUIRE_TEST_SERVERS();
    kalvero_test::TempDir foreign;
    make_foreign_ca(foreign);
    const std::string server_ca = *kalvero_test::env("KALVERO_TEST_PG_TLS_CA");
    const std::string foreign_ca = foreign.str("ca.pem");
    const struct {
        const char* name;
        std::optional<std::string> system;  // SSL_CERT_FILE; unset: the real system store
        std::optional<std::string> file;    // db_ca_cert
        bool connects;
    } cases[] = {
        {"server's CA in the file", std::nullopt, server_ca, true},
        {"another CA in the file", std::nullopt, foreign_ca, false},
        {"server's CA in the system, another in the file", server_ca, foreign_ca, true},
        {"server's CA in the system, no file", server_ca, std::nullopt, true},
        {"another CA in both", foreign_ca, foreign_ca, false},
    };
    TestDatabase tls_db(*kalvero_test::env("KALVERO_TEST_PG_TLS_PORT"));
    for (const auto& c : cases) {
        ScopedVariable system("SSL_CERT_FILE", c.system);
        Options options = tls_options(tls_db, SslMode::VerifyCa, "localhost");
        options.db_ca_cert = c.file;
        PoolThread thread;
        auto ssl = run_caller(ask(make_pool(options, thread.executor()), ssl_of_session, "ssl"));
        const std::string outcome = ssl ? *ssl : ssl.error().text_with_causes();
        if (c.connects) {
            EXPECT_EQ(outcome, "t") << c.name;
        } else {
            EXPECT_NE(outcome.find("certificate verify failed"), std::string::npos) << c.name << ": " << outcome;
        }
    }
}

// What the server says besides a statement's result goes to the log under
// libpq's target, at the level its severity names, so that the filter's
// directive for that target decides what is kept. A long one is cut short.
TEST(PgPool, NoticesAreLoggedUnderTheLibraryTargetAtTheirOwnLevel) {
    REQUIRE_TEST_SERVERS();
    TestDatabase db(*kalvero_test::env("POSTGRES_PORT"));
    db.exec(R"(CREATE FUNCTION noisy() RETURNS int LANGUAGE plpgsql AS $$
               BEGIN
                 PERFORM set_config('client_min_messages', 'debug1', true);
                 RAISE DEBUG 'kalvero-debug';
                 RAISE LOG 'kalvero-log';
                 RAISE INFO 'kalvero-info';
                 RAISE NOTICE 'kalvero-notice' USING DETAIL = 'the detail', HINT = 'the hint';
                 RAISE WARNING 'kalvero-warning';
                 RAISE NOTICE 'kalvero-long %', repeat('x', 5000);
                 RETURN 1;
               END $$)");
    kalvero_test::LogCapture log;
    PoolThread thread;
    auto one = run_caller(ask(make_pool(db.options(1), thread.executor()), "SELECT noisy() AS n", "n"));
    ASSERT_TRUE(one) << one.error().text_with_causes();
    const std::string text = log.text();
    for (const char* line : {"debug libpq DEBUG: kalvero-debug\n", "info libpq LOG: kalvero-log\n",
                             "info libpq INFO: kalvero-info\n",
                             "info libpq NOTICE: kalvero-notice DETAIL: the detail HINT: the hint\n",
                             "warning libpq WARNING: kalvero-warning\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
    }
    const auto long_start = text.find("info libpq NOTICE: kalvero-long x");
    ASSERT_NE(long_start, std::string::npos) << text;
    const auto long_end = text.find('\n', long_start);
    EXPECT_LT(long_end - long_start, 1200u);
    EXPECT_EQ(text.substr(long_end - 4, 4), "x...");
}

// A PostgreSQL of the test's own is restarted between two calls: the
// second call reconnects and succeeds.
TEST(PgPool, SurvivesARestartOfTheServer) {
    kalvero_test::OwnPostgres server;
    ASSERT_TRUE(server.started());
    const Options options = server.options(2);
    PoolThread thread;
    auto store = PostgresDatabase::create_pool(options, thread.executor());
    ASSERT_TRUE(store);
    auto before = run_caller((*store)->get_option("ABSENT", "d"));
    ASSERT_TRUE(before) << before.error().text_with_causes();
    ASSERT_TRUE(server.restart());
    auto after = run_caller((*store)->get_option("ABSENT", "d"));
    ASSERT_TRUE(after) << after.error().text_with_causes();
    EXPECT_EQ(*after, "d");
}

}  // namespace
}  // namespace kalvero_server
