// Test helper: a FakeDatabase that also knows peers, rights, settings,
// relays and a location, for the punch-hole, answer-path and relay-choice
// tests. Everything it is not told is allowed or absent: no peer, no
// permission, no user, every connection type allowed, every setting at its
// default. The permission set stored for an address is read back as stored.
// Safe from any thread.
#pragma once

#include "fake_database.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kalvero_test {

class BrokeringDatabase final : public FakeDatabase {
public:
    void add_server(ServerState state) {
        std::lock_guard lock(mutex_);
        servers_[state.id] = std::move(state);
    }
    // What can_connect answers for requests from `client_id`.
    void set_rights(const std::string& client_id, PermissionSet permissions) {
        std::lock_guard lock(mutex_);
        rights_[client_id] = std::move(permissions);
    }
    void set_user(const std::string& token, std::int64_t user_id) {
        std::lock_guard lock(mutex_);
        users_[token] = user_id;
    }
    // Connection type names ("FILE_TRANSFER" ...) the access list refuses.
    void refuse_acl(std::set<std::string> conn_types) {
        std::lock_guard lock(mutex_);
        refused_acl_ = std::move(conn_types);
    }
    void set_option(const std::string& name, std::string value) {
        std::lock_guard lock(mutex_);
        options_[name] = std::move(value);
    }
    void set_relays(std::vector<Relay> relays) {
        std::lock_guard lock(mutex_);
        relays_ = std::move(relays);
    }
    void fail_relays(bool fail) {
        std::lock_guard lock(mutex_);
        fail_relays_ = fail;
    }
    void set_location(std::optional<geolocate::GeoLocation> location, bool fail = false) {
        std::lock_guard lock(mutex_);
        location_ = std::move(location);
        fail_location_ = fail;
    }

    // Ids asked of get_server, and the requesters asked of can_connect, in order.
    std::vector<std::string> get_server_calls() const {
        std::lock_guard lock(mutex_);
        return get_server_calls_;
    }
    std::vector<std::string> can_connect_calls() const {
        std::lock_guard lock(mutex_);
        return can_connect_calls_;
    }
    // The set last stored for `addr`, if any was.
    std::optional<PermissionSet> stored_permissions(const SocketAddr& addr) const {
        std::lock_guard lock(mutex_);
        auto it = stored_.find(addr);
        if (it == stored_.end()) return std::nullopt;
        return it->second;
    }

    DbResult<std::optional<ServerState>> get_server(std::string id) override {
        std::lock_guard lock(mutex_);
        get_server_calls_.push_back(id);
        auto it = servers_.find(id);
        if (it == servers_.end()) co_return std::optional<ServerState>();
        co_return std::optional<ServerState>(it->second);
    }
    DbResult<PermissionSet> can_connect(std::string from_id, std::string, std::string) override {
        std::lock_guard lock(mutex_);
        can_connect_calls_.push_back(from_id);
        auto it = rights_.find(from_id);
        co_return it == rights_.end() ? PermissionSet{} : it->second;
    }
    DbResult<std::optional<std::int64_t>> get_user_for_token(std::string token) override {
        std::lock_guard lock(mutex_);
        auto it = users_.find(token);
        if (it == users_.end()) co_return std::optional<std::int64_t>();
        co_return std::optional<std::int64_t>(it->second);
    }
    DbResult<bool> is_allow_acl(std::string, std::string, std::optional<std::int64_t>, std::string conn_type) override {
        std::lock_guard lock(mutex_);
        co_return !refused_acl_.contains(conn_type);
    }
    DbResult<std::string> get_option(std::string name, std::string default_value) override {
        std::lock_guard lock(mutex_);
        auto it = options_.find(name);
        co_return Result<std::string>(boost::system::in_place_value,
                                      it == options_.end() ? std::move(default_value) : it->second);
    }
    DbResult<std::vector<Relay>> get_relays() override {
        std::lock_guard lock(mutex_);
        if (fail_relays_) co_return kalvero_server::Error("get_relays not implemented");
        co_return relays_;
    }
    DbResult<std::optional<geolocate::GeoLocation>> get_server_location(SocketAddr) override {
        std::lock_guard lock(mutex_);
        if (fail_location_) co_return kalvero_server::Error("location refused by the test");
        co_return location_;
    }
    DbResult<void> set_connection_permissions(SocketAddr addr, PermissionSet permissions) override {
        auto stored = co_await FakeDatabase::set_connection_permissions(addr, permissions);
        if (stored) {
            std::lock_guard lock(mutex_);
            stored_[addr] = std::move(permissions);
        }
        co_return stored;
    }
    DbResult<PermissionSet> get_connection_permissions(SocketAddr addr) override {
        co_return stored_permissions(addr).value_or(PermissionSet{});
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, ServerState> servers_;
    std::map<std::string, PermissionSet> rights_;
    std::map<std::string, std::int64_t> users_;
    std::set<std::string> refused_acl_;
    std::map<std::string, std::string> options_;
    std::vector<Relay> relays_;
    bool fail_relays_ = false;
    std::optional<geolocate::GeoLocation> location_;
    bool fail_location_ = false;
    std::vector<std::string> get_server_calls_;
    std::vector<std::string> can_connect_calls_;
    std::map<SocketAddr, PermissionSet> stored_;
};

}  // namespace kalvero_test
