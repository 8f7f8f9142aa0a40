// What the tests of the Redis-backed store operations share: a backing store
// that answers what the test sets and writes down every call it receives,
// and a fixture with a client of the shared Redis whose commands a MONITOR
// connection captures.
#pragma once

#include "base/socket_addr.h"
#include "store/redis_client.h"

#include "fake_database.h"
#include "redis_monitor.h"
#include "redis_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kalvero_test {

using kalvero_server::Error;
using kalvero_server::RedisClient;
using kalvero_server::RedisCommand;

// A backing store for the caching operations: each operation below answers
// from the fields set by the test (or fails with `failure` when it is set)
// and appends "op(arg, ...)" to the call log, so a test sees exactly what
// reached it and in which order.
class BackingStoreRecorder : public FakeDatabase {
public:
    // Answers.
    std::string option = "stored-option";
    // Shared by get_permissions_for_server, get_permissions_for_token and can_connect, so a test
    // cannot give them different answers at the same time.
    PermissionSet permissions{"auth.view_peer", "peers.connect"};
    // Reset it to let get_user_for_token succeed without finding a user; to make the call fail,
    // set `failure`.
    std::optional<std::int64_t> user = 42;
    // The one answer of can_connect_to_group, is_allow_connect and is_allow_acl.
    bool flag = true;
    std::vector<Relay> relays{{"relay-a.example", 55.75, 37.62}, {"relay-b.example", -33.5, 151.25}};
    std::optional<geolocate::GeoLocation> location =
        geolocate::GeoLocation{52.52, 13.4, "Berlin", "Berlin", "Germany", "DE"};
    // Empty by default: get_servers_by_hostname succeeds but finds nothing until a test sets this.
    std::optional<ServerState> by_hostname;
    std::map<std::string, ServerState> servers;  // get_server
    std::set<std::string> failing_servers;       // get_server fails for these
    std::optional<std::string> failure;          // every other recorded operation fails with this

    // Gives a copy taken under the lock, because the operations append on the loop's thread while
    // the test reads on its own.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

    DbResult<std::string> get_option(std::string name, std::string default_value) override {
        // The pattern of nearly all operations: record() logs the call first and then says whether
        // to fail, so a refused call is in the log too. The default value is only logged; the
        // answer is `option` whatever the caller passed.
        if (auto f = record(fmt::format("get_option({}, {})", name, default_value))) co_return *f;
        // An Error is built from text as well, so in_place_value states that this string is the
        // value.
        co_return Result<std::string>(boost::system::in_place_value, option);
    }
    DbResult<PermissionSet> get_permissions_for_server(std::string id) override {
        if (auto f = record(fmt::format("get_permissions_for_server({})", id))) co_return *f;
        co_return permissions;
    }
    DbResult<PermissionSet> get_permissions_for_token(std::string token) override {
        if (auto f = record(fmt::format("get_permissions_for_token({})", token))) co_return *f;
        co_return permissions;
    }
    DbResult<std::optional<std::int64_t>> get_user_for_token(std::string token) override {
        if (auto f = record(fmt::format("get_user_for_token({})", token))) co_return *f;
        co_return user;
    }
    DbResult<PermissionSet> can_connect(std::string from_id, std::string to_id, std::string token) override {
        if (auto f = record(fmt::format("can_connect({}, {}, {})", from_id, to_id, token))) co_return *f;
        co_return permissions;
    }
    DbResult<std::vector<Relay>> get_relays() override {
        if (auto f = record("get_relays()")) co_return *f;
        co_return relays;
    }
    DbResult<bool> can_connect_to_group(std::string server_id, std::optional<std::int64_t> user_id,
                                        std::string client_id) override {
        if (auto f = record(fmt::format("can_connect_to_group({}, {}, {})", server_id, text(user_id), client_id))) {
            co_return *f;
        }
        co_return flag;
    }
    DbResult<bool> is_allow_connect(std::string uuid, SocketAddr addr, std::string username,
                                    std::string hostname) override {
        if (auto f = record(fmt::format("is_allow_connect({}, {}, {}, {})", uuid,
                                        kalvero_server::format_socket_addr(addr), username, hostname))) {
            co_return *f;
        }
        co_return flag;
    }
    DbResult<std::optional<geolocate::GeoLocation>> get_server_location(SocketAddr addr) override {
        if (auto f = record(fmt::format("get_server_location({})", kalvero_server::format_socket_addr(addr)))) {
            co_return *f;
        }
        co_return location;
    }
    DbResult<std::optional<ServerState>> get_server(std::string server_id) override {
        // The result of record() is dropped on purpose: `failure` does not touch this operation,
        // which fails by id through failing_servers. A test can so let one record fail while
        // others load.
        record(fmt::format("get_server({})", server_id));
        // Checked before the lookup, so an id that is in both containers fails.
        if (failing_servers.count(server_id)) co_return Error("record refused by the test");
        auto it = servers.find(server_id);
        // An unknown id is a success that holds nothing, which callers must be able to tell from
        // the failure above.
        if (it == servers.end()) co_return std::optional<ServerState>();
        co_return std::optional<ServerState>(it->second);
    }
    DbResult<void> set_status(SocketAddr addr, std::string status) override {
        if (auto f = record(fmt::format("set_status({}, {})", kalvero_server::format_socket_addr(addr), status))) {
            co_return *f;
        }
        co_return Result<void>();
    }
    DbResult<void> close_connections(qrt::ConnectionsClose close) override {
        if (auto f = record(fmt::format("close_connections({})", close.addr()))) co_return *f;
        co_return Result<void>();
    }
    DbResult<void> set_connection(std::string uuid, std::string client_id, std::string server_id,
                                  qrt::PunchType punch_type, std::string status_message,
                                  std::optional<std::string> relay, std::optional<std::int64_t> user_id) override {
        // The punch type is logged by its enum name. A missing relay or user is written as none,
        // so a relay whose text is "none" would look the same in the log.
        if (auto f = record(fmt::format("set_connection({}, {}, {}, {}, {}, {}, {})", uuid, client_id, server_id,
                                        qrt::PunchType_Name(punch_type), status_message, relay.value_or("none"),
                                        text(user_id)))) {
            co_return *f;
        }
        co_return Result<void>();
    }
    DbResult<void> add_old_connection(std::string uuid, std::string client_id, std::string server_id,
                                      qrt::PunchType punch_type, std::string status_message,
                                      std::uint64_t duration) override {
        if (auto f = record(fmt::format("add_old_connection({}, {}, {}, {}, {}, {})", uuid, client_id, server_id,
                                        qrt::PunchType_Name(punch_type), status_message, duration))) {
            co_return *f;
        }
        co_return Result<void>();
    }
    DbResult<void> finish_connection(std::string uuid, std::string status_message, std::string client_id,
                                     std::string server_id) override {
        if (auto f = record(
                fmt::format("finish_connection({}, {}, {}, {})", uuid, status_message, client_id, server_id))) {
            co_return *f;
        }
        co_return Result<void>();
    }
    DbResult<void> update_connections(qrt::ConnectionsTraffic traffic) override {
        std::string entries;
        for (const auto& c : traffic.connections()) {
            // Entries are written as uuid/active/traffic with one space between them and none
            // before the first. A message without connections is logged as update_connections().
            entries += fmt::format("{}{}/{}/{}", entries.empty() ? "" : " ", c.uuid(), c.active(), c.traffic());
        }
        if (auto f = record(fmt::format("update_connections({})", entries))) co_return *f;
        co_return Result<void>();
    }
    DbResult<bool> is_allow_acl(std::string client_id, std::string server_id, std::optional<std::int64_t> user_id,
                                std::string conn_type) override {
        if (auto f = record(
                fmt::format("is_allow_acl({}, {}, {}, {})", client_id, server_id, text(user_id), conn_type))) {
            co_return *f;
        }
        co_return flag;
    }
    DbResult<std::optional<ServerState>> get_servers_by_hostname(std::string hostname, std::string uuid) override {
        if (auto f = record(fmt::format("get_servers_by_hostname({}, {})", hostname, uuid))) co_return *f;
        co_return by_hostname;
    }
    DbResult<void> push_event(std::string task, std::string server_id, nlohmann::json payload) override {
        // dump() writes compact JSON with the object keys sorted, so the logged text does not
        // depend on the order in which the payload was filled: b set to 1 and then a set to 2
        // gives {"a":2,"b":1}.
        if (auto f = record(fmt::format("push_event({}, {}, {})", task, server_id, payload.dump()))) co_return *f;
        co_return Result<void>();
    }

private:
    static std::string text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "none"; }

    // Returns the error to fail with, or nothing when the operation should go on and answer. The
    // lock is released on return, so it is not held while the coroutine finishes.
    std::optional<Error> record(std::string call) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(call));
        if (failure) return Error(*failure);
        return std::nullopt;
    }

    // Guards log_, not the answer fields: set those before an operation starts, not while one
    // runs.
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

// A client of the shared Redis (REDIS_URL of scripts/services; the test is
// skipped without one), the MONITOR capture of its commands, and names of
// this run's own so that parallel runs never share a key.
class RedisStoreTest : public testing::Test {
protected:
    // A skip or a failed ASSERT returns from here early and leaves the later members unset, which
    // is why TearDown tests the pointers.
    void SetUp() override {
        auto url = shared_redis_url();
        if (!url) GTEST_SKIP() << "REDIS_URL is not set (scripts/services start DIR)";
        auto config = kalvero_server::parse_redis_url(*url);
        ASSERT_TRUE(config) << config.error().message();
        config_ = *config;
        // The constructor returns after MONITOR has been acknowledged, so with the client created
        // afterwards none of its commands can be missed. It reads the host with make_address and
        // sends no credentials: REDIS_URL needs a numeric address, not a name, and a server that
        // lets MONITOR in without a login.
        monitor_ = std::make_unique<RedisMonitor>(config_.host, config_.port);
        redis = RedisClient::create(loop_.executor(), config_);
        // The server's own view of the connection, in the same ip:port form that MONITOR prints,
        // so the two can be compared as text.
        auto info = command({"CLIENT", "INFO"});
        ASSERT_TRUE(info) << info.error().message();
        const std::string text = info->as_string().value();
        const auto at = text.find(" addr=") + 6;
        client_addr_ = text.substr(at, text.find(' ', at) - at);
        std::random_device random;
        prefix = fmt::format("t{}-", random());
        // An address of this run's own: keys made from an address alone
        // ("addr_perms:", "location:") stay apart from other runs.
        addr = SocketAddr(boost::asio::ip::address_v4((10u << 24) | (random() & 0xffffffu)),
                          static_cast<std::uint16_t>(1024 + random() % 60000));
    }
    void TearDown() override {
        // Loop's destructor waits for its work to run out and reports a failure otherwise, so the
        // clients have to be closed before the members are destroyed.
        if (redis) redis->close();
        if (dead) dead->close();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Blocks the calling thread until the task is done. Call it from the test's thread only:
        // on the loop's thread it would wait for itself.
        return loop_.run(std::move(task));
    }
    Result<kalvero_server::RedisReply> command(RedisCommand c) { return run(redis->command(std::move(c))); }

    // Runs `task` and gives back its result with the commands it sent.
    template <class T>
    std::pair<T, std::vector<RedisCommand>> watched(asio::awaitable<T> task) {
        // The counter goes up here and is reused for the end marker, so the first call brackets
        // its work with begin-1 and end-1 behind the prefix. Fresh names keep a marker from being
        // taken for one of an earlier call.
        const std::string begin = prefix + "begin-" + std::to_string(++marks_);
        const std::string end = prefix + "end-" + std::to_string(marks_);
        EXPECT_TRUE(command({"ECHO", begin}));
        // Waits for the task before the end marker is sent. Commands that the task leaves to run
        // in the background are captured only if they reach the server before that marker. T
        // cannot be void, since the result is stored and moved out.
        T result = run(std::move(task));
        EXPECT_TRUE(command({"ECHO", end}));
        // Only commands sent by `redis` are listed; those of another client come from another
        // address and are skipped.
        return {std::move(result), monitor_->between(client_addr_, begin, end)};
    }

    // A missing key gives nothing. The GET is sent by the watched client, but outside the markers,
    // so it does not show up in a capture.
    std::optional<std::string> get(const std::string& key) {
        return command({"GET", key})->as_optional_string().value();
    }
    // In seconds; Redis answers -1 for a key without an expiry and -2 for a key that does not
    // exist.
    std::int64_t ttl_of(const std::string& key) { return command({"TTL", key})->as_integer().value(); }

    // A client of a loopback port where nothing listens: every command fails
    // as with Redis down.
    std::shared_ptr<RedisClient> unreachable() {
        // A copy, so that only the port differs from the working client's settings.
        auto config = config_;
        config.port = free_loopback_port();
        // TearDown closes just the client held here, so call this at most once per test.
        dead = RedisClient::create(loop_.executor(), config);
        return dead;
    }

    // Declared first and therefore destroyed last, after the clients that run on it.
    Loop loop_;
    kalvero_server::RedisConfig config_;
    std::unique_ptr<RedisMonitor> monitor_;
    // Holds for one connection only: after a reconnect the client has another port, and watched()
    // would no longer find its markers.
    std::string client_addr_;
    int marks_ = 0;

    std::shared_ptr<RedisClient> redis;
    std::shared_ptr<RedisClient> dead;
    // GoogleTest builds a new fixture object for each test, so every test starts with an empty log
    // and the default answers.
    std::shared_ptr<BackingStoreRecorder> db = std::make_shared<BackingStoreRecorder>();
    // Tests have to put this in front of the keys and ids they use, or runs on the same server
    // would meet.
    std::string prefix;
    SocketAddr addr;
};

}  // namespace kalvero_test
