// The store behind the rendezvous core. Exactly one object implements it for
// the life of the process: the cached PostgreSQL store of a master instance
// or the fixed answers of a slave. Callers see only this interface and treat
// every failure alike: an error value, never a crash.
//
// Every operation is an awaitable that completes with its result or an
// error. Any number of calls may run at once from every worker thread.
// Every argument is taken by value: the operation owns what it needs before
// it first suspends, so a call may be started and left to run on its own.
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

// The tier a peer's first row is stored with; a registration does not
// report it.
inline constexpr bool first_row_free_tier = true;

class Database {
public:
    virtual ~Database() = default;

    virtual DbResult<void> update_server(ServerState server) = 0;
    virtual DbResult<void> set_status(SocketAddr addr, std::string status) = 0;
    virtual DbResult<void> set_master_key(std::string server_id, std::string master_key,
                                          std::string certificate) = 0;
    virtual DbResult<void> reset_statuses() = 0;
    virtual DbResult<std::optional<ServerState>> get_server(std::string server_id) = 0;
    virtual DbResult<std::optional<geolocate::GeoLocation>> get_server_location(SocketAddr addr) = 0;
    virtual DbResult<void> set_connection(std::string uuid, std::string client_id,
                                          std::string server_id, qrt::PunchType punch_type,
                                          std::string status_message, std::optional<std::string> relay,
                                          std::optional<std::int64_t> user_id) = 0;
    virtual DbResult<void> add_old_connection(std::string uuid, std::string client_id,
                                              std::string server_id, qrt::PunchType punch_type,
                                              std::string status_message, std::uint64_t duration) = 0;
    virtual DbResult<void> finish_connection(std::string uuid, std::string status_message,
                                             std::string client_id, std::string server_id) = 0;
    virtual DbResult<void> update_connections(qrt::ConnectionsTraffic traffic) = 0;
    virtual DbResult<void> close_connections(qrt::ConnectionsClose close) = 0;
    virtual DbResult<std::string> get_option(std::string name, std::string default_value) = 0;
    virtual DbResult<PermissionSet> get_permissions_for_server(std::string id) = 0;
    virtual DbResult<PermissionSet> get_permissions_for_token(std::string token) = 0;
    virtual DbResult<std::optional<std::int64_t>> get_user_for_token(std::string token) = 0;
    virtual DbResult<PermissionSet> can_connect(std::string from_id, std::string to_id,
                                                std::string token) = 0;
    virtual DbResult<std::vector<qrt::PeerStatus>> get_statuses(std::vector<std::string> ids) = 0;
    virtual DbResult<std::vector<Relay>> get_relays() = 0;
    virtual DbResult<void> push_event(std::string task, std::string server_id,
                                      nlohmann::json payload) = 0;
    virtual DbResult<bool> can_connect_to_group(std::string server_id, std::optional<std::int64_t> user_id,
                                                std::string client_id) = 0;
    virtual DbResult<bool> is_allow_connect(std::string uuid, SocketAddr addr,
                                            std::string username, std::string hostname) = 0;
    virtual DbResult<bool> is_allow_acl(std::string client_id, std::string server_id,
                                        std::optional<std::int64_t> user_id, std::string conn_type) = 0;
    virtual DbResult<std::optional<ServerState>> get_servers_by_hostname(std::string hostname,
                                                                         std::string uuid) = 0;
    virtual DbResult<void> update_servers(std::vector<ServerState> servers) = 0;
    virtual DbResult<std::optional<std::string>> get_server_id_by_addr(SocketAddr addr) = 0;
    virtual DbResult<void> update_subscriptions(std::string id, std::vector<std::string> ids,
                                                bool subscribe) = 0;
    virtual DbResult<void> notify_subscribers(std::string id, SubscriptionAction action) = 0;
    virtual DbResult<PermissionSet> get_connection_permissions(SocketAddr addr) = 0;
    virtual DbResult<void> set_connection_permissions(SocketAddr addr, PermissionSet permissions) = 0;
};

}  // namespace kalvero_server
