// Test helper: the commands one Redis client sends, as the server itself saw
// them, captured with MONITOR through a second connection of our own.
//
// Other test programs may use the same server at the same time, so only the
// lines of the watched client's address count, and a capture is bounded by
// two ECHO markers that the watched client sends around the work: Redis
// executes one client's commands in order and feeds MONITOR in that order,
// so once the closing marker is seen every command before it has been too.
#pragma once

#include "store/redis_client.h"
#include "store/redis_command.h"

#include "redis_test_support.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalvero_test {

struct MonitorLine {
    std::string client;  // "127.0.0.1:54321"
    kalvero_server::RedisCommand command;
};

// One MONITOR line: +1700000000.123456 [0 127.0.0.1:54321] "SET" "k" "v\x00"
inline MonitorLine parse_monitor_line(const std::string& line) {
    MonitorLine out;
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return out;
    const std::string who = line.substr(open + 1, close - open - 1);
    out.client = who.substr(who.find(' ') + 1);
    std::size_t i = close + 1;
    while (i < line.size()) {
        if (line[i] != '"') {
            ++i;
            continue;
        }
        std::string arg;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] != '\\' || i + 1 >= line.size()) {
                arg.push_back(line[i]);
                continue;
            }
            const char e = line[++i];
            switch (e) {
                case 'n': arg.push_back('\n'); break;
                case 'r': arg.push_back('\r'); break;
                case 't': arg.push_back('\t'); break;
                case 'a': arg.push_back('\a'); break;
                case 'b': arg.push_back('\b'); break;
                case 'x':
                    arg.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                    break;
                default: arg.push_back(e); break;  // \\ and \"
            }
        }
        ++i;
        out.command.push_back(std::move(arg));
    }
    return out;
}

class RedisMonitor {
public:
    RedisMonitor(const std::string& host, std::uint16_t port) : socket_(context_) {
        socket_.connect({asio::ip::make_address(host), port});
        asio::write(socket_, asio::buffer(std::string("*1\r\n$7\r\nMONITOR\r\n")));
        std::string ok;
        read_line(ok);  // "+OK": from here on every command is fed to us
        reader_ = std::thread([this] { read_all(); });
    }
    ~RedisMonitor() {
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        reader_.join();
    }

    // The commands of `client` after the ECHO `begin` and before the ECHO
    // `end`. Gives up (a test failure) when `end` does not arrive.
    std::vector<kalvero_server::RedisCommand> between(const std::string& client, const std::string& begin,
                                                      const std::string& end) {
        const kalvero_server::RedisCommand begin_marker{"ECHO", begin}, end_marker{"ECHO", end};
        std::unique_lock lock(mutex_);
        std::vector<kalvero_server::RedisCommand> seen;
        bool open = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            while (!lines_.empty()) {
                MonitorLine line = std::move(lines_.front());
                lines_.pop_front();
                if (line.client != client) continue;
                if (!line.command.empty()) {
                    for (auto& c : line.command[0]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                if (line.command == begin_marker) {
                    open = true;
                } else if (line.command == end_marker) {
                    return seen;
                } else if (open) {
                    seen.push_back(std::move(line.command));
                }
            }
            if (closed_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                ADD_FAILURE() << "MONITOR never showed the end marker " << end;
                return seen;
            }
        }
    }

private:
    bool read_line(std::string& line) {
        boost::system::error_code ec;
        asio::read_until(socket_, buffer_, "\r\n", ec);
        if (ec) return false;
        std::istream in(&buffer_);
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    void read_all() {
        std::string line;
        while (read_line(line)) {
            auto parsed = parse_monitor_line(line);
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(parsed));
            cv_.notify_all();
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    asio::streambuf buffer_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<MonitorLine> lines_;  // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
};

}  // namespace kalvero_test
