// Databases of the test PostgreSQL servers (scripts/services): each test
// gets a database of its own, copied from the template that holds the web
// application's tables, and dropped at the end. The test's own statements
// go through blocking libpq calls, which are fine in a test.
#pragma once

#include "options/options.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace kalvero_test {

inline std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Both servers of scripts/services are reachable; else the test is skipped.
inline bool have_test_servers() {
    return env("POSTGRES_PORT") && env("POSTGRES_PASSWORD") && env("KALVERO_TEST_PG_TLS_PORT") &&
           env("KALVERO_TEST_PG_TEMPLATE");
}

class PgSession {
public:
    PgSession(const std::string& port, const std::string& dbname, const std::string& password) {
        const std::string info = "host=127.0.0.1 port=" + port + " dbname=" + dbname + " user=kalvero password=" +
                                 password + " sslmode=disable";
        conn_ = PQconnectdb(info.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    }
    ~PgSession() { PQfinish(conn_); }
    PgSession(const PgSession&) = delete;

    // Runs `sql`; the first column of the first row, or "" without rows.
    std::string exec(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const auto status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::string why = PQresultErrorMessage(r);
            PQclear(r);
            throw std::runtime_error(sql + ": " + why);
        }
        std::string out = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return out;
    }

private:
    PGconn* conn_;
};

class TestDatabase {
public:
    explicit TestDatabase(std::string port) : port_(std::move(port)), password_(*env("POSTGRES_PASSWORD")) {
        static std::atomic<int> counter{0};
        name_ = "kalvero_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        PgSession admin(port_, "postgres", password_);
        admin.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        admin.exec("CREATE DATABASE " + name_ + " TEMPLATE " + *env("KALVERO_TEST_PG_TEMPLATE"));
        session_.emplace(port_, name_, password_);
    }
    ~TestDatabase() {
        session_.reset();
        try {
            PgSession(port_, "postgres", password_).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (...) {
        }
    }

    const std::string& name() const { return name_; }
    std::string exec(const std::string& sql) { return session_->exec(sql); }

    // Client sessions of this database other than the test's own.
    int store_connections() {
        return std::stoi(exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                              "AND pid <> pg_backend_pid() AND backend_type = 'client backend'"));
    }

    kalvero_server::Options options(std::size_t pool_size = 4) const {
        kalvero_server::Options o;
        o.db_host = "127.0.0.1";
        o.db_port = static_cast<std::uint16_t>(std::stoi(port_));
        o.db_name = name_;
        o.db_user = "kalvero";
        o.db_pass = password_;
        o.db_pool_size = pool_size;
        return o;
    }

private:
    std::string port_;
    std::string password_;
    std::string name_;
    std::optional<PgSession> session_;
};

// An io_context for the pool's strand, run by a thread of its own for the
// life of the object, as a worker's loop would be.
class PoolThread {
public:
    PoolThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~PoolThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

// Runs `task` on a caller loop of its own until it completes.
template <class T>
T run_caller(boost::asio::awaitable<T> task) {
    boost::asio::io_context caller;
    auto future = boost::asio::co_spawn(caller, std::move(task), boost::asio::use_future);
    caller.run();
    return future.get();
}

}  // namespace kalvero_test
