// The store behind the rendezvous core. Exactly one object implements it for
// the life of the process: the cached PostgreSQL store of a master instance
// or the fixed answers of a slave. Callers see only this interface and treat
// every failure alike: an error value, never a crash.
//
// Every operation is an awaitable that completes with its result or an
// error. Any number of calls may run at once from every worker thread.
// Arguments taken by reference stay the caller's and must outlive the
// co_await; those taken by value are owned by the callee.
#pragma once

#include "base/error.h"
#include "store/server_state.h"

#include "facade.pb.h"
#include "geo_location.h"
#include "rendezvous.pb.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kalvero_server {

using SocketAddr = boost::asio::ip::tcp::endpoint;
// Permission names; their order carries no meaning.
using PermissionSet = std::set<std::string>;

enum class SubscriptionAction { OnConnect, OnDisconnect };

template <class T>
using DbResult = boost::asio::awaitable<Result<T>>;

class Database {
public:
    virtual ~Database() = default;

    virtual DbResult<void> update_server(const ServerState& server) = 0;
    virtual DbResult<void> set_status(const SocketAddr& addr, const std::string& status) = 0;
    virtual DbResult<void> set_master_key(const std::string& server_id, const std::string& master_key,
                                          const std::string& certificate) = 0;
    virtual DbResult<void> reset_statuses() = 0;
    virtual DbResult<std::optional<ServerState>> get_server(const std::string& server_id) = 0;
    virtual DbResult<std::optional<geolocate::GeoLocation>> get_server_location(const SocketAddr& addr) = 0;
    virtual DbResult<void> set_connection(const std::string& uuid, const std::string& client_id,
                                          const std::string& server_id, qrt::PunchType punch_type,
                                          const std::string& status_message, std::optional<std::string> relay,
                                          std::optional<std::int64_t> user_id) = 0;
    virtual DbResult<void> add_old_connection(const std::string& uuid, const std::string& client_id,
                                              const std::string& server_id, qrt::PunchType punch_type,
                                              const std::string& status_message, std::uint64_t duration) = 0;
    virtual DbResult<void> finish_connection(const std::string& uuid, const std::string& status_message,
                                             const std::string& client_id, const std::string& server_id) = 0;
    virtual DbResult<void> update_connections(const qrt::ConnectionsTraffic& traffic) = 0;
    virtual DbResult<void> close_connections(const qrt::ConnectionsClose& close) = 0;
    virtual DbResult<std::string> get_option(const std::string& name, const std::string& default_value) = 0;
    virtual DbResult<PermissionSet> get_permissions_for_server(const std::string& id) = 0;
    virtual DbResult<PermissionSet> get_permissions_for_token(const std::string& token) = 0;
    virtual DbResult<std::optional<std::int64_t>> get_user_for_token(const std::string& token) = 0;
    virtual DbResult<PermissionSet> can_connect(const std::string& from_id, const std::string& to_id,
                                                const std::string& token) = 0;
    virtual DbResult<std::vector<qrt::PeerStatus>> get_statuses(const std::vector<std::string>& ids) = 0;
    virtual DbResult<std::vector<Relay>> get_relays() = 0;
    virtual DbResult<void> push_event(const std::string& task, const std::string& server_id,
                                      nlohmann::json payload) = 0;
    virtual DbResult<bool> can_connect_to_group(const std::string& server_id, std::optional<std::int64_t> user_id,
                                                const std::string& client_id) = 0;
    virtual DbResult<bool> is_allow_connect(const std::string& uuid, const SocketAddr& addr,
                                            const std::string& username, const std::string& hostname) = 0;
    virtual DbResult<bool> is_allow_acl(const std::string& client_id, const std::string& server_id,
                                        std::optional<std::int64_t> user_id, const std::string& conn_type) = 0;
    virtual DbResult<std::optional<ServerState>> get_servers_by_hostname(const std::string& hostname,
                                                                         const std::string& uuid) = 0;
    virtual DbResult<void> update_servers(std::vector<ServerState> servers) = 0;
    virtual DbResult<std::optional<std::string>> get_server_id_by_addr(const SocketAddr& addr) = 0;
    virtual DbResult<void> update_subscriptions(const std::string& id, std::vector<std::string> ids,
                                                bool subscribe) = 0;
    virtual DbResult<void> notify_subscribers(const std::string& id, SubscriptionAction action) = 0;
    virtual DbResult<PermissionSet> get_connection_permissions(const SocketAddr& addr) = 0;
    virtual DbResult<void> set_connection_permissions(const SocketAddr& addr, const PermissionSet& permissions) = 0;
};

}  // namespace kalvero_server
