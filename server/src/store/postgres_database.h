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

    DbResult<void> update_server(const ServerState& server) override;
    DbResult<void> set_status(const SocketAddr& addr, const std::string& status) override;
    DbResult<void> set_master_key(const std::string& server_id, const std::string& master_key,
                                  const std::string& certificate) override;
    DbResult<void> reset_statuses() override;
    DbResult<std::optional<ServerState>> get_server(const std::string& server_id) override;
    DbResult<std::optional<geolocate::GeoLocation>> get_server_location(const SocketAddr& addr) override;
    DbResult<void> set_connection(const std::string& uuid, const std::string& client_id,
                                  const std::string& server_id, qrt::PunchType punch_type,
                                  const std::string& status_message, std::optional<std::string> relay,
                                  std::optional<std::int64_t> user_id) override;
    DbResult<void> add_old_connection(const std::string& uuid, const std::string& client_id,
                                      const std::string& server_id, qrt::PunchType punch_type,
                                      const std::string& status_message, std::uint64_t duration) override;
    DbResult<void> finish_connection(const std::string& uuid, const std::string& status_message,
                                     const std::string& client_id, const std::string& server_id) override;
    DbResult<void> update_connections(const qrt::ConnectionsTraffic& traffic) override;
    DbResult<void> close_connections(const qrt::ConnectionsClose& close) override;
    DbResult<std::string> get_option(const std::string& name, const std::string& default_value) override;
    DbResult<PermissionSet> get_permissions_for_server(const std::string& id) override;
    DbResult<PermissionSet> get_permissions_for_token(const std::string& token) override;
    DbResult<std::optional<std::int64_t>> get_user_for_token(const std::string& token) override;
    DbResult<PermissionSet> can_connect(const std::string& from_id, const std::string& to_id,
                                        const std::string& token) override;
    DbResult<std::vector<qrt::PeerStatus>> get_statuses(const std::vector<std::string>& ids) override;
    DbResult<std::vector<Relay>> get_relays() override;
    DbResult<void> push_event(const std::string& task, const std::string& server_id,
                              nlohmann::json payload) override;
    DbResult<bool> can_connect_to_group(const std::string& server_id, std::optional<std::int64_t> user_id,
                                        const std::string& client_id) override;
    DbResult<bool> is_allow_connect(const std::string& uuid, const SocketAddr& addr, const std::string& username,
                                    const std::string& hostname) override;
    DbResult<bool> is_allow_acl(const std::string& client_id, const std::string& server_id,
                                std::optional<std::int64_t> user_id, const std::string& conn_type) override;
    DbResult<std::optional<ServerState>> get_servers_by_hostname(const std::string& hostname,
                                                                 const std::string& uuid) override;
    DbResult<void> update_servers(std::vector<ServerState> servers) override;
    DbResult<std::optional<std::string>> get_server_id_by_addr(const SocketAddr& addr) override;
    DbResult<void> update_subscriptions(const std::string& id, std::vector<std::string> ids,
                                        bool subscribe) override;
    DbResult<void> notify_subscribers(const std::string& id, SubscriptionAction action) override;
    DbResult<PermissionSet> get_connection_permissions(const SocketAddr& addr) override;
    DbResult<void> set_connection_permissions(const SocketAddr& addr, const PermissionSet& permissions) override;

private:
    PostgresDatabase(std::shared_ptr<PgPool> pool, const Options& options);

    template <class T>
    DbResult<T> on_pool(boost::asio::awaitable<Result<T>> work);

    std::shared_ptr<PgPool> pool_;
    const std::int64_t max_session_duration_;  // seconds
    TimedCache<std::string> option_cache_;  // option name -> its text
};

}  // namespace kalvero_server
