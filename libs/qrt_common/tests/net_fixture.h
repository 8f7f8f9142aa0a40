// Helpers for tests that talk to real peers on loopback: a multi-threaded
// io_context, bounded waits, child processes that are always killed, and a
// throw-away certificate authority made with the openssl command. TempDir
// comes from shell_fixture.h, so that one test binary has one definition.
#pragma once

#include "shell_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qrt_common::testing {

// Every wait of these tests ends by this bound, so a fault fails the test
// instead of hanging it.
inline constexpr auto test_wait_bound = std::chrono::seconds(30);

class IoThreads {
public:
    explicit IoThreads(int threads = 4) : guard_(context_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~IoThreads() {
        guard_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs `task` on the pool and gives its result; fails the test when it
    // does not finish in time.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
        if (future.wait_for(test_wait_bound) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish in time";
            std::abort();
        }
        return future.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

inline unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

inline bool wait_for_port(unsigned short port) {
    const auto until = std::chrono::steady_clock::now() + test_wait_bound;
    while (std::chrono::steady_clock::now() < until) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A child process, killed and reaped when this goes away.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

inline bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A certificate authority in `dir` named `name`: name.key, name.pem.
inline bool make_ca(const std::filesystem::path& dir, const std::string& name) {
    const auto base = (dir / name).string();
    return shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + base +
                 ".key -out " + base + ".pem");
}

// A server certificate `name` for `host_name` (and 127.0.0.1), signed by `ca`.
inline bool make_server_cert(const std::filesystem::path& dir, const std::string& ca, const std::string& name,
                             const std::string& host_name) {
    const auto base = (dir / name).string();
    const auto ca_base = (dir / ca).string();
    {
        std::ofstream ext(base + ".ext");
        ext << "subjectAltName=DNS:" << host_name << ",IP:127.0.0.1\n"
            << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
            << "extendedKeyUsage=serverAuth\n";
    }
    return shell("openssl req -newkey rsa:2048 -nodes -subj /CN=" + host_name + " -keyout " + base + ".key -out " +
                 base + ".csr") &&
           shell("openssl x509 -req -in " + base + ".csr -CA " + ca_base + ".pem -CAkey " + ca_base +
                 ".key -CAcreateserial -days 2 -extfile " + base + ".ext -out " + base + ".pem");
}

}  // namespace qrt_common::testing
