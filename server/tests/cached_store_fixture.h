// What the cached-store and status-updater tests share: a private
// redis-server (the cache empties the whole server, so no test may share
// one), a recording backing store, and a reader of Redis's MONITOR stream
// that gives the commands the store sent, in order.
#pragma once

#include "store/cached_database.h"
#include "base/socket_addr.h"
#include "store/redis_client.h"

#include "fake_database.h"
#include "redis_monitor.h"
#include "redis_test_support.h"
#include "test_util.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kalvero_test {

// The backing store: peers_server rows by id, and every call the cached store
// makes of it. Rows named in `refused` fail any update_servers batch that
// holds them; `down` fails every call, `refuse_upserts` update_server alone.
class RecordingStore final : public FakeDatabase {
public:
    struct Log {
        std::vector<std::string> get_server;             // ids asked for
        std::vector<ServerState> update_server;          // upserts
        std::vector<std::pair<SocketAddr, std::string>> set_status;
        std::vector<std::vector<std::string>> set_master_key;  // {id, key, certificate}
        int reset_statuses = 0;
        std::vector<SocketAddr> get_server_location;
        std::vector<std::vector<ServerState>> update_servers;  // batches taken
    };

    Log log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    void put_row(ServerState row) {
        std::lock_guard lock(mutex_);
        rows_[row.id] = std::move(row);
    }
    std::optional<ServerState> row(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = rows_.find(id);
        if (it == rows_.end()) return std::nullopt;
        return it->second;
    }
    void put_location(SocketAddr addr, geolocate::GeoLocation location) {
        std::lock_guard lock(mutex_);
        locations_[addr] = std::move(location);
    }
    void refuse(std::set<std::string> ids) {
        std::lock_guard lock(mutex_);
        refused_ = std::move(ids);
    }
    void set_down(bool down) {
        std::lock_guard lock(mutex_);
        down_ = down;
    }
    // Only the registration upsert fails.
    void refuse_upserts(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_upserts_ = refuse;
    }
    // Runs (and is awaited) inside the next update_servers call, before it
    // answers: a change made while the flush is under way.
    void during_next_write(std::function<boost::asio::awaitable<void>()> step) {
        std::lock_guard lock(mutex_);
        during_write_ = std::move(step);
    }

    DbResult<std::optional<ServerState>> get_server(std::string id) override {
        std::lock_guard lock(mutex_);
        log_.get_server.push_back(id);
        if (down_) co_return kalvero_server::Error("store down");
        auto it = rows_.find(id);
        if (it == rows_.end()) co_return std::optional<ServerState>();
        co_return std::optional<ServerState>(it->second);
    }
    DbResult<void> update_server(ServerState server) override {
        std::lock_guard lock(mutex_);
        log_.update_server.push_back(server);
        if (down_ || refuse_upserts_) co_return kalvero_server::Error("store down");
        rows_[server.id] = server;
        co_return Result<void>();
    }
    DbResult<void> set_status(SocketAddr addr, std::string status) override {
        std::lock_guard lock(mutex_);
        log_.set_status.emplace_back(addr, status);
        if (down_) co_return kalvero_server::Error("store down");
        co_return Result<void>();
    }
    DbResult<void> set_master_key(std::string id, std::string key, std::string certificate) override {
        std::lock_guard lock(mutex_);
        log_.set_master_key.push_back({id, key, certificate});
        if (down_) co_return kalvero_server::Error("store down");
        co_return Result<void>();
    }
    DbResult<void> reset_statuses() override {
        std::lock_guard lock(mutex_);
        ++log_.reset_statuses;
        co_return Result<void>();
    }
    DbResult<std::optional<geolocate::GeoLocation>> get_server_location(SocketAddr addr) override {
        std::lock_guard lock(mutex_);
        log_.get_server_location.push_back(addr);
        auto it = locations_.find(addr);
        if (it == locations_.end()) co_return std::optional<geolocate::GeoLocation>();
        co_return std::optional<geolocate::GeoLocation>(it->second);
    }
    DbResult<void> update_servers(std::vector<ServerState> servers) override {
        std::function<boost::asio::awaitable<void>()> step;
        {
            std::lock_guard lock(mutex_);
            step = std::exchange(during_write_, nullptr);
        }
        if (step) co_await step();
        std::lock_guard lock(mutex_);
        if (down_) co_return kalvero_server::Error("store down");
        for (const auto& s : servers) {
            if (refused_.count(s.id)) co_return kalvero_server::Error("value too long for " + s.id);
        }
        for (const auto& s : servers) rows_[s.id] = s;
        log_.update_servers.push_back(std::move(servers));
        co_return Result<void>();
    }

private:
    mutable std::mutex mutex_;
    Log log_;
    std::map<std::string, ServerState> rows_;
    std::map<SocketAddr, geolocate::GeoLocation> locations_;
    std::set<std::string> refused_;
    bool down_ = false;
    bool refuse_upserts_ = false;
    std::function<boost::asio::awaitable<void>()> during_write_;
};

// redis-cli MONITOR against `port`, into a file. commands() gives what
// clients sent from the start up to now (a marker command makes "now"
// exact), without the commands that scripts ran inside Redis.
class Monitor {
public:
    explicit Monitor(std::uint16_t port) : port_(port) {
        const std::string out = dir_.str("monitor.txt");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            const std::string p = std::to_string(port);
            ::execl("/usr/bin/redis-cli", "redis-cli", "-h", "127.0.0.1", "-p", p.c_str(), "monitor", nullptr);
            ::_exit(127);
        }
        wait_for("OK");
    }
    ~Monitor() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    std::vector<std::vector<std::string>> commands() {
        const std::string mark = "monitor-mark-" + std::to_string(++marks_);
        run_command("redis-cli -h 127.0.0.1 -p " + std::to_string(port_) + " ECHO " + mark + " >/dev/null");
        const std::string text = wait_for("\"" + mark + "\"");
        std::vector<std::vector<std::string>> out;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.find(" lua] ") != std::string::npos) continue;
            auto args = parse_monitor_line(line).command;
            if (args.empty()) continue;
            if (args[0] == "ECHO" && args.size() == 2 && args[1].rfind("monitor-mark-", 0) == 0) continue;
            if (args[0] == "COMMAND") continue;  // redis-cli's own start-up
            out.push_back(std::move(args));
        }
        return out;
    }

    // Command names only, from the start up to now.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& c : commands()) out.push_back(c[0]);
        return out;
    }

private:
    std::string wait_for(const std::string& what) {
        for (int tries = 0; tries < 600; ++tries) {
            std::string text = read_file(dir_.path() / "monitor.txt");
            if (text.find(what) != std::string::npos) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << "MONITOR never showed " << what;
        return read_file(dir_.path() / "monitor.txt");
    }

    TempDir dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    int marks_ = 0;
};

inline kalvero_server::RedisConfig redis_config(const std::string& url) {
    auto config = kalvero_server::parse_redis_url(url);
    if (!config) throw std::runtime_error(config.error().message());
    // A dead server must fail commands quickly rather than after the default.
    config->connect_timeout = std::chrono::milliseconds(2000);
    return *config;
}

inline SocketAddr socket_addr(const std::string& text) {
    auto addr = kalvero_server::parse_socket_addr(text);
    if (!addr) throw std::runtime_error("bad socket address " + text);
    return *addr;
}

// One peer record with every field set apart from the defaults.
inline ServerState sample_peer(const std::string& id, const std::string& addr = "192.0.2.7:40123") {
    ServerState s;
    s.id = id;
    s.uuid = "uuid-" + id;
    s.status = "online";
    s.addr = socket_addr(addr);
    s.platform = "Windows";
    s.username = "alice";
    s.hostname = "host-" + id;
    s.version = "1.2.3";
    s.uname = "Windows 10";
    s.created = {1700000000, 5};
    return s;
}

// A cached store over a RecordingStore and a redis-server of the test's own.
class CachedStoreTest : public testing::Test {
protected:
    CachedStoreTest()
        : redis_(std::make_unique<OwnRedis>()),
          store_(std::make_shared<RecordingStore>()),
          client_(kalvero_server::RedisClient::create(loop_.executor(), redis_config(redis_->url()))),
          cache_(std::make_shared<kalvero_server::CachedDatabase>(store_, client_, 300)) {}
    ~CachedStoreTest() override { client_->close(); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return loop_.run(std::move(task));
    }

    // A command of the test's own, on a connection of its own.
    std::string redis(const std::string& args) {
        return run_command("redis-cli -h 127.0.0.1 -p " + std::to_string(redis_->port()) + " " + args).out;
    }
    kalvero_server::RedisReply raw(kalvero_server::RedisCommand command) {
        auto reply = run(client_->command(std::move(command)));
        if (!reply) throw std::runtime_error(reply.error().text_with_causes());
        return *reply;
    }
    std::optional<std::string> get(const std::string& key) {
        auto value = raw({"GET", key}).as_optional_string();
        if (!value) throw std::runtime_error(value.error().message());
        return *value;
    }
    std::vector<std::string> queued() {
        auto ids = raw({"ZRANGE", kalvero_server::server_updates_key, "0", "-1"}).as_string_list();
        if (!ids) throw std::runtime_error(ids.error().message());
        return *ids;
    }

    // Runs `operation` of the store with `change`, a command of another
    // client (another instance, say), landing after the operation's reads
    // and before its first write. Writes are held (CLIENT PAUSE WRITE, which
    // holds scripts too); `change` is sent and waits; the operation runs
    // until Redis holds its first write as well; on CLIENT UNPAUSE Redis runs
    // what it held in the order it came, `change` first. No timing is
    // involved: each step waits until Redis shows the client held.
    template <class T>
    T with_change_before_first_write(kalvero_server::RedisCommand change, boost::asio::awaitable<T> operation) {
        auto control = kalvero_server::RedisClient::create(loop_.executor(), redis_config(redis_->url()));
        auto other = kalvero_server::RedisClient::create(loop_.executor(), redis_config(redis_->url()));
        const auto other_id = client_id(*other);
        const auto store_id = client_id(*client_);
        command_of(*control, {"CLIENT", "PAUSE", "60000", "WRITE"});
        auto changed = boost::asio::co_spawn(loop_.executor(), other->command(std::move(change)),
                                             boost::asio::use_future);
        wait_until_held(*control, other_id);
        auto result = boost::asio::co_spawn(loop_.executor(), std::move(operation), boost::asio::use_future);
        wait_until_held(*control, store_id);
        command_of(*control, {"CLIENT", "UNPAUSE"});
        auto change_reply = changed.get();
        EXPECT_TRUE(change_reply) << change_reply.error().text_with_causes();
        T out = result.get();
        control->close();
        other->close();
        return out;
    }

private:
    kalvero_server::RedisReply command_of(kalvero_server::RedisClient& client, kalvero_server::RedisCommand command) {
        auto reply = run(client.command(std::move(command)));
        if (!reply) throw std::runtime_error(reply.error().text_with_causes());
        return *reply;
    }
    std::string client_id(kalvero_server::RedisClient& client) {
        return std::to_string(command_of(client, {"CLIENT", "ID"}).as_integer().value());
    }
    // Until Redis shows the client `id` blocked: held by the pause.
    void wait_until_held(kalvero_server::RedisClient& control, const std::string& id) {
        for (int tries = 0; tries < 30000; ++tries) {
            const auto line = command_of(control, {"CLIENT", "LIST", "ID", id}).as_string().value();
            if (line.find(" flags=b ") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "client " << id << " was never held";
    }

protected:
    Loop loop_;
    std::unique_ptr<OwnRedis> redis_;
    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<kalvero_server::RedisClient> client_;
    std::shared_ptr<kalvero_server::CachedDatabase> cache_;
};

}  // namespace kalvero_test
