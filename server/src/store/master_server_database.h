// The store of a slave instance. A slave has no PostgreSQL or Redis of its
// own: most operations answer at once with a fixed value or a fixed error,
// and the two session reports go to the master through the link queue.
// No operation ever waits, so an absent master never slows a peer.
#pragma once

#include "store/database.h"
#include "master/link_queue.h"
#include "options/options.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace kalvero_server {

class MasterServerDatabase final : public Database {
public:
    explicit MasterServerDatabase(LinkSender sender) : sender_(std::move(sender)) {}

    // Reads the CA certificate file named by `ca_cert` and starts the master
    // link on `executor` with the option `master`'s url and `api_key`. The
    // link connects on its own; only an unreadable file fails here.
    static Result<std::unique_ptr<MasterServerDatabase>> start(const Options& options,
                                                              const boost::asio::any_io_executor& executor);

    DbResult<void> update_server(ServerState server) override;
    DbResult<void> set_status(SocketAddr addr, std::string status) override;
    DbResult<void> set_master_key(std::string server_id, std::string master_key,
                                  std::string certificate) override;
    DbResult<void> reset_statuses() override;
    DbResult<std::optional<ServerState>> get_server(std::string server_id) override;
    DbResult<std::optional<geolocate::GeoLocation>> get_server_location(SocketAddr addr) override;
    DbResult<void> set_connection(std::string uuid, std::string client_id,
                                  std::string server_id, qrt::PunchType punch_type,
                                  std::string status_message, std::optional<std::string> relay,
                                  std::optional<std::int64_t> user_id) override;
    DbResult<void> add_old_connection(std::string uuid, std::string client_id,
                                      std::string server_id, qrt::PunchType punch_type,
                                      std::string status_message, std::uint64_t duration) override;
    DbResult<void> finish_connection(std::string uuid, std::string status_message,
                                     std::string client_id, std::string server_id) override;
    DbResult<void> update_connections(qrt::ConnectionsTraffic traffic) override;
    DbResult<void> close_connections(qrt::ConnectionsClose close) override;
    DbResult<std::string> get_option(std::string name, std::string default_value) override;
    DbResult<PermissionSet> get_permissions_for_server(std::string id) override;
    DbResult<PermissionSet> get_permissions_for_token(std::string token) override;
    DbResult<std::optional<std::int64_t>> get_user_for_token(std::string token) override;
    DbResult<PermissionSet> can_connect(std::string from_id, std::string to_id,
                                        std::string token) override;
    DbResult<std::vector<qrt::PeerStatus>> get_statuses(std::vector<std::string> ids) override;
    DbResult<std::vector<Relay>> get_relays() override;
    DbResult<void> push_event(std::string task, std::string server_id,
                              nlohmann::json payload) override;
    DbResult<bool> can_connect_to_group(std::string server_id, std::optional<std::int64_t> user_id,
                                        std::string client_id) override;
    DbResult<bool> is_allow_connect(std::string uuid, SocketAddr addr, std::string username,
                                    std::string hostname) override;
    DbResult<bool> is_allow_acl(std::string client_id, std::string server_id,
                                std::optional<std::int64_t> user_id, std::string conn_type) override;
    DbResult<std::optional<ServerState>> get_servers_by_hostname(std::string hostname,
                                                                 std::string uuid) override;
    DbResult<void> update_servers(std::vector<ServerState> servers) override;
    DbResult<std::optional<std::string>> get_server_id_by_addr(SocketAddr addr) override;
    DbResult<void> update_subscriptions(std::string id, std::vector<std::string> ids,
                                        bool subscribe) override;
    DbResult<void> notify_subscribers(std::string id, SubscriptionAction action) override;
    DbResult<PermissionSet> get_connection_permissions(SocketAddr addr) override;
    DbResult<void> set_connection_permissions(SocketAddr addr, PermissionSet permissions) override;

private:
    Result<void> forward(qrt::ServerMessage message, const char* operation) const;

    LinkSender sender_;
};

}  // namespace kalvero_server
