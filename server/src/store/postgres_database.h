// The PostgreSQL store of a master instance: the web application's tables
// reached through a pool of at most `db_pool_size` connections, with an
// in-process timed cache of settings whose entries live `cache_ttl` seconds.
//
// Thread-safe: callers on any executor call the operations; each runs its
// database work on the pool's strand (co_spawn), after copying what it was
// given, so no argument is borrowed once the call first suspends. The
// caches' locks are never held across a database call. An absent row is an
// ordinary answer; a failed connection or statement is an error value, and
// the connection it used is dropped, so the next call reconnects.
#pragma once

#include "store/database.h"
#include "store/ip_network.h"
#include "store/pg_pool.h"
#include "store/timed_cache.h"
#include "options/options.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

namespace kalvero_server {

class PostgresDatabase final : public Database {
public:
    // Opens nothing and waits on nothing: the pool starts empty and its
    // strand runs on `executor`. Fails only on the TLS set-up (OpenSSL's
    // error; "Loading trusted DB cert" for VerifyCa's CA file) and on a pool
    // size of 0 ("Pool error"), with which no call could ever get a connection.
    static Result<std::unique_ptr<PostgresDatabase>> create_pool(const Options& options,
                                                                 const boost::asio::any_io_executor& executor);

    // Every peers_server row, in the order the database returns them.
    DbResult<std::vector<ServerState>> load_servers();
    // Queues a job for the web application in pgq_job.
    DbResult<void> add_job(std::string task, std::string server_id, nlohmann::json payload);

    const std::shared_ptr<PgPool>& pool() const { return pool_; }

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
    PostgresDatabase(std::shared_ptr<PgPool> pool, const Options& options);

    template <class T>
    DbResult<T> on_pool(boost::asio::awaitable<Result<T>> work);

    std::shared_ptr<PgPool> pool_;
    TimedCache<std::string> option_cache_;  // option name -> its text
    // One entry, "default": the subnet table of get_server_location.
    TimedCache<std::shared_ptr<const SubnetTable>> location_cache_;
};

}  // namespace kalvero_server
