// Test helper: a Database that answers every operation with an empty success
// and records the calls the rendezvous core makes when a connection ends or
// a slave reports, so that tests can check them. `fail_close`,
// `fail_permissions` and `fail_traffic` make close_connections,
// set_connection_permissions and update_connections fail. Safe from any
// thread. Tests that need a store with answers derive from it
// (scripted_database.h).
#pragma once

#include "store/database.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kalvero_test {

using kalvero_server::DbResult;
using kalvero_server::PermissionSet;
using kalvero_server::Result;
using kalvero_server::Relay;
using kalvero_server::ServerState;
using kalvero_server::SocketAddr;
using kalvero_server::SubscriptionAction;

// Not final: a test may override the operations it needs to watch.
class FakeDatabase : public kalvero_server::Database {
public:
    // Each list is in the order of the calls. Calls that were told to fail are in it too, because
    // recording comes before the refusal.
    struct Calls {
        std::vector<std::string> closed;                             // close_connections addresses
        std::vector<std::pair<std::string, SubscriptionAction>> notified;
        std::vector<std::pair<SocketAddr, PermissionSet>> permissions;  // set_connection_permissions
        std::vector<qrt::ConnectionsTraffic> traffic;
    };

    // Returns a copy made under the lock, so a test can look through it while server threads go on
    // recording.
    Calls calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The switch stays as set until it is changed again; it is not used up by one failing call.
    // The same holds for the two switches below.
    void fail_close(bool fail) {
        std::lock_guard lock(mutex_);
        fail_close_ = fail;
    }
    void fail_permissions(bool fail) {
        std::lock_guard lock(mutex_);
        fail_permissions_ = fail;
    }
    void fail_traffic(bool fail) {
        std::lock_guard lock(mutex_);
        fail_traffic_ = fail;
    }

    // The lock is held to the end of the coroutine body. That works because the body has no
    // co_await: a suspension here would keep the mutex locked meanwhile and might resume on
    // another thread, which must not unlock it. An override that has to wait should release the
    // lock first.
    DbResult<void> close_connections(qrt::ConnectionsClose close) override {
        std::lock_guard lock(mutex_);
        calls_.closed.push_back(close.addr());
        if (fail_close_) co_return kalvero_server::Error("close refused by the test");
        co_return Result<void>();
    }
    // Has no failure switch: a test that needs a failing notification has to override it.
    DbResult<void> notify_subscribers(std::string id, SubscriptionAction action) override {
        std::lock_guard lock(mutex_);
        calls_.notified.emplace_back(std::move(id), action);
        co_return Result<void>();
    }
    DbResult<void> set_connection_permissions(SocketAddr addr, PermissionSet permissions) override {
        std::lock_guard lock(mutex_);
        // Stored before the switch is looked at, so a test can check which permissions were
        // attempted even when the call is refused.
        calls_.permissions.emplace_back(addr, std::move(permissions));
        if (fail_permissions_) co_return kalvero_server::Error("permissions refused by the test");
        co_return Result<void>();
    }
    DbResult<void> update_connections(qrt::ConnectionsTraffic traffic) override {
        std::lock_guard lock(mutex_);
        calls_.traffic.push_back(std::move(traffic));
        if (fail_traffic_) co_return kalvero_server::Error("traffic refused by the test");
        co_return Result<void>();
    }

    // This and the other plain stubs drop their arguments. In particular, a state passed to
    // update_server does not show up in get_server, which knows only what put_server stored.
    DbResult<void> update_server(ServerState) override { co_return Result<void>(); }
    DbResult<void> set_status(SocketAddr, std::string) override { co_return Result<void>(); }
    DbResult<void> set_master_key(std::string, std::string, std::string) override { co_return Result<void>(); }
    DbResult<void> reset_statuses() override { co_return Result<void>(); }
    // Records get_server answers with; an id without one is unknown.
    void put_server(ServerState state) {
        std::lock_guard lock(mutex_);
        // Reading state.id next to the move is fine: std::move is only a cast, and the contents
        // move in the assignment, after the key has been used. A second record with the same id
        // replaces the first.
        servers_[state.id] = std::move(state);
    }
    DbResult<std::optional<ServerState>> get_server(std::string id) override {
        std::lock_guard lock(mutex_);
        auto found = servers_.find(id);
        // An unknown id is a success holding an empty optional, which callers can tell apart from
        // a failed lookup.
        if (found == servers_.end()) co_return std::optional<ServerState>();
        // Hands out a copy, so the stored record answers later calls as well.
        co_return std::optional<ServerState>(found->second);
    }
    DbResult<std::optional<geolocate::GeoLocation>> get_server_location(SocketAddr) override {
        co_return std::optional<geolocate::GeoLocation>();
    }
    DbResult<void> set_connection(std::string, std::string, std::string, qrt::PunchType, std::string,
                                  std::optional<std::string>, std::optional<std::int64_t>) override {
        co_return Result<void>();
    }
    DbResult<void> add_old_connection(std::string, std::string, std::string, qrt::PunchType, std::string,
                                      std::uint64_t) override {
        co_return Result<void>();
    }
    DbResult<void> finish_connection(std::string, std::string, std::string, std::string) override {
        co_return Result<void>();
    }
    // Echoes the caller's default, so the code under test behaves as if the option had never been
    // stored.
    DbResult<std::string> get_option(std::string, std::string default_value) override {
        co_return Result<std::string>(boost::system::in_place_value, std::move(default_value));
    }
    DbResult<PermissionSet> get_permissions_for_server(std::string) override { co_return PermissionSet{}; }
    DbResult<PermissionSet> get_permissions_for_token(std::string) override { co_return PermissionSet{}; }
    DbResult<std::optional<std::int64_t>> get_user_for_token(std::string) override {
        co_return std::optional<std::int64_t>();
    }
    DbResult<PermissionSet> can_connect(std::string, std::string, std::string) override { co_return PermissionSet{}; }
    // The list is empty whatever ids were asked for; there is no entry per id to rely on.
    DbResult<std::vector<qrt::PeerStatus>> get_statuses(std::vector<std::string>) override {
        co_return std::vector<qrt::PeerStatus>{};
    }
    DbResult<std::vector<Relay>> get_relays() override { co_return std::vector<Relay>{}; }
    DbResult<void> push_event(std::string, std::string, nlohmann::json) override { co_return Result<void>(); }
    // This check, is_allow_connect and is_allow_acl all say yes, so a test of a refusal has to
    // override the one it is about. can_connect differs: it answers with an empty permission set.
    DbResult<bool> can_connect_to_group(std::string, std::optional<std::int64_t>, std::string) override {
        co_return true;
    }
    DbResult<bool> is_allow_connect(std::string, SocketAddr, std::string, std::string) override { co_return true; }
    DbResult<bool> is_allow_acl(std::string, std::string, std::optional<std::int64_t>, std::string) override {
        co_return true;
    }
    DbResult<std::optional<ServerState>> get_servers_by_hostname(std::string, std::string) override {
        co_return std::optional<ServerState>();
    }
    DbResult<void> update_servers(std::vector<ServerState>) override { co_return Result<void>(); }
    DbResult<std::optional<std::string>> get_server_id_by_addr(SocketAddr) override {
        co_return std::optional<std::string>();
    }
    DbResult<void> update_subscriptions(std::string, std::vector<std::string>, bool) override {
        co_return Result<void>();
    }
    DbResult<PermissionSet> get_connection_permissions(SocketAddr) override { co_return PermissionSet{}; }

private:
    std::map<std::string, ServerState> servers_;
    // Guards the server records, the recorded calls and the three switches. It is mutable because
    // calls() is const and still has to lock.
    mutable std::mutex mutex_;
    Calls calls_;
    bool fail_close_ = false;
    bool fail_permissions_ = false;
    bool fail_traffic_ = false;
};

}  // namespace kalvero_test
