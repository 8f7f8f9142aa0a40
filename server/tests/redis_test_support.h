// What the Redis client tests share: an event loop on a thread of its own,
// the Redis of scripts/services, and a private redis-server that a test can
// stop, pause and start again on the same port.
#pragma once

#include "free_port.h"
#include "test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kalvero_test {

namespace asio = boost::asio;

// An io_context run by one thread until the test is done with it. Every
// client must be closed first: a loop that still has work after that means
// a task of the client did not end, which the destructor reports.
class Loop {
public:
    Loop() : guard_(asio::make_work_guard(context_)), finished_(done_.get_future()) {
        thread_ = std::thread([this] {
            context_.run();
            done_.set_value();
        });
    }
    ~Loop() {
        guard_.reset();
        if (finished_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the loop still has work after every client was closed";
            context_.stop();
        }
        thread_.join();
    }
    asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs `task` on this loop and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(context_, std::move(task), asio::use_future).get();
    }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::promise<void> done_;
    std::future<void> finished_;
    std::thread thread_;
};

// REDIS_URL of scripts/services, or none (the test is then skipped).
inline std::optional<std::string> shared_redis_url() {
    const char* url = std::getenv("REDIS_URL");
    if (!url || !*url) return std::nullopt;
    return std::string(url);
}

// Keys and channels of one test run, apart from every other run on the
// shared server.
inline std::string unique_prefix(const std::string& test) {
    std::random_device random;
    return "kalvero-test:" + test + ":" + std::to_string(random()) + ":";
}


// A redis-server of the test's own, in a temporary directory, on a loopback
// port that stays the same across stop() and start().
class OwnRedis {
public:
    explicit OwnRedis(const std::string& extra_config = "") {
        // A port taken between the draw and the bind makes redis-server
        // exit; it is then started on another one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_loopback_port();
            write_file(dir_.path() / "redis.conf",
                       "bind 127.0.0.1\nport " + std::to_string(port_) +
                           "\nsave \"\"\nappendonly no\ndaemonize no\ndir " + dir_.str() +
                           "\nlogfile " + dir_.str("redis.log") + "\n" + extra_config + "\n");
            if (launch()) return;
        }
        ADD_FAILURE() << "redis-server did not come up: " << read_file(dir_.path() / "redis.log");
    }
    ~OwnRedis() { stop(); }

    void start() {
        if (!launch()) FAIL() << "redis-server did not come up: " << read_file(dir_.path() / "redis.log");
    }
    // Killed at once: clients see the connection drop, as with a crash.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);  // also ends a paused one, without letting it run first
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Stopped but holding its sockets: connections stay up, nothing answers.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& userinfo = "", int db = 0) const {
        std::string url = "redis://";
        if (!userinfo.empty()) url.append(userinfo).append("@");
        url.append("127.0.0.1:").append(std::to_string(port_));
        if (db) url.append("/").append(std::to_string(db));
        return url;
    }

private:
    // Starts redis-server; true once this process, and not some other
    // server on the port, accepts connections: it says so in its own log,
    // after what earlier runs wrote there.
    bool launch() {
        const std::string conf = dir_.str("redis.conf");
        const auto log_path = dir_.path() / "redis.log";
        const std::size_t logged = std::filesystem::exists(log_path) ? read_file(log_path).size() : 0;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/redis-server", "redis-server", conf.c_str(), nullptr);
            ::_exit(127);
        }
        if (pid_ <= 0) return false;
        for (int tries = 0; tries < 200; ++tries) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            const std::string log = std::filesystem::exists(log_path) ? read_file(log_path) : "";
            if (log.size() > logged && log.find("Ready to accept connections", logged) != std::string::npos &&
                answers()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        return false;
    }

    // Any reply to a PING (NOAUTH included) means it serves.
    bool answers() const {
        try {
            asio::io_context context;
            asio::ip::tcp::socket socket(context);
            socket.connect({asio::ip::make_address("127.0.0.1"), port_});
            asio::write(socket, asio::buffer(std::string("*1\r\n$4\r\nPING\r\n")));
            char byte;
            asio::read(socket, asio::buffer(&byte, 1));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Drops every packet to and from a loopback port for its lifetime, as a
// partition does: connections stay up, nothing gets through, nobody resets
// them. Needs root and nft (a table of its own, removed by the destructor,
// so a failing test leaves nothing behind); unavailable() says why not.
class DroppedPort {
public:
    explicit DroppedPort(std::uint16_t port) : table_("kalvero_test_drop_" + std::to_string(port)) {
        const std::string p = std::to_string(port);
        nft("add table inet " + table_ + "; add chain inet " + table_ +
            " input { type filter hook input priority 0 ; } ; add rule inet " + table_ + " input tcp dport " +
            p + " drop ; add rule inet " + table_ + " input tcp sport " + p + " drop");
    }
    ~DroppedPort() { nft("delete table inet " + table_); }
    DroppedPort(const DroppedPort&) = delete;
    DroppedPort& operator=(const DroppedPort&) = delete;

    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "dropping packets needs root";
        if (!std::filesystem::exists("/usr/sbin/nft")) return "dropping packets needs nft (package nftables)";
        return std::nullopt;
    }

private:
    static void nft(const std::string& commands) {
        const std::string line = "/usr/sbin/nft '" + commands + "'";
        if (std::system(line.c_str()) != 0) ADD_FAILURE() << "failed: " << line;
    }
    std::string table_;
};

}  // namespace kalvero_test
