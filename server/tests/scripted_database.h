// Test helper: a FakeDatabase with the state a registering peer meets. It
// keeps peer records (update_server stores them, get_server and
// close_connections read and change them), answers settings, permissions,
// the address filter and statuses from what the test put in, and records the
// session, certificate, subscription and job calls with their arguments.
// Switches make single operations fail. Safe from any thread.
#pragma once

#include "fake_database.h"

#include "base/socket_addr.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalvero_test {

class ScriptedDatabase final : public FakeDatabase {
public:
    struct Session {
        std::string op;  // "set", "old" or "finish"
        std::string uuid;
        std::string client_id;
        std::string server_id;
        qrt::PunchType punch_type = qrt::AUTO;
        std::string status_message;
        std::uint64_t duration = 0;
        std::optional<std::int64_t> user_id;
    };
    struct MasterKey {
        std::string id;
        std::string key;
        std::string certificate;
    };
    struct Subscription {
        std::string subscriber;
        std::vector<std::string> peers;
        bool subscribe = false;
    };
    struct Event {
        std::string task;
        std::string key;
        nlohmann::json value;
    };
    struct Script {
        std::map<std::string, std::string> settings;
        std::map<std::string, ServerState> servers;
        std::map<std::string, PermissionSet> server_permissions;
        std::map<std::string, PermissionSet> token_permissions;
        std::optional<ServerState> by_hostname;
        bool allow_connect = true;
        std::vector<qrt::PeerStatus> statuses;
        bool fail_sessions = false;  // set_connection and finish_connection
        bool fail_old_session = false;
        bool fail_subscriptions = false;
        bool fail_events = false;
    };
    struct Record {
        std::vector<ServerState> updated;
        std::vector<Session> sessions;
        std::vector<MasterKey> master_keys;
        std::vector<Subscription> subscriptions;
        std::vector<std::vector<std::string>> statuses_asked;
        std::vector<Event> events;
    };

    // Changes what the store answers from now on.
    template <class F>
    void script(F&& change) {
        std::lock_guard lock(mutex_);
        change(script_);
    }
    Record record() const {
        std::lock_guard lock(mutex_);
        return record_;
    }
    std::optional<ServerState> server(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = script_.servers.find(id);
        if (it == script_.servers.end()) return std::nullopt;
        return it->second;
    }

    DbResult<void> update_server(ServerState state) override {
        std::lock_guard lock(mutex_);
        record_.updated.push_back(state);
        script_.servers[state.id] = std::move(state);
        co_return Result<void>();
    }
    DbResult<std::optional<ServerState>> get_server(std::string id) override {
        co_return server(id);
    }
    // The peer recorded under the address goes offline, as the store does.
    DbResult<void> close_connections(qrt::ConnectionsClose close) override {
        const std::string addr = close.addr();
        auto closed = co_await FakeDatabase::close_connections(std::move(close));
        if (!closed) co_return closed;
        std::lock_guard lock(mutex_);
        for (auto& [id, state] : script_.servers) {
            if (kalvero_server::format_socket_addr(state.addr) == addr) state.status = "offline";
        }
        co_return Result<void>();
    }
    DbResult<std::string> get_option(std::string name, std::string default_value) override {
        std::lock_guard lock(mutex_);
        auto it = script_.settings.find(name);
        co_return Result<std::string>(boost::system::in_place_value,
                                      it == script_.settings.end() ? default_value : it->second);
    }
    DbResult<PermissionSet> get_permissions_for_server(std::string id) override {
        std::lock_guard lock(mutex_);
        co_return script_.server_permissions[id];
    }
    DbResult<PermissionSet> get_permissions_for_token(std::string token) override {
        std::lock_guard lock(mutex_);
        co_return script_.token_permissions[token];
    }
    DbResult<bool> is_allow_connect(std::string, SocketAddr, std::string, std::string) override {
        std::lock_guard lock(mutex_);
        co_return script_.allow_connect;
    }
    DbResult<std::optional<ServerState>> get_servers_by_hostname(std::string, std::string) override {
        std::lock_guard lock(mutex_);
        co_return script_.by_hostname;
    }
    DbResult<void> set_master_key(std::string id, std::string key, std::string certificate) override {
        std::lock_guard lock(mutex_);
        record_.master_keys.push_back({std::move(id), std::move(key), std::move(certificate)});
        co_return Result<void>();
    }
    DbResult<void> set_connection(std::string uuid, std::string client_id, std::string server_id,
                                  qrt::PunchType punch_type, std::string status_message,
                                  std::optional<std::string>, std::optional<std::int64_t> user_id) override {
        std::lock_guard lock(mutex_);
        record_.sessions.push_back({"set", std::move(uuid), std::move(client_id), std::move(server_id), punch_type,
                                    std::move(status_message), 0, user_id});
        if (script_.fail_sessions) co_return kalvero_server::Error("session refused by the test");
        co_return Result<void>();
    }
    DbResult<void> add_old_connection(std::string uuid, std::string client_id, std::string server_id,
                                      qrt::PunchType punch_type, std::string status_message,
                                      std::uint64_t duration) override {
        std::lock_guard lock(mutex_);
        record_.sessions.push_back({"old", std::move(uuid), std::move(client_id), std::move(server_id), punch_type,
                                    std::move(status_message), duration, std::nullopt});
        if (script_.fail_old_session) co_return kalvero_server::Error("old session refused by the test");
        co_return Result<void>();
    }
    DbResult<void> finish_connection(std::string uuid, std::string status_message, std::string client_id,
                                     std::string server_id) override {
        std::lock_guard lock(mutex_);
        record_.sessions.push_back({"finish", std::move(uuid), std::move(client_id), std::move(server_id), qrt::AUTO,
                                    std::move(status_message), 0, std::nullopt});
        if (script_.fail_sessions) co_return kalvero_server::Error("session refused by the test");
        co_return Result<void>();
    }
    DbResult<std::vector<qrt::PeerStatus>> get_statuses(std::vector<std::string> ids) override {
        std::lock_guard lock(mutex_);
        record_.statuses_asked.push_back(std::move(ids));
        co_return script_.statuses;
    }
    DbResult<void> update_subscriptions(std::string id, std::vector<std::string> ids, bool subscribe) override {
        std::lock_guard lock(mutex_);
        record_.subscriptions.push_back({std::move(id), std::move(ids), subscribe});
        if (script_.fail_subscriptions) co_return kalvero_server::Error("You must setup Redis server");
        co_return Result<void>();
    }
    DbResult<void> push_event(std::string task, std::string key, nlohmann::json value) override {
        std::lock_guard lock(mutex_);
        record_.events.push_back({std::move(task), std::move(key), std::move(value)});
        if (script_.fail_events) co_return kalvero_server::Error("job refused by the test");
        co_return Result<void>();
    }

private:
    mutable std::mutex mutex_;
    Script script_;
    Record record_;
};

}  // namespace kalvero_test
