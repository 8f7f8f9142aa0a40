#include "store/master_server_database.h"

#include "options/key_files.h"
#include "master/master_link.h"
#include "base/spawn.h"

namespace kalvero_server {

namespace {

template <class T>
Result<T> refuse(const char* text) {
    return Result<T>(boost::system::in_place_error, Error(text));
}

template <class T>
Result<T> answer(T value) {
    return Result<T>(boost::system::in_place_value, std::move(value));
}

Result<void> done() { return {}; }

constexpr const char* no_redis = "You must setup Redis server";
constexpr const char* redis_only = "Not implemented for master server, only for use with Redis";

}  // namespace

Result<std::unique_ptr<MasterServerDatabase>> MasterServerDatabase::start(
    const Options& options, const boost::asio::any_io_executor& executor) {
    auto [sender, receiver] = make_link_queue(executor);
    std::string url = options.master ? options.master->url : std::string();
    auto certificate = read_certificate_file(options.ca_cert);
    if (!certificate) return Result<std::unique_ptr<MasterServerDatabase>>(certificate.error());
    spawn(executor, run_master_link(std::move(url), std::move(*certificate), options.api_key, std::move(receiver)));
    return std::make_unique<MasterServerDatabase>(std::move(sender));
}

Result<void> MasterServerDatabase::forward(qrt::ServerMessage message, const char* operation) const {
    if (auto refusal = sender_.try_send(std::move(message))) {
        return Result<void>(boost::system::in_place_error, Error(std::string(*refusal)).context(operation));
    }
    return done();
}

DbResult<void> MasterServerDatabase::update_server(const ServerState&) { co_return done(); }

DbResult<void> MasterServerDatabase::set_status(const SocketAddr&, const std::string&) {
    co_return refuse<void>("set_status not implemented");
}

DbResult<void> MasterServerDatabase::set_master_key(const std::string&, const std::string&, const std::string&) {
    co_return refuse<void>("set_master_key not implemented");
}

DbResult<void> MasterServerDatabase::reset_statuses() { co_return done(); }

DbResult<std::optional<ServerState>> MasterServerDatabase::get_server(const std::string&) {
    co_return answer<std::optional<ServerState>>(std::nullopt);
}

DbResult<std::optional<geolocate::GeoLocation>> MasterServerDatabase::get_server_location(const SocketAddr&) {
    co_return refuse<std::optional<geolocate::GeoLocation>>("get_server_location not implemented");
}

DbResult<void> MasterServerDatabase::set_connection(const std::string&, const std::string&, const std::string&,
                                                    qrt::PunchType, const std::string&, std::optional<std::string>,
                                                    std::optional<std::int64_t>) {
    co_return refuse<void>("set_connection not implemented");
}

DbResult<void> MasterServerDatabase::add_old_connection(const std::string&, const std::string&, const std::string&,
                                                        qrt::PunchType, const std::string&, std::uint64_t) {
    co_return refuse<void>("add_old_connection not implemented");
}

DbResult<void> MasterServerDatabase::finish_connection(const std::string&, const std::string&, const std::string&,
                                                       const std::string&) {
    co_return refuse<void>("finish_connection not implemented");
}

DbResult<void> MasterServerDatabase::update_connections(const qrt::ConnectionsTraffic& traffic) {
    qrt::ServerMessage message;
    *message.mutable_connections_traffic() = traffic;  // a whole copy, unknown fields included
    co_return forward(std::move(message), "update_connections");
}

DbResult<void> MasterServerDatabase::close_connections(const qrt::ConnectionsClose& close) {
    qrt::ServerMessage message;
    *message.mutable_connections_close() = close;
    co_return forward(std::move(message), "close_connections");
}

// The empty text, not the caller's default: a slave has no settings table.
DbResult<std::string> MasterServerDatabase::get_option(const std::string&, const std::string&) {
    co_return answer<std::string>(std::string());
}

DbResult<PermissionSet> MasterServerDatabase::get_permissions_for_server(const std::string&) {
    co_return refuse<PermissionSet>("get_permissions_for_server not implemented");
}

DbResult<PermissionSet> MasterServerDatabase::get_permissions_for_token(const std::string&) {
    co_return refuse<PermissionSet>("get_permissions_for_token not implemented");
}

DbResult<std::optional<std::int64_t>> MasterServerDatabase::get_user_for_token(const std::string&) {
    co_return refuse<std::optional<std::int64_t>>("get_user_for_token not implemented");
}

DbResult<PermissionSet> MasterServerDatabase::can_connect(const std::string&, const std::string&,
                                                         const std::string&) {
    co_return refuse<PermissionSet>("can_connect not implemented");
}

DbResult<std::vector<qrt::PeerStatus>> MasterServerDatabase::get_statuses(const std::vector<std::string>&) {
    co_return refuse<std::vector<qrt::PeerStatus>>("get_statuses not implemented");
}

DbResult<std::vector<Relay>> MasterServerDatabase::get_relays() {
    co_return refuse<std::vector<Relay>>("get_relays not implemented");
}

DbResult<void> MasterServerDatabase::push_event(const std::string&, const std::string&, nlohmann::json) {
    co_return refuse<void>("push_event not implemented");
}

DbResult<bool> MasterServerDatabase::can_connect_to_group(const std::string&, std::optional<std::int64_t>,
                                                          const std::string&) {
    co_return refuse<bool>("can_connect_to_group not implemented");
}

DbResult<bool> MasterServerDatabase::is_allow_connect(const std::string&, const SocketAddr&, const std::string&,
                                                      const std::string&) {
    co_return answer<bool>(true);
}

DbResult<bool> MasterServerDatabase::is_allow_acl(const std::string&, const std::string&,
                                                  std::optional<std::int64_t>, const std::string&) {
    co_return refuse<bool>("is_allow_acl not implemented");
}

DbResult<std::optional<ServerState>> MasterServerDatabase::get_servers_by_hostname(const std::string&,
                                                                                   const std::string&) {
    co_return answer<std::optional<ServerState>>(std::nullopt);
}

DbResult<void> MasterServerDatabase::update_servers(std::vector<ServerState>) { co_return done(); }

DbResult<std::optional<std::string>> MasterServerDatabase::get_server_id_by_addr(const SocketAddr&) {
    co_return answer<std::optional<std::string>>(std::nullopt);
}

DbResult<void> MasterServerDatabase::update_subscriptions(const std::string&, std::vector<std::string>, bool) {
    co_return refuse<void>(no_redis);
}

DbResult<void> MasterServerDatabase::notify_subscribers(const std::string&, SubscriptionAction) {
    co_return refuse<void>(no_redis);
}

DbResult<PermissionSet> MasterServerDatabase::get_connection_permissions(const SocketAddr&) {
    co_return refuse<PermissionSet>(redis_only);
}

DbResult<void> MasterServerDatabase::set_connection_permissions(const SocketAddr&, const PermissionSet&) {
    co_return refuse<void>(redis_only);
}

}  // namespace kalvero_server
